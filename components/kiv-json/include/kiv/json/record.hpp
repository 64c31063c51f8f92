// kiv::json record descriptions — describe a record, enumeration or tagged
// union once; reading (all three modes, object and array forms) and writing
// follow from the description.
//
// Include this header only in the .cpp that defines codecs; headers of record
// types include kiv/json/codec.hpp and use KIV_JSON_DECLARE.
// A description is built once, on first use (thread-safe), and lives for the
// whole process; reading and writing through it are reentrant.
//
// ---- Usage -----------------------------------------------------------------
//
//   // plan.hpp
//   #include "kiv/base/fork.hpp"
#include "kiv/json/codec.hpp"
//   namespace kiv::ir {
//   enum class ActionType { tool_call, state_write, state_read, assertion };
//   struct Precondition { std::string key; std::string op = "eq"; kiv::json::Value value; std::optional<std::string> description; };
//   struct Action {
//     std::string id; ActionType type; std::optional<std::string> tool;
//     std::map<std::string, kiv::json::Value> parameters; std::vector<Precondition> preconditions;
//     std::uint32_t max_retries = 0; std::optional<std::uint64_t> timeout_ms;
//   };
//   KIV_JSON_DECLARE(ActionType);
//   KIV_JSON_DECLARE(Precondition);
//   KIV_JSON_DECLARE(Action);
//   }
//
//   // plan_json.cpp
//   #include "kiv/json/record.hpp"
//   namespace kiv::ir {
//   using namespace kiv::json::dsl;
//   KIV_JSON_DEFINE_ENUM(ActionType, "ActionType",
//       {ActionType::tool_call, "tool_call"}, {ActionType::state_write, "state_write"},
//       {ActionType::state_read, "state_read"}, {ActionType::assertion, "assertion"});
//   KIV_JSON_DEFINE(Precondition, "Precondition",
//       field("key", &Precondition::key),                        // required
//       field("operator", &Precondition::op).default_value("eq"),  // defaulted: absent -> "eq"
//       field("value", &Precondition::value).or_default(),          // any JSON value, absent -> null
//       field("description", &Precondition::description));        // optional: absent/null -> none
//   KIV_JSON_DEFINE(Action, "Action",
//       field("id", &Action::id).default_fn(&kiv::json::short_id),
//       field("type", &Action::type),
//       field("tool", &Action::tool).skip_if_none(),   // left out on writing when none
//       field("parameters", &Action::parameters).or_default(),
//       field("preconditions", &Action::preconditions).or_default().skip_if_empty(),
//       field("max_retries", &Action::max_retries).or_default(),
//       field("timeout_ms", &Action::timeout_ms).or_default());  // optional, may end the array form
//   }
//
//   auto a = kiv::json::read<kiv::ir::Action>(text);   // or from_value<Action>(v)
//   std::string out = kiv::json::write(a);
//
// ---- Field kinds -----------------------------------------------------------
//
//   field(name, &C::m)             required, unless m is std::optional (then absent/null
//                                  mean none). Required in the array form either way.
//   .or_default()                  absent -> value-initialised T (T{}); may end the array form
//   .default_value(v)              absent -> v; may end the array form
//   .default_fn(f)                 absent -> f(); may end the array form
//                                  (null is refused for a defaulted non-optional field)
//   .skip_if_none() / .skip_if_empty() / .skip_if(pred)   left out on writing
//   .null_if_none()                (default) an absent optional is written as null
//   .with(read_fn, write_fn)       custom codec for this member:
//                                  void read_fn(kiv::json::Reader&, T&), void write_fn(kiv::json::Writer&, const T&)
//   .write_only()                  never read (ignored like an unknown member, takes its default)
//   .read_only()                   never written
//   .alias("other")                a further name read as this member (both given: duplicate)
//   flatten(&C::inner)             the inner record's members live in this object
//                                  (the record then has no array form)
//   rest(&C::extra)                std::map<std::string, Value> receiving every member no
//                                  field names (object form only)
//   deny_unknown_fields()          record option: an unknown member fails with
//                                  "unknown field `x`, expected ..."
//
// ---- Tagged unions ---------------------------------------------------------
//
//   using ResponseFormat = std::variant<JsonSchemaFormat, JsonObjectFormat>;   // alternatives are records
//   KIV_JSON_DECLARE(ResponseFormat);
//   KIV_JSON_DEFINE_TAGGED(ResponseFormat, "ResponseFormat", "type",
//       variant<JsonSchemaFormat>("json_schema", "JsonSchema"),
//       variant<JsonObjectFormat>("json_object", "JsonObject"));
//
// The tag member may stand anywhere in the object; it is written first. The
// array form is [tag, fields of the variant...]. Expectations read "internally
// tagged enum ResponseFormat" and "struct variant ResponseFormat::JsonSchema
// with 3 elements". newtype_variant<T>(tag) names the inner record in
// expectations instead ("struct T with N elements"). other_variant<T>(tag, Name)
// also takes every unknown tag.
//
// Enumerations are read from "name" or {"name": null} and written as "name".
// (Inside a union's buffered members, {"name": {}} is accepted as well.)
// KIV_JSON_DEFINE_ENUM_WITH_INDEX also accepts the value's position (0, 1, ...).
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/fork.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::json {
namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct FieldInfo {
  enum class Presence : std::uint8_t { required, optional, defaulted };
  enum class Role : std::uint8_t { member, flatten, rest };

  std::string_view name;
  std::string_view aliases[3] = {};  // further names read as this member
  Presence presence = Presence::required;
  Role role = Role::member;
  bool is_optional_type = false;  // the member is a std::optional
  bool read_enabled = true;
  bool write_enabled = true;

  // Reads the member's value from r into the member of obj.
  void (*read)(const FieldInfo&, Reader&, void* obj) = nullptr;
  // Writes the member's value (not its key).
  void (*write)(const FieldInfo&, Writer&, const void* obj) = nullptr;
  // The member's value as a Value, equal to reading back what `write` writes.
  void (*build_value)(const FieldInfo&, const void* obj, Value& out) = nullptr;
  // True when the member is to be left out on writing.
  bool (*omit)(const FieldInfo&, const void* obj) = nullptr;
  // Gives the member its absent value (none or default).
  void (*set_absent)(const FieldInfo&, void* obj) = nullptr;
  // Flatten / rest: the member object and, for flatten, its description.
  void* (*member)(const FieldInfo&, void* obj) = nullptr;
  const void* (*cmember)(const FieldInfo&, const void* obj) = nullptr;
  const TypeInfo& (*inner)() = nullptr;
};

struct EnumEntry {
  std::string_view name;
};

struct VariantInfo {
  std::string_view tag;           // the tag value, e.g. "json_schema"
  std::string_view variant_name;  // e.g. "JsonSchema"; empty for a newtype variant
  const TypeInfo& (*info)();      // the alternative's record description
  void* (*emplace)(void* obj);    // makes this alternative current, returns it
  bool fallback = false;          // also takes every tag that names no other variant
};

struct TypeInfo {
  enum class Kind : std::uint8_t { record, enumeration, tagged };
  Kind kind = Kind::record;
  std::string_view name;

  // record
  std::vector<const FieldInfo*> fields;
  // Per field, its key as written in the compact form after an earlier member: ',', the quoted,
  // escaped name and ':'.
  std::vector<std::string> written_keys;
  // The indexes of the written members in ascending byte order of their names.
  std::vector<std::size_t> sorted_members;
  bool deny_unknown = false;
  bool has_flatten = false;  // a flatten or rest member: object form only
  std::string struct_expecting;  // "struct Name"
  std::string array_expecting;   // "struct Name with N elements"

  // enumeration
  std::vector<EnumEntry> names;
  // Per name, its JSON string text (quoted and escaped once, here).
  std::vector<std::string> written_names;
  bool enum_accepts_index = false;  // an unsigned integer selects the value by position
  std::size_t (*enum_get)(const void* obj) = nullptr;
  void (*enum_set)(void* obj, std::size_t index) = nullptr;

  // tagged union
  std::string_view tag;
  std::vector<VariantInfo> variants;
  std::size_t (*variant_index)(const void* obj) = nullptr;
  const void* (*variant_get)(const void* obj) = nullptr;
};

// The JSON string text of `s` (quoted and escaped).
std::string quoted_text(std::string_view s);

// The generic algorithms (in the library).
void finish_record_info(TypeInfo& info);
void read_record(Reader& r, const TypeInfo& info, void* obj);
void write_record(Writer& w, const TypeInfo& info, const void* obj);
void write_record_members(Writer& w, const TypeInfo& info, const void* obj);
void read_enum(Reader& r, const TypeInfo& info, void* obj);
void write_enum(Writer& w, const TypeInfo& info, const void* obj);
void read_tagged(Reader& r, const TypeInfo& info, void* obj);
void write_tagged(Writer& w, const TypeInfo& info, const void* obj);

template <class T>
const TypeInfo& type_info_of() {
  return kiv_json_type_info(static_cast<const T*>(nullptr));
}

// ---- Field -----------------------------------------------------------------

template <class C, class T>
struct Field : FieldInfo {
  T C::*ptr;
  std::optional<T> default_val;
  T (*default_function)() = nullptr;
  bool (*skip_pred)(const T&) = nullptr;
  void (*custom_read)(Reader&, T&) = nullptr;
  void (*custom_write)(Writer&, const T&) = nullptr;

  Field(std::string_view n, T C::*p) : ptr(p) {
    name = n;
    is_optional_type = is_optional<T>::value;
    presence = is_optional_type ? Presence::optional : Presence::required;
    read = &do_read;
    write = &do_write;
    build_value = &do_build_value;
    set_absent = &do_set_absent;
  }

  Field&& or_default() && {
    presence = Presence::defaulted;
    return std::move(*this);
  }
  template <class V>
  Field&& default_value(V&& v) && {
    presence = Presence::defaulted;
    default_val.emplace(std::forward<V>(v));
    return std::move(*this);
  }
  Field&& default_fn(T (*f)()) && {
    presence = Presence::defaulted;
    default_function = f;
    return std::move(*this);
  }
  Field&& skip_if(bool (*pred)(const T&)) && {
    skip_pred = pred;
    omit = &do_omit;
    return std::move(*this);
  }
  Field&& skip_if_none() && {
    static_assert(is_optional<T>::value, "skip_if_none() needs a std::optional member");
    return std::move(*this).skip_if([](const T& v) { return !v.has_value(); });
  }
  Field&& skip_if_empty() && {
    return std::move(*this).skip_if([](const T& v) {
      if constexpr (is_optional<T>::value) return !v.has_value() || v->empty();
      else return v.empty();
    });
  }
  Field&& null_if_none() && { return std::move(*this); }
  // A further name read exactly like this member (up to three); giving both
  // names is a duplicate. Writing uses the main name.
  Field&& alias(std::string_view other) && {
    for (auto& a : aliases) {
      if (a.empty()) {
        a = other;
        break;
      }
    }
    return std::move(*this);
  }
  Field&& with(void (*r)(Reader&, T&), void (*w)(Writer&, const T&)) && {
    custom_read = r;
    custom_write = w;
    return std::move(*this);
  }
  Field&& write_only() && {
    read_enabled = false;
    if (presence == Presence::required) presence = Presence::defaulted;
    return std::move(*this);
  }
  Field&& read_only() && {
    write_enabled = false;
    return std::move(*this);
  }

  static void do_read(const FieldInfo& f, Reader& r, void* obj) {
    const auto& self = static_cast<const Field&>(f);
    T& m = static_cast<C*>(obj)->*self.ptr;
    if (self.custom_read) self.custom_read(r, m);
    else Codec<T>::read(r, m);
  }
  static void do_write(const FieldInfo& f, Writer& w, const void* obj) {
    const auto& self = static_cast<const Field&>(f);
    const T& m = static_cast<const C*>(obj)->*self.ptr;
    if (self.custom_write) self.custom_write(w, m);
    else Codec<T>::write(w, m);
  }
  static void do_build_value(const FieldInfo& f, const void* obj, Value& out) {
    const auto& self = static_cast<const Field&>(f);
    const T& m = static_cast<const C*>(obj)->*self.ptr;
    if (self.custom_write) {
      // A member with a writer of its own: its text is the only description of its form.
      std::string text;
      Writer w(text);
      self.custom_write(w, m);
      value_from_text(text, out);
    } else {
      ValueOf<T>::build(m, out);
    }
  }
  static bool do_omit(const FieldInfo& f, const void* obj) {
    const auto& self = static_cast<const Field&>(f);
    return self.skip_pred(static_cast<const C*>(obj)->*self.ptr);
  }
  static void do_set_absent(const FieldInfo& f, void* obj) {
    const auto& self = static_cast<const Field&>(f);
    T& m = static_cast<C*>(obj)->*self.ptr;
    if (self.default_function) m = self.default_function();
    else if (self.default_val) m = *self.default_val;
    else m = T{};
  }
};

template <class C, class T>
struct FlattenField : FieldInfo {
  T C::*ptr;
  explicit FlattenField(T C::*p) : ptr(p) {
    name = "";
    role = Role::flatten;
    member = [](const FieldInfo& f, void* obj) -> void* {
      return &(static_cast<C*>(obj)->*static_cast<const FlattenField&>(f).ptr);
    };
    cmember = [](const FieldInfo& f, const void* obj) -> const void* {
      return &(static_cast<const C*>(obj)->*static_cast<const FlattenField&>(f).ptr);
    };
    inner = &type_info_of<T>;
  }
};

template <class C>
struct RestField : FieldInfo {
  std::map<std::string, Value> C::*ptr;
  explicit RestField(std::map<std::string, Value> C::*p) : ptr(p) {
    name = "";
    role = Role::rest;
    member = [](const FieldInfo& f, void* obj) -> void* {
      return &(static_cast<C*>(obj)->*static_cast<const RestField&>(f).ptr);
    };
    cmember = [](const FieldInfo& f, const void* obj) -> const void* {
      return &(static_cast<const C*>(obj)->*static_cast<const RestField&>(f).ptr);
    };
  }
};

struct DenyUnknownFields {};

template <class C, class... Items>
struct RecordDesc {
  std::tuple<Items...> items;
  TypeInfo info;

  RecordDesc(std::string_view name, Items&&... xs) : items(std::move(xs)...) {
    info.kind = TypeInfo::Kind::record;
    info.name = name;
    TypeInfo& target = info;
    std::apply([&target](auto&... item) { (add(target, item), ...); }, items);
  }
  RecordDesc(const RecordDesc&) = delete;

 private:
  static void add(TypeInfo& info, const DenyUnknownFields&) { info.deny_unknown = true; }
  static void add(TypeInfo& info, const FieldInfo& f) {
    if (f.role != FieldInfo::Role::member) info.has_flatten = true;
    info.fields.push_back(&f);
    info.written_keys.push_back(',' + quoted_text(f.name) + ':');
  }
};

template <class E>
struct EnumDesc {
  std::vector<E> values;
  TypeInfo info;
  EnumDesc(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> entries) {
    info.kind = TypeInfo::Kind::enumeration;
    info.name = name;
    for (const auto& [v, n] : entries) {
      values.push_back(v);
      info.names.push_back({n});
      info.written_names.push_back(quoted_text(n));
    }
  }
  EnumDesc(const EnumDesc&) = delete;
};

template <class V>
struct TaggedDesc {
  TypeInfo info;
  TaggedDesc(std::string_view name, std::string_view tag, std::initializer_list<VariantInfo> vs) {
    info.kind = TypeInfo::Kind::tagged;
    info.name = name;
    info.tag = tag;
    info.variants.assign(vs.begin(), vs.end());
    info.variant_index = [](const void* obj) -> std::size_t { return static_cast<const V*>(obj)->index(); };
    info.variant_get = [](const void* obj) -> const void* {
      return std::visit([](const auto& alt) -> const void* { return &alt; }, *static_cast<const V*>(obj));
    };
  }
  TaggedDesc(const TaggedDesc&) = delete;
};

template <class V, class T>
void* emplace_alternative(void* obj) {
  return &static_cast<V*>(obj)->template emplace<T>();
}

template <class T>
struct VariantSpec {
  std::string_view tag;
  std::string_view variant_name;
  bool fallback = false;
  template <class V>
  VariantInfo make() const {
    return VariantInfo{tag, variant_name, &type_info_of<T>, &emplace_alternative<V, T>, fallback};
  }
};

}  // namespace detail

// The description vocabulary; bring it in with `using namespace kiv::json::dsl;`.
namespace dsl {

template <class C, class T>
detail::Field<C, T> field(std::string_view name, T C::*member) {
  return detail::Field<C, T>(name, member);
}
template <class C, class T>
detail::FlattenField<C, T> flatten(T C::*member) {
  return detail::FlattenField<C, T>(member);
}
template <class C>
detail::RestField<C> rest(std::map<std::string, Value> C::*member) {
  return detail::RestField<C>(member);
}
inline detail::DenyUnknownFields deny_unknown_fields() { return {}; }

template <class T>
detail::VariantSpec<T> variant(std::string_view tag, std::string_view variant_name) {
  return {tag, variant_name};
}
template <class T>
detail::VariantSpec<T> newtype_variant(std::string_view tag) {
  return {tag, std::string_view()};
}
// The catch-all variant (usually a record without fields): selected by its own
// tag and by every string tag that names no other variant; written with its tag.
template <class T>
detail::VariantSpec<T> other_variant(std::string_view tag, std::string_view variant_name) {
  return {tag, variant_name, true};
}

}  // namespace dsl

}  // namespace kiv::json

// The read and write functions of Type, through the generic algorithms
// read_<kind> / write_<kind> and Type's description.
#define KIV_JSON_DETAIL_CODEC(Type, kind)                                                          \
  void kiv_json_read(::kiv::json::Reader& kiv_json_reader, Type& kiv_json_value) {                \
    ::kiv::json::detail::read_##kind(kiv_json_reader, kiv_json_type_info(static_cast<const Type*>(nullptr)), \
                                     &kiv_json_value);                                            \
  }                                                                                               \
  void kiv_json_write(::kiv::json::Writer& kiv_json_writer, const Type& kiv_json_value) {         \
    ::kiv::json::detail::write_##kind(kiv_json_writer, kiv_json_type_info(static_cast<const Type*>(nullptr)), \
                                      &kiv_json_value);                                           \
  }

// A description is made on its type's first use in each process and never destroyed
// (kiv-base's PerProcess): a child of fork() made while another thread was making one makes its
// own instead of waiting for ever for that thread, which it has not. The making is passed as a
// plain function, so that every description shares one instance of the making's code.
#define KIV_JSON_DETAIL_DESCRIPTION(...)                                                          \
  static constinit ::kiv::base::PerProcess<const ::kiv::json::detail::TypeInfo*> kiv_json_info_; \
  return *kiv_json_info_.get(+[]() -> const ::kiv::json::detail::TypeInfo* { __VA_ARGS__ })

// Defines the codec of a record declared with KIV_JSON_DECLARE. Name is the
// record's name in messages ("struct Name", "struct Name with N elements").
#define KIV_JSON_DEFINE(Type, Name, ...)                                                          \
  const ::kiv::json::detail::TypeInfo& kiv_json_type_info(const Type*) {                          \
    KIV_JSON_DETAIL_DESCRIPTION(using namespace ::kiv::json::dsl;                                 \
                                return ::kiv::json::detail::make_record_desc<Type>(              \
                                    Name __VA_OPT__(, ) __VA_ARGS__););                           \
  }                                                                                               \
  KIV_JSON_DETAIL_CODEC(Type, record)

// Defines the codec of an enumeration: pairs {Type::value, "name"} in declaration order.
#define KIV_JSON_DEFINE_ENUM(Type, Name, ...) KIV_JSON_DETAIL_DEFINE_ENUM(Type, Name, false, __VA_ARGS__)

// As KIV_JSON_DEFINE_ENUM; reading also accepts the value's position as an
// unsigned integer (0 for the first); a larger one fails with
// "invalid value: integer `N`, expected variant index 0 <= i < COUNT".
#define KIV_JSON_DEFINE_ENUM_WITH_INDEX(Type, Name, ...) \
  KIV_JSON_DETAIL_DEFINE_ENUM(Type, Name, true, __VA_ARGS__)

// Both enumeration forms; AcceptsIndex: a value's position is read as the value.
#define KIV_JSON_DETAIL_DEFINE_ENUM(Type, Name, AcceptsIndex, ...)                                 \
  const ::kiv::json::detail::TypeInfo& kiv_json_type_info(const Type*) {                          \
    KIV_JSON_DETAIL_DESCRIPTION(                                                                  \
        return &::kiv::json::detail::make_enum_desc<Type>(Name, {__VA_ARGS__}, AcceptsIndex)->info;); \
  }                                                                                               \
  KIV_JSON_DETAIL_CODEC(Type, enum)

// Defines the codec of an internally tagged union (a std::variant of records).
#define KIV_JSON_DEFINE_TAGGED(Type, Name, Tag, ...)                                              \
  const ::kiv::json::detail::TypeInfo& kiv_json_type_info(const Type*) {                          \
    KIV_JSON_DETAIL_DESCRIPTION(using namespace ::kiv::json::dsl;                                 \
                                return &::kiv::json::detail::make_tagged_desc<Type>(Name, Tag, __VA_ARGS__)->info;); \
  }                                                                                               \
  KIV_JSON_DETAIL_CODEC(Type, tagged)

namespace kiv::json::detail {

// Descriptions live for the whole process (function-local statics).
template <class C, class... Items>
const TypeInfo* make_record_desc(std::string_view name, Items&&... items) {
  auto* desc = new RecordDesc<C, std::decay_t<Items>...>(name, std::move(items)...);
  finish_record_info(desc->info);
  return &desc->info;
}

template <class E>
const EnumDesc<E>* make_enum_desc(std::string_view name,
                                  std::initializer_list<std::pair<E, std::string_view>> entries,
                                  bool accepts_index = false) {
  auto* desc = new EnumDesc<E>(name, entries);
  desc->info.enum_accepts_index = accepts_index;
  // The description the functions below read, constant-initialised (no guard: a child of fork()
  // makes its description again and points here to it).
  static constinit std::atomic<const EnumDesc<E>*> self{nullptr};
  self.store(desc, std::memory_order_release);
  desc->info.enum_get = [](const void* obj) -> std::size_t {
    const E v = *static_cast<const E*>(obj);
    const EnumDesc<E>* made = self.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made->values.size(); ++i)
      if (made->values[i] == v) return i;
    return 0;
  };
  desc->info.enum_set = [](void* obj, std::size_t index) {
    *static_cast<E*>(obj) = self.load(std::memory_order_acquire)->values[index];
  };
  return desc;
}

template <class V, class... Specs>
const TaggedDesc<V>* make_tagged_desc(std::string_view name, std::string_view tag, const Specs&... specs) {
  return new TaggedDesc<V>(name, tag, {specs.template make<V>()...});
}

}  // namespace kiv::json::detail
