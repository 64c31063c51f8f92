// Readers over an already parsed Value and over buffered content.
#include "tree_reader.hpp"

#include "format.hpp"

namespace kiv::json::detail {

// Consumes the tree, moving strings and scalars out instead of copying them. It recurses once per
// nesting level.
Value content_to_value(Content&& c) {
  switch (c.kind) {
    case Content::Kind::scalar:
      return std::move(c.scalar);
    case Content::Kind::array: {
      Array a;
      a.reserve(c.items.size());
      for (auto& item : c.items) a.push_back(content_to_value(std::move(item)));
      return Value(std::move(a));
    }
    case Content::Kind::object: {
      Object o;
      for (auto& m : c.items) {
        std::string k = std::move(m.key);
        // Content may hold a name more than once and an Object may not, so the last one wins:
        // members a=1, a=2 become a=2.
        o.insert_or_assign(std::move(k), content_to_value(std::move(m)));
      }
      return Value(std::move(o));
    }
  }
  return Value();
}

// Expects out to be a fresh node: object members are appended to its items, and a scalar leaves
// the items as they are. The node's own key is not touched, so the caller sets it.
void value_to_content(const Value& v, Content& out) {
  if (const Array* a = v.get_array()) {
    out.kind = Content::Kind::array;
    out.items.resize(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) value_to_content((*a)[i], out.items[i]);
  } else if (const Object* o = v.get_object()) {
    out.kind = Content::Kind::object;
    out.items.reserve(o->size());
    for (const auto& [k, e] : *o) {
      out.items.emplace_back();
      out.items.back().key = k;
      value_to_content(e, out.items.back());
    }
  } else {
    out.kind = Content::Kind::scalar;
    out.scalar = v;
  }
}

namespace {

std::string elements_in_sequence(std::size_t n) {
  std::string s;
  append_u64(s, n);
  s += n == 1 ? " element in sequence" : " elements in sequence";
  return s;
}

}  // namespace

// Containers are named by kind alone, while scalars go through describe, which also gets this
// reader's name for null.
template <class Traits>
std::string TreeReader<Traits>::describe_node(const Node& n) const {
  switch (Traits::kind(n)) {
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    default:
      return describe(Traits::scalar(n), null_name());
  }
}

// A tree has no text positions, so errors from here carry the message alone.
template <class Traits>
void TreeReader<Traits>::fail(ErrorDetail error) {
  throw Error(std::move(error));
}

template <class Traits>
void TreeReader<Traits>::fail_invalid_type(std::string_view expected) {
  throw_type(expected);
}

// The common exit for a kind mismatch. It describes the node at cur_, so it has to run before the
// cursor moves on.
template <class Traits>
void TreeReader<Traits>::throw_type(std::string_view expected) const {
  throw Error(invalid_type(describe_node(*cur_), expected));
}

// There is no position to add, so the error passes on unchanged.
template <class Traits>
void TreeReader<Traits>::rethrow_positioned(const Error& e) {
  throw e;
}

template <class Traits>
Reader::Kind TreeReader<Traits>::peek() {
  return Traits::kind(*cur_);
}

// Nothing is consumed in either case. After false, the same node can still be read as something
// else.
template <class Traits>
bool TreeReader<Traits>::read_null() {
  return Traits::kind(*cur_) == Kind::null;
}

template <class Traits>
bool TreeReader<Traits>::read_bool() {
  if (Traits::kind(*cur_) == Kind::boolean) return Traits::scalar(*cur_).as_bool();
  throw_type("a boolean");
}

// Here just the kind is checked; the number's class and its range are left to check_u64.
template <class Traits>
std::uint64_t TreeReader<Traits>::read_u64(std::uint64_t max, std::string_view expected) {
  if (Traits::kind(*cur_) == Kind::number) return check_u64(Traits::scalar(*cur_), max, expected);
  throw_type(expected);
}

template <class Traits>
std::int64_t TreeReader<Traits>::read_i64(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (Traits::kind(*cur_) == Kind::number) return check_i64(Traits::scalar(*cur_), min, max, expected);
  throw_type(expected);
}

// Integers are accepted too and converted, so a stored 3 reads as 3.0.
template <class Traits>
double TreeReader<Traits>::read_f64(std::string_view expected) {
  if (Traits::kind(*cur_) == Kind::number) return Traits::scalar(*cur_).as_f64();
  throw_type(expected);
}

// The string is copied, since the tree belongs to someone else and stays unchanged.
template <class Traits>
void TreeReader<Traits>::read_string(std::string& out, std::string_view expected) {
  if (Traits::kind(*cur_) == Kind::string) {
    out = Traits::scalar(*cur_).as_string();
    return;
  }
  throw_type(expected);
}

template <class Traits>
void TreeReader<Traits>::read_value(Value& out) {
  out = Traits::to_value(*cur_);
}

// Nothing to do: the next call of next_element or next_key_view sets cur_ whether or not the
// current node was read.
template <class Traits>
void TreeReader<Traits>::skip_value() {}

// Opens a frame that stays until next_element answers false or end_struct_array removes it.
template <class Traits>
void TreeReader<Traits>::begin_array(std::string_view expected) {
  if (Traits::kind(*cur_) != Kind::array) throw_type(expected);
  push_array();
}

// False also removes the frame, so a further call would act on the enclosing container. Containers
// nested in an element must be finished first, because the innermost frame is the one advanced.
template <class Traits>
bool TreeReader<Traits>::next_element() {
  Frame& f = frames_.back();
  if (f.index < Traits::array_size(*f.node)) {
    // The index moves on before the element is read, so it counts the elements handed out;
    // end_struct_array relies on that.
    cur_ = &Traits::array_at(*f.node, f.index++);
    return true;
  }
  frames_.pop_back();
  return false;
}

template <class Traits>
void TreeReader<Traits>::begin_object(std::string_view expected) {
  if (Traits::kind(*cur_) != Kind::object) throw_type(expected);
  push_object();
}

// The key is a view into the tree, valid as long as the tree is unchanged. The cursor is set to
// the member's value at the same time, ready for the next read. As with arrays, false removes the
// frame.
template <class Traits>
bool TreeReader<Traits>::next_key_view(std::string_view& key) {
  Frame& f = frames_.back();
  if (f.it != f.end) {
    key = Traits::key(f.it);
    cur_ = &Traits::val(f.it);
    ++f.it;
    return true;
  }
  frames_.pop_back();
  return false;
}

template <class Traits>
bool TreeReader<Traits>::next_key(std::string& key) {
  return copy_next_key(*this, key);
}

// The result tells the caller how to go on: true means named members through next_key_view, false
// means positional fields through next_element.
template <class Traits>
bool TreeReader<Traits>::begin_struct(std::string_view expected, bool object_only) {
  Kind k = Traits::kind(*cur_);
  if (k == Kind::object) {
    push_object();
    return true;
  }
  if (k == Kind::array && !object_only) {
    push_array();
    return false;
  }
  throw_type(expected);
}

template <class Traits>
void TreeReader<Traits>::skip_unknown() {}

// closed says that next_element already answered false and removed the frame; removing one again
// would drop the parent's. Otherwise the struct stopped after its last field, and the array must
// have nothing left.
template <class Traits>
void TreeReader<Traits>::end_struct_array(std::size_t, bool closed) {
  if (closed) return;
  Frame& f = frames_.back();
  const std::size_t size = Traits::array_size(*f.node);
  if (f.index == size) {
    frames_.pop_back();
    return;
  }
  // With 3 elements of which 2 were read, buffered content reports length 3 against "2 elements in
  // sequence", and a Value reports it against "fewer elements in array".
  if (Traits::content_mode) throw Error(invalid_length(size, elements_in_sequence(f.index)));
  throw Error(invalid_length(size, "fewer elements in array"));
}

template <class Traits>
void TreeReader<Traits>::read_content(Content& out) {
  Traits::to_content(*cur_, out);
}

// Accepts a name, or an object whose single key is the name and whose value is null. A number is
// accepted too where the type allows it.
template <class Traits>
std::size_t TreeReader<Traits>::read_enum_index(const TypeInfo& info) {
  const Node& n = *cur_;
  Kind k = Traits::kind(n);
  if (k == Kind::string) {
    const std::string& name = Traits::scalar(n).as_string();
    std::size_t idx = enum_by_name(info, name);
    // The largest size_t is the lookup's "not found" answer.
    if (idx == static_cast<std::size_t>(-1)) throw Error(unknown_variant(name, enum_names(info)));
    return idx;
  }
  if (k == Kind::object) {
    auto it = Traits::obj_begin(n);
    auto end = Traits::obj_end(n);
    // The empty case is tested first, since std::next must not step past the end.
    if (it == end || std::next(it) != end) throw Error(invalid_value("map", "map with a single key"));
    std::string_view name = Traits::key(it);
    std::size_t idx = enum_by_name(info, name);
    if (idx == static_cast<std::size_t>(-1)) throw Error(unknown_variant(name, enum_names(info)));
    const Node& v = Traits::val(it);
    const Kind vk = Traits::kind(v);
    // Buffered members also take an empty object as the unit value.
    const bool unit = vk == Kind::null || (Traits::content_mode && vk == Kind::object &&
                                           Traits::obj_begin(v) == Traits::obj_end(v));
    if (!unit) throw Error(invalid_type(describe_node(v), "unit"));
    return idx;
  }
  if (info.enum_accepts_index && k == Kind::number && Traits::scalar(n).is_unsigned())
    return enum_by_index(info, Traits::scalar(n).raw_u64());
  throw Error(invalid_type(describe_node(n), "string or map"));
}

// Turns a union's tag into its variant's index. A Value must give the name, while buffered content
// may also give the index as an unsigned number.
template <class Traits>
std::size_t TreeReader<Traits>::tag_index(const TypeInfo& info, const Node& tag) {
  Kind k = Traits::kind(tag);
  if (k == Kind::string) return variant_by_tag(info, Traits::scalar(tag).as_string());
  if (Traits::content_mode && k == Kind::number && Traits::scalar(tag).is_unsigned()) {
    std::uint64_t i = Traits::scalar(tag).raw_u64();
    // With 2 variants, 0 and 1 pass and 5 fails with "variant index 0 <= i < 2".
    if (i < info.variants.size()) return static_cast<std::size_t>(i);
    std::string exp = "variant index 0 <= i < ";
    append_u64(exp, info.variants.size());
    throw Error(invalid_value(describe_u64(i), exp));
  }
  throw Error(invalid_type(describe_node(tag), "variant identifier"));
}

// Splits a tagged union into the variant's index, which is returned, and everything else, which is
// copied into rest for a second reader. rest should come in empty, since items are appended.
template <class Traits>
std::size_t TreeReader<Traits>::read_tagged_content(const TypeInfo& info, std::string_view expected, Content& rest) {
  const Node& n = *cur_;
  Kind k = Traits::kind(n);
  if (k == Kind::object) {
    rest.kind = Content::Kind::object;
    bool have_tag = false;
    std::size_t idx = 0;
    for (auto it = Traits::obj_begin(n), end = Traits::obj_end(n); it != end; ++it) {
      // The tag may stand anywhere among the members, so all of them are visited and the others
      // keep their order.
      if (Traits::key(it) == info.tag) {
        // This can occur with buffered content, which keeps repeated members.
        if (have_tag) throw Error(duplicate_field(info.tag));
        idx = tag_index(info, Traits::val(it));
        have_tag = true;
        continue;
      }
      rest.items.emplace_back();
      Traits::to_content(Traits::val(it), rest.items.back());
      // Converting from a Value does not set the target's key, so it is set here.
      rest.items.back().key.assign(Traits::key(it));
    }
    if (!have_tag) throw Error(missing_field(info.tag));
    return idx;
  }
  // In the array form the first element is the tag and the others move down by one: element 1
  // becomes item 0 of rest.
  if (k == Kind::array) {
    rest.kind = Content::Kind::array;
    const std::size_t size = Traits::array_size(n);
    if (size == 0) throw Error(missing_field(info.tag));
    std::size_t idx = tag_index(info, Traits::array_at(n, 0));
    for (std::size_t i = 1; i < size; ++i) {
      rest.items.emplace_back();
      Traits::to_content(Traits::array_at(n, i), rest.items.back());
    }
    return idx;
  }
  throw_type(expected);
}

// ---- traits ----------------------------------------------------------------------

Reader::Kind ValueTraits::kind(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      return Reader::Kind::null;
    case Value::Type::boolean:
      return Reader::Kind::boolean;
    case Value::Type::string:
      return Reader::Kind::string;
    case Value::Type::array:
      return Reader::Kind::array;
    case Value::Type::object:
      return Reader::Kind::object;
    // The three number classes all count as one kind.
    default:
      return Reader::Kind::number;
  }
}

Reader::Kind ContentTraits::kind(const Content& c) {
  switch (c.kind) {
    case Content::Kind::array:
      return Reader::Kind::array;
    case Content::Kind::object:
      return Reader::Kind::object;
    default:
      return ValueTraits::kind(c.scalar);
  }
}

Value ContentTraits::to_value(const Content& c) {
  // content_to_value empties what it is given, and this tree may be read again, so it works on a
  // copy.
  Content copy = c;
  return content_to_value(std::move(copy));
}

// The member functions are defined in this source file, so both readers have to be instantiated
// here for other files to link against them.
template class TreeReader<ValueTraits>;
template class TreeReader<ContentTraits>;

// The function pointer and void pointer let callers of any target type share this one entry. The
// reader lives on this stack frame, so fn must not keep it.
void read_value(const Value& value, void (*fn)(Reader&, void*), void* target) {
  ValueReader r(&value);
  fn(r, target);
}

}  // namespace kiv::json::detail
