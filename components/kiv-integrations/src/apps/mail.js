// Mail: the accounts, the inbox of each account, or sending one message.
// argv: ["accounts"] (the default), ["inbox", account ids...], or ["send", request JSON].
function run(argv) {
  var mode = argv.length > 0 && argv[0] ? String(argv[0]) : "accounts";

  function normalizeAccount(account) {
    var name = text(function () { return account.name(); }, "");
    var id = text(function () { return account.id(); }, "");
    if (id === "") id = name;
    var addresses = [];
    try {
      addresses = account.emailAddresses().map(function (a) { return String(a); });
    } catch (e) {}
    var address = addresses.length > 0 && addresses[0] !== "" ? addresses[0] : name;
    return { id: id, address: address, display_name: name !== "" ? name : null, provider_hint: null };
  }

  function accountMatches(account, requested) {
    if (requested.length === 0) return true;
    var names = [account.id, account.address, account.display_name === null ? "" : account.display_name];
    return names.some(function (n) { return requested.indexOf(n) >= 0; });
  }

  // The address inside angle brackets when there are any ("Name <a@b>"), else the whole text.
  function bareAddress(value) {
    var s = String(value);
    var open = s.lastIndexOf("<");
    var close = s.lastIndexOf(">");
    if (open >= 0 && close > open) s = s.substring(open + 1, close);
    return s.trim().toLowerCase();
  }

  var Mail;
  try {
    Mail = Application("/System/Applications/Mail.app");
    Mail.includeStandardAdditions = true;
  } catch (e) {
    return JSON.stringify({ available: false, backend: "mail_app", reason: String(e), accounts: [],
                            summaries: [], sent: false, message_id: null });
  }

  if (mode === "accounts") {
    try {
      return JSON.stringify({ available: true, backend: "mail_app", reason: null,
                              accounts: Mail.accounts().map(normalizeAccount) });
    } catch (e) {
      return JSON.stringify({ available: false, backend: "mail_app", reason: String(e), accounts: [] });
    }
  }

  if (mode === "inbox") {
    var requested = argv.slice(1).map(function (a) { return String(a); });
    try {
      var summaries = [];
      var accounts = Mail.accounts();
      for (var i = 0; i < accounts.length; i++) {
        var account = normalizeAccount(accounts[i]);
        if (!accountMatches(account, requested)) continue;
        var unread = 0, total = 0, subject = null;
        try {
          var messages = accounts[i].mailboxes.byName("INBOX").messages();
          total = messages.length;
          for (var j = 0; j < messages.length; j++) {
            var m = messages[j];
            try {
              if (m.readStatus() === false) unread++;
            } catch (e) {}
            if (subject === null) subject = text(function () { return m.subject(); }, null);
          }
        } catch (e) {}
        summaries.push({ account_id: account.id, unread: unread, total: total, most_recent_subject: subject });
      }
      return JSON.stringify({ available: true, backend: "mail_app", reason: null, summaries: summaries });
    } catch (e) {
      return JSON.stringify({ available: false, backend: "mail_app", reason: String(e), summaries: [] });
    }
  }

  if (mode === "send") {
    try {
      var req = JSON.parse(argv.length > 1 ? String(argv[1]) : "{}");
      var message = Mail.OutgoingMessage({ subject: req.subject || "", content: req.body || "", visible: false });
      Mail.outgoingMessages.push(message);
      // A message that is neither sent nor saved is removed again, so that no invisible draft stays.
      var refuse = function (reason) {
        try { Mail.delete(message); } catch (e) {}
        return JSON.stringify({ available: true, backend: "mail_app", reason: reason, sent: false,
                                message_id: null });
      };
      (req.to || []).forEach(function (a) {
        message.toRecipients.push(Mail.Recipient({ address: String(a) }));
      });
      (req.cc || []).forEach(function (a) {
        message.ccRecipients.push(Mail.CcRecipient({ address: String(a) }));
      });
      (req.bcc || []).forEach(function (a) {
        message.bccRecipients.push(Mail.BccRecipient({ address: String(a) }));
      });
      if (req.account_id) {
        var wanted = String(req.account_id);
        var matched = null;
        var all = Mail.accounts();
        for (var k = 0; k < all.length && matched === null; k++) {
          var candidate = normalizeAccount(all[k]);
          if (candidate.id === wanted || candidate.address === wanted || candidate.display_name === wanted) {
            matched = candidate;
          }
        }
        if (matched === null) return refuse("sender_override_failed: requested account " + wanted + " not found");
        var setterError = null;
        try {
          message.sender = matched.address;
        } catch (e) {
          setterError = String(e);
        }
        var effective = null;
        try {
          effective = String(message.sender());
        } catch (e) {}
        var took = bareAddress(matched.address) !== "" && effective !== null &&
                   bareAddress(effective) === bareAddress(matched.address);
        if (!took) {
          return refuse("sender_override_failed: requested " + matched.address + ", effective " + String(effective) +
                        (setterError !== null ? " (setter error: " + setterError + ")" : ""));
        }
      }
      if (req.draft_only) {
        message.save();
      } else {
        message.send();
      }
      var messageId = text(function () { return message.id(); }, null);
      return JSON.stringify({ available: true, backend: "mail_app", reason: null, sent: true, message_id: messageId });
    } catch (e) {
      return JSON.stringify({ available: false, backend: "mail_app", reason: String(e), sent: false, message_id: null });
    }
  }

  return JSON.stringify({ available: false, backend: "mail_app", reason: "unknown mail mode", accounts: [],
                          summaries: [], sent: false, message_id: null });
}
