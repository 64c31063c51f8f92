// Messages: the services (accounts), the recent chats, or sending one text.
// argv: ["services"] (the default), ["chats", limit], or ["send", request JSON].
function run(argv) {
  var mode = argv.length > 0 && argv[0] ? String(argv[0]) : "services";

  function normalizeService(service) {
    var id = text(function () { return service.id(); }, "");
    var name = text(function () { return service.description(); }, "");
    if (name === "") name = text(function () { return service.name(); }, "");
    var serviceType = text(function () { return service.serviceType(); }, null);
    var enabled = true;
    try { enabled = Boolean(service.enabled()); } catch (e) {}
    return { id: id !== "" ? id : name, name: name !== "" ? name : id, service_type: serviceType, enabled: enabled };
  }

  function normalizeChat(chat) {
    var id = text(function () { return chat.id(); }, "");
    var name = text(function () { return chat.name(); }, null);
    var participants = [];
    try {
      chat.participants().forEach(function (p) {
        var handle = text(function () { return p.handle(); }, null);
        if (handle === null) handle = text(function () { return p.name(); }, null);
        if (handle === null) handle = text(function () { return p.id(); }, "");
        if (handle !== "") participants.push(handle);
      });
    } catch (e) {
      participants = [];
    }
    return { id: id !== "" ? id : (name !== null ? name : ""), name: name, participants: participants };
  }

  // The first service, or the first whose id, name or type is `serviceId`; null when there is none.
  function pickService(services, serviceId) {
    if (serviceId === null) return services[0];
    for (var i = 0; i < services.length; i++) {
      var s = normalizeService(services[i]);
      if (s.id === serviceId || s.name === serviceId || s.service_type === serviceId) return services[i];
    }
    return null;
  }

  // `find()`, when reading `check` of what it found succeeds; else null.
  function resolve(find, check) {
    try {
      var found = find();
      check(found);
      return found;
    } catch (e) {
      return null;
    }
  }

  var Messages;
  try {
    Messages = Application("/System/Applications/Messages.app");
    Messages.includeStandardAdditions = true;
  } catch (e) {
    return JSON.stringify({ available: false, backend: "messages_app", reason: String(e), services: [], chats: [],
                            sent: false });
  }

  if (mode === "services") {
    try {
      return JSON.stringify({ available: true, backend: "messages_app", reason: null,
                              services: Messages.accounts().map(normalizeService) });
    } catch (e) {
      return JSON.stringify({ available: false, backend: "messages_app", reason: String(e), services: [] });
    }
  }

  if (mode === "chats") {
    var limit = argv.length > 1 && argv[1] !== "" ? Number(argv[1]) : 50;
    try {
      return JSON.stringify({ available: true, backend: "messages_app", reason: null,
                              chats: Messages.chats().slice(0, limit).map(normalizeChat) });
    } catch (e) {
      return JSON.stringify({ available: false, backend: "messages_app", reason: String(e), chats: [] });
    }
  }

  if (mode === "send") {
    function refuse(reason) {
      return JSON.stringify({ available: false, backend: "messages_app", reason: reason, sent: false });
    }
    try {
      var req = JSON.parse(argv.length > 1 ? String(argv[1]) : "{}");
      var target = req.recipient === undefined || req.recipient === null ? "" : String(req.recipient);
      var body = req.body === undefined || req.body === null ? "" : String(req.body);
      if (target === "" || body === "") return refuse("recipient and body are required");
      var serviceId = req.service_id ? String(req.service_id) : null;
      var services = Messages.accounts();
      if (services.length === 0) return refuse("Messages has no available services");
      var service = pickService(services, serviceId);
      if (service === null) return refuse("service not found: " + serviceId);
      var destination = resolve(function () { return Messages.chats.byId(target); }, function (d) { d.id(); });
      if (destination === null) {
        destination = resolve(function () { return service.participants.byName(target); }, function (d) { d.name(); });
      }
      if (destination === null) {
        destination = resolve(function () { return service.participants.byId(target); }, function (d) { d.id(); });
      }
      if (destination === null) return refuse("recipient not found in Messages service");
      Messages.send(body, { to: destination });
      return JSON.stringify({ available: true, backend: "messages_app", reason: null, sent: true });
    } catch (e) {
      return refuse(String(e));
    }
  }

  return JSON.stringify({ available: false, backend: "messages_app", reason: "unknown messages mode", services: [],
                          chats: [], sent: false });
}
