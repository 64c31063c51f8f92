// Photos: every album with the number of its media items. No arguments.
function run(argv) {
  try {
    var app = Application("/System/Applications/Photos.app");
    app.includeStandardAdditions = true;
    var albums = app.albums().map(function (a) {
      var out = idAndName(a);
      try {
        out.count = a.mediaItems().length;
      } catch (e) {
        out.count = null;
      }
      return out;
    });
    return JSON.stringify({ available: true, backend: "photos_app", reason: null, albums: albums });
  } catch (e) {
    return JSON.stringify({ available: false, backend: "photos_app", reason: String(e), albums: [] });
  }
}
