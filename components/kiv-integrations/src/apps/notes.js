// Notes: the accounts, or a search over the notes of every account.
// argv: [mode, query, limit]; mode "accounts" (the default) or anything else for a search.
function run(argv) {
  var mode = argv.length > 0 && argv[0] ? String(argv[0]) : "accounts";

  function accountOut(a) {
    return idAndName(a);
  }
  function noteOut(n) {
    var out = idAndName(n);
    out.folder = text(function () { return n.container().name(); }, null);
    out.modified = text(function () { return n.modificationDate(); }, null);
    return out;
  }

  try {
    var app = Application("/System/Applications/Notes.app");
    app.includeStandardAdditions = true;
    if (mode === "accounts") {
      return JSON.stringify({ available: true, backend: "notes_app", reason: null,
                              accounts: app.accounts().map(accountOut) });
    }
    var query = argv.length > 1 ? String(argv[1]).toLowerCase() : "";
    var limit = argv.length > 2 && argv[2] !== "" ? Number(argv[2]) : 50;
    var found = [];
    var accounts = app.accounts();
    for (var i = 0; i < accounts.length; i++) {
      var notes = accounts[i].notes();
      for (var j = 0; j < notes.length; j++) {
        var n = notes[j];
        var haystack = " ";
        try { haystack += String(n.name()).toLowerCase(); } catch (e) {}
        haystack += " ";
        try { haystack += String(n.plaintext()).toLowerCase(); } catch (e) {}
        if (query === "" || haystack.indexOf(query) >= 0) found.push(noteOut(n));
      }
    }
    return JSON.stringify({ available: true, backend: "notes_app", reason: null, notes: found.slice(0, limit) });
  } catch (e) {
    var answer = { available: false, backend: "notes_app", reason: String(e) };
    answer[mode === "accounts" ? "accounts" : "notes"] = [];
    return JSON.stringify(answer);
  }
}
