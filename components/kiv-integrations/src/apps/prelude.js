// Placed before every app program: guarded property reads.

// The text of what `read` returns, or `fallback` when reading it throws.
function text(read, fallback) {
  try {
    return String(read());
  } catch (e) {
    return fallback;
  }
}

// {id, name} of an item; each falls back to the other when it is empty or unreadable.
function idAndName(item) {
  var id = text(function () { return item.id(); }, "");
  var name = text(function () { return item.name(); }, "");
  return { id: id !== "" ? id : name, name: name !== "" ? name : id };
}

