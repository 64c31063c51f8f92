// Reminders: the lists, or the open reminders of every list.
// argv: [mode, limit]; mode "lists" (the default) or anything else for the open reminders.
function run(argv) {
  var mode = argv.length > 0 && argv[0] ? String(argv[0]) : "lists";

  function listOut(l) {
    return idAndName(l);
  }
  function itemOut(r) {
    var out = idAndName(r);
    out.list = text(function () { return r.container().name(); }, null);
    out.due = text(function () { return r.dueDate(); }, null);
    try {
      out.completed = Boolean(r.completed());
    } catch (e) {
      out.completed = false;
    }
    return out;
  }

  try {
    var app = Application("/System/Applications/Reminders.app");
    app.includeStandardAdditions = true;
    if (mode === "lists") {
      return JSON.stringify({ available: true, backend: "reminders_app", reason: null,
                              lists: app.lists().map(listOut) });
    }
    var limit = argv.length > 1 && argv[1] !== "" ? Number(argv[1]) : 50;
    var open = [];
    var lists = app.lists();
    for (var i = 0; i < lists.length; i++) {
      var reminders = lists[i].reminders();
      for (var j = 0; j < reminders.length; j++) {
        // Not guarded: a reminder whose state cannot be read ends the whole answer.
        if (!reminders[j].completed()) open.push(itemOut(reminders[j]));
      }
    }
    return JSON.stringify({ available: true, backend: "reminders_app", reason: null,
                            reminders: open.slice(0, limit) });
  } catch (e) {
    var answer = { available: false, backend: "reminders_app", reason: String(e) };
    answer[mode === "lists" ? "lists" : "reminders"] = [];
    return JSON.stringify(answer);
  }
}
