// Photos: every album with the number of its media items. No arguments.
function run(argv) {
  function text(read, fallback) {
    try {
      return String(read());
    } catch (e) {
      return fallback;
    }
  }

  try {
    var app = Application("/System/Applications/Photos.app");
    app.includeStandardAdditions = true;
    var albums = app.albums().map(function (a) {
      var id = text(function () { return a.id(); }, "");
      var name = text(function () { return a.name(); }, "");
      var count = null;
      try {
        count = a.mediaItems().length;
      } catch (e) {
        count = null;
      }
      return { id: id !== "" ? id : name, name: name !== "" ? name : id, count: count };
    });
    return JSON.stringify({ available: true, backend: "photos_app", reason: null, albums: albums });
  } catch (e) {
    return JSON.stringify({ available: false, backend: "photos_app", reason: String(e), albums: [] });
  }
}
