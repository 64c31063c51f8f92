// Readers over trees: an already parsed Value (no positions, one member per
// key) and buffered content (order and repeated members kept; a union tag may
// also be given as its variant's index).
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "reader_core.hpp"

namespace kiv::json::detail {

struct ValueTraits {
  using Node = Value;
  using ObjIter = Object::const_iterator;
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
  static void to_content(const Content& c, Content& out) { out = c; }
};

template <class Traits>
class TreeReader : public ReaderCore {
 public:
  using Node = typename Traits::Node;

  explicit TreeReader(const Node* root) : cur_(root) {}

  Mode mode() const override { return Traits::content_mode ? Mode::content : Mode::value; }

  Kind peek() override;
  bool read_null() override;
  bool read_bool() override;
  std::uint64_t read_u64(std::uint64_t max, std::string_view expected) override;
  std::int64_t read_i64(std::int64_t min, std::int64_t max, std::string_view expected) override;
  double read_f64(std::string_view expected) override;
  void read_string(std::string& out, std::string_view expected) override;
  void read_value(Value& out) override;
  void skip_value() override {}
  void begin_array(std::string_view expected) override;
  bool next_element() override;
  void begin_object(std::string_view expected) override;
  bool next_key(std::string& key) override;
  [[noreturn]] void fail(std::string message) override;
  [[noreturn]] void fail_invalid_type(std::string_view expected) override;

  bool begin_struct(std::string_view expected, bool object_only) override;
  bool next_key_view(std::string_view& key) override;
  void skip_unknown() override {}
  void end_struct_array(std::size_t consumed, bool closed) override;
  void read_content(Content& out) override;
  std::size_t read_enum_index(const TypeInfo& info) override;
  std::size_t read_tagged_content(const TypeInfo& info, std::string_view expected, Content& rest) override;
  [[noreturn]] void rethrow_positioned(const Error& e) override;

 private:
  struct Frame {
    const Node* node;
    std::size_t index;
    typename Traits::ObjIter it;
    typename Traits::ObjIter end;
  };

  static std::string describe_node(const Node& n);
  [[noreturn]] void throw_type(std::string_view expected) const;
  std::size_t tag_index(const TypeInfo& info, const Node& tag);

  const Node* cur_;
  std::vector<Frame> frames_;
};

using ValueReader = TreeReader<ValueTraits>;

struct ContentHolder {
  Content root;
};

// Reads from buffered content it owns.
class ContentReader : private ContentHolder, public TreeReader<ContentTraits> {
 public:
  explicit ContentReader(Content&& c) : ContentHolder{std::move(c)}, TreeReader<ContentTraits>(&root) {}
};

}  // namespace kiv::json::detail
