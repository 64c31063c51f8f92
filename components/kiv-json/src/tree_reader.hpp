// Readers over trees: an already parsed Value (no positions, one member per
// key) and buffered content (order and repeated members kept; a union tag may
// also be given as its variant's index).
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "reader_core.hpp"

namespace kiv::json::detail {

// The access TreeReader needs to a parsed Value. The array and object functions dereference
// get_array() or get_object() directly, so the kind must be checked before calling them.
struct ValueTraits {
  using Node = Value;
  using ObjIter = Object::const_iterator;
  // Selects the stricter rules for enums and tags in TreeReader.
  static constexpr bool content_mode = false;
  static Reader::Kind kind(const Value& v);
  static const Value& scalar(const Value& v) { return v; }
  static std::size_t array_size(const Value& v) { return v.get_array()->size(); }
  static const Value& array_at(const Value& v, std::size_t i) { return (*v.get_array())[i]; }
  static ObjIter obj_begin(const Value& v) { return v.get_object()->begin(); }
  static ObjIter obj_end(const Value& v) { return v.get_object()->end(); }
  static std::string_view key(ObjIter it) { return it->first; }
  static const Value& val(ObjIter it) { return it->second; }
  static Value to_value(const Value& v) { return v; }
  static void to_content(const Value& v, Content& out) { value_to_content(v, out); }
};

// The same access to buffered content. Elements and members both live in items, and a member is a
// node that carries its own key, which is why val answers the node itself.
struct ContentTraits {
  using Node = Content;
  using ObjIter = std::vector<Content>::const_iterator;
  static constexpr bool content_mode = true;
  static Reader::Kind kind(const Content& c);
  static const Value& scalar(const Content& c) { return c.scalar; }
  static std::size_t array_size(const Content& c) { return c.items.size(); }
  static const Content& array_at(const Content& c, std::size_t i) { return c.items[i]; }
  static ObjIter obj_begin(const Content& c) { return c.items.begin(); }
  static ObjIter obj_end(const Content& c) { return c.items.end(); }
  static std::string_view key(ObjIter it) { return it->key; }
  static const Content& val(ObjIter it) { return *it; }
  static Value to_value(const Content& c);
  // Copies the whole node, its key included.
  static void to_content(const Content& c, Content& out) { out = c; }
};

// Walks a tree with a cursor and a stack of open containers. Reading a scalar does not move the
// cursor; next_element and next_key_view do.
template <class Traits>
class TreeReader : public ReaderCore {
 public:
  using Node = typename Traits::Node;

  // Keeps a pointer, so the tree must outlive the reader.
  explicit TreeReader(const Node* root) : cur_(root) {}

  Mode mode() const override { return Traits::content_mode ? Mode::content : Mode::value; }

  KIV_JSON_READER_OVERRIDES;

 private:
  // One open container. Arrays advance index; objects advance it towards end and leave index at 0.
  struct Frame {
    const Node* node;
    std::size_t index;
    typename Traits::ObjIter it;
    typename Traits::ObjIter end;
  };

  // The iterators are left empty and must not be used for an array frame.
  void push_array() { frames_.push_back(Frame{cur_, 0, {}, {}}); }
  void push_object() { frames_.push_back(Frame{cur_, 0, Traits::obj_begin(*cur_), Traits::obj_end(*cur_)}); }
  std::string describe_node(const Node& n) const;
  [[noreturn]] void throw_type(std::string_view expected) const;
  std::size_t tag_index(const TypeInfo& info, const Node& tag);

  // The node that the next read applies to.
  const Node* cur_;
  std::vector<Frame> frames_;
};

using ValueReader = TreeReader<ValueTraits>;

// A base class and not a member, because bases are constructed in order: the content is in place
// before TreeReader receives its address.
struct ContentHolder {
  Content root;
};

// Reads from buffered content it owns.
class ContentReader : private ContentHolder, public TreeReader<ContentTraits> {
 public:
  // The cursor points into this very object, so it has to stay where it was built.
  explicit ContentReader(Content&& c) : ContentHolder{std::move(c)}, TreeReader<ContentTraits>(&root) {}
};

}  // namespace kiv::json::detail
