// The generic record, enumeration and tagged-union algorithms.
#include <algorithm>
#include <memory>

#include "format.hpp"
#include "kiv/base/utf8.hpp"
#include "reader_core.hpp"
#include "tree_reader.hpp"

namespace kiv::json::detail {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::string struct_expecting(std::string_view name) {
  std::string s = "struct ";
  s += name;
  return s;
}

// Gives "struct P with 1 element" but "struct P with 0 elements" and "struct P with 2 elements".
std::string with_elements(std::string_view prefix, std::size_t n) {
  std::string s(prefix);
  s += " with ";
  append_u64(s, n);
  s += n == 1 ? " element" : " elements";
  return s;
}

// Member fields that take part in reading, in declaration order.
std::size_t find_field(const TypeInfo& info, std::string_view key) {
  // Answers a position in info.fields, which also indexes Seen, or npos. A field closed to reading
  // is passed over, so its name counts as unknown in the input. The first field that matches by
  // name or alias wins.
  const auto& fields = info.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = *fields[i];
    if (f.role != FieldInfo::Role::member || !f.read_enabled) continue;
    if (f.name == key) return i;
    for (std::string_view a : f.aliases)
      if (!a.empty() && a == key) return i;
  }
  return npos;
}

// Aliases are left out, so the message for an unknown field offers just the main names.
std::vector<std::string_view> readable_names(const TypeInfo& info) {
  std::vector<std::string_view> names;
  for (const FieldInfo* f : info.fields)
    if (f->role == FieldInfo::Role::member && f->read_enabled) names.push_back(f->name);
  return names;
}

// Must use the same test as read_array_form, because this count becomes the "with N elements" in
// its error messages.
std::size_t readable_count(const TypeInfo& info) {
  std::size_t n = 0;
  for (const FieldInfo* f : info.fields)
    if (f->role == FieldInfo::Role::member && f->read_enabled) ++n;
  return n;
}

// Small set of seen field indexes.
class Seen {
 public:
  // Up to 64 fields fit in bits_ and big_ stays empty, which is also how the other methods tell
  // the two forms apart. A 65th field would need a shift by 64, which is undefined, hence the
  // vector.
  explicit Seen(std::size_t n) {
    if (n > 64) big_.assign(n, false);
  }
  // Answers whether the index was already set, so one call both records a member and detects its
  // repeat.
  bool test_and_set(std::size_t i) {
    if (!big_.empty()) {
      bool was = big_[i];
      big_[i] = true;
      return was;
    }
    std::uint64_t bit = std::uint64_t{1} << i;
    bool was = (bits_ & bit) != 0;
    bits_ |= bit;
    return was;
  }
  bool test(std::size_t i) const { return big_.empty() ? (bits_ >> i) & 1 : big_[i]; }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> big_;
};

// Absent members: the first required one fails; the others take none / defaults.
void finish_absent(const TypeInfo& info, void* obj, const Seen& seen) {
  // Runs after the last member has been read. A field closed to reading never fails as missing,
  // even if marked required, but still gets set_absent. Flatten and rest fields are left to
  // read_flattened. When this throws, obj already holds the members read so far.
  const auto& fields = info.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = *fields[i];
    if (f.role != FieldInfo::Role::member || seen.test(i)) continue;
    if (f.read_enabled && f.presence == FieldInfo::Presence::required) throw Error(missing_field(f.name));
    f.set_absent(f, obj);
  }
}

// The key view lasts only until the next call on the reader, so it is looked up and reported
// before the member's value is read.
void read_object_form(ReaderCore& r, const TypeInfo& info, void* obj) {
  Seen seen(info.fields.size());
  std::string_view key;
  while (r.next_key_view(key)) {
    std::size_t idx = find_field(info, key);
    if (idx == npos) {
      if (info.deny_unknown) r.fail(unknown_field(key, readable_names(info)));
      // The value has to be consumed even though nobody wants it, or the reader would not stand at
      // the next name.
      r.skip_unknown();
      continue;
    }
    const FieldInfo& f = *info.fields[idx];
    // A name and its alias share one index, so giving both counts as a duplicate, reported under
    // the main name. The check comes before the read, so the second value does not overwrite the
    // first.
    if (seen.test_and_set(idx)) r.fail(duplicate_field(f.name));
    f.read(f, r, obj);
  }
  finish_absent(info, obj, seen);
}

// Elements match the readable member fields in declaration order, so reordering fields changes the
// accepted array form. Fields closed to reading take no element.
void read_array_form(ReaderCore& r, const TypeInfo& info, void* obj, std::string_view array_name) {
  const auto& fields = info.fields;
  std::size_t position = 0;
  bool closed = false;
  for (const FieldInfo* fp : fields) {
    const FieldInfo& f = *fp;
    if (f.role != FieldInfo::Role::member) continue;
    if (!f.read_enabled) {
      f.set_absent(f, obj);
      continue;
    }
    // Once next_element() has answered false the array is finished and must not be asked again;
    // closed keeps that for the remaining fields and for end_struct_array.
    if (!closed && r.next_element()) {
      f.read(f, r, obj);
    } else {
      closed = true;
      // Stricter than the object form, where only a required field may not be absent: here any
      // field without a default fails. With three such fields, [1, 2] gives "invalid length 2,
      // expected struct P with 3 elements".
      if (f.presence != FieldInfo::Presence::defaulted)
        r.fail(invalid_length(position, array_name));
      f.set_absent(f, obj);
    }
    ++position;
  }
  r.end_struct_array(position, closed);
}

// Declared ahead because the functions are recursive in a ring: read_flattened hands each inner
// record to read_record_from_content, which comes back to read_record_as.
void read_flattened(ReaderCore& r, const TypeInfo& info, void* obj, std::string_view struct_name);

void read_record_as(ReaderCore& r, const TypeInfo& info, void* obj, std::string_view struct_name,
                    std::string_view array_name) {
  if (info.has_flatten) {
    read_flattened(r, info, obj, struct_name);
    return;
  }
  if (r.begin_struct(struct_name, false)) read_object_form(r, info, obj);
  else read_array_form(r, info, obj, array_name);
}

// Records carrying another record's members (or a catch-all map): object form
// only; members that name no own field are collected and handed on.
void read_flattened(ReaderCore& r, const TypeInfo& info, void* obj, std::string_view struct_name) {
  // The answer can be ignored: with object_only set, the call either enters an object or fails.
  r.begin_struct(struct_name, true);
  Seen seen(info.fields.size());
  std::vector<Content> collected;
  std::vector<bool> taken;
  std::string_view key;
  while (r.next_key_view(key)) {
    std::size_t idx = find_field(info, key);
    if (idx == npos) {
      // The name is copied since its view ends with the next call, and the value is buffered since
      // its owner is not known until all members are in. Repeats are kept as separate items.
      collected.emplace_back();
      collected.back().key.assign(key);
      r.read_content(collected.back());
      continue;
    }
    const FieldInfo& f = *info.fields[idx];
    if (seen.test_and_set(idx)) r.fail(duplicate_field(f.name));
    f.read(f, r, obj);
  }
  // One flag per collected member. An item is moved out when it finds its owner, so the flag must
  // be tested before its key or value is touched again.
  taken.assign(collected.size(), false);
  // Runs before the inner records are read, so a missing field of this record is reported ahead of
  // one missing further in.
  finish_absent(info, obj, seen);
  bool has_rest = false;
  // Owners are served in declaration order. If two inner records know the same name, the first
  // gets it, and a flatten field declared after the rest field finds nothing left.
  for (const FieldInfo* fp : info.fields) {
    const FieldInfo& f = *fp;
    if (f.role == FieldInfo::Role::flatten) {
      const TypeInfo& inner = f.inner();
      Content part;
      part.kind = Content::Kind::object;
      for (std::size_t i = 0; i < collected.size(); ++i) {
        // Every item with a matching name moves over, repeats included, so the inner record sees
        // both and reports the duplicate itself.
        if (taken[i] || find_field(inner, collected[i].key) == npos) continue;
        taken[i] = true;
        part.items.push_back(std::move(collected[i]));
      }
      read_record_from_content(std::move(part), inner, f.member(f, obj), inner.struct_expecting,
                               inner.array_expecting, r.null_name());
    } else if (f.role == FieldInfo::Role::rest) {
      has_rest = true;
      auto& map = *static_cast<std::map<std::string, Value>*>(f.member(f, obj));
      map.clear();
      for (std::size_t i = 0; i < collected.size(); ++i) {
        if (taken[i]) continue;
        taken[i] = true;
        // The key is taken out first because the next statement moves the whole item away, and the
        // order in which its arguments are evaluated is not fixed.
        std::string k = std::move(collected[i].key);
        map.insert_or_assign(std::move(k), content_to_value(std::move(collected[i])));
      }
    }
  }
  // A rest field has already taken all that was left, so the check matters only without one. The
  // error has no expected list, as the names come from several descriptions.
  if (info.deny_unknown && !has_rest) {
    for (std::size_t i = 0; i < collected.size(); ++i)
      if (!taken[i]) {
        const std::string& key = collected[i].key;
        ErrorDetail error(ErrorKind::unknown_field, "unknown field `" + std::string(base::utf8::message_excerpt(key)) +
                                                        "`" + base::utf8::excerpt_note(key));
        error.member = key;
        throw Error(std::move(error));
      }
  }
}

}  // namespace

void read_record_from_content(Content&& content, const TypeInfo& info, void* obj, std::string_view struct_name,
                              std::string_view array_name, NullName null_name) {
  // The new reader starts with the default name for null, so the outer reader's choice has to be
  // passed on to keep messages alike at every level.
  ContentReader cr(std::move(content));
  cr.set_null_name(null_name);
  read_record_as(cr, info, obj, struct_name, array_name);
}

// Call once per TypeInfo, after its fields are complete: sorted_members is appended to, so a
// second call would list each field twice. struct_expecting must be set first because
// array_expecting extends it.
void finish_record_info(TypeInfo& info) {
  info.struct_expecting = struct_expecting(info.name);
  info.array_expecting = with_elements(info.struct_expecting, readable_count(info));
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (info.fields[i]->role == FieldInfo::Role::member && info.fields[i]->write_enabled) info.sorted_members.push_back(i);
  std::stable_sort(info.sorted_members.begin(), info.sorted_members.end(),
                   [&info](std::size_t a, std::size_t b) { return info.fields[a]->name < info.fields[b]->name; });
}

void read_record(Reader& r, const TypeInfo& info, void* obj) {
  read_record_as(r.core(), info, obj, info.struct_expecting, info.array_expecting);
}

std::string quoted_text(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// written_keys runs parallel to fields and is indexed by field position. Inner members go straight
// into the object the caller has opened, so the caller must begin and end it.
void write_record_members(Writer& w, const TypeInfo& info, const void* obj) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = *info.fields[i];
    switch (f.role) {
      case FieldInfo::Role::member:
        if (!f.write_enabled || (f.omit && f.omit(f, obj))) continue;
        w.key(f.name, info.written_keys[i]);
        f.write(f, w, obj);
        break;
      case FieldInfo::Role::flatten:
        write_record_members(w, f.inner(), f.cmember(f, obj));
        break;
      case FieldInfo::Role::rest:
        for (const auto& [k, v] : *static_cast<const std::map<std::string, Value>*>(f.cmember(f, obj))) {
          w.key(k);
          w.value(v);
        }
        break;
    }
  }
}

namespace {

// The value of a described object for a writer with sorted keys, as to_value builds it.
Value sorted_value(const TypeInfo& info, const void* obj) {
  // The direct way gives up with NeedsText when some text cannot be put in a Value as it stands.
  // The object is then written as text and parsed back. The plain writer must not sort keys, or
  // write_record and write_tagged would end up here again.
  Value v;
  try {
    described_to_value(info, obj, v);
  } catch (const NeedsText&) {
    std::string text;
    Writer plain(text);
    if (info.kind == TypeInfo::Kind::tagged) write_tagged(plain, info, obj);
    else write_record(plain, info, obj);
    v = parse_unlimited(text);
  }
  return v;
}

}  // namespace

void write_record(Writer& w, const TypeInfo& info, const void* obj) {
  if (w.sorted_keys()) {
    if (info.has_flatten) {
      // Members from several descriptions: their order is the value's.
      w.value(sorted_value(info, obj));
      return;
    }
    w.begin_object();
    // Fields closed to writing were dropped when the list was built, so only omit has to be asked
    // per object.
    for (std::size_t i : info.sorted_members) {
      const FieldInfo& f = *info.fields[i];
      if (f.omit && f.omit(f, obj)) continue;
      w.key(f.name, info.written_keys[i]);
      f.write(f, w, obj);
    }
    w.end_object();
    return;
  }
  w.begin_object();
  write_record_members(w, info, obj);
  w.end_object();
}

namespace {

void members_to_value(const TypeInfo& info, const void* obj, Object& out) {
  for (const FieldInfo* fp : info.fields) {
    const FieldInfo& f = *fp;
    switch (f.role) {
      case FieldInfo::Role::member: {
        // The same test as in write_record_members, so the value and the text hold the same
        // members.
        if (!f.write_enabled || (f.omit && f.omit(f, obj))) continue;
        // Built in its place; a name met again (a flattened or catch-all member) is replaced,
        // as reading the text back keeps the later one.
        auto it = out.lower_bound(f.name);
        // lower_bound finds either the name or the place for it: with a and c present, b lands on
        // c, differs, and is inserted just before it without a second search.
        if (it == out.end() || it->first != f.name)
          it = out.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(f.name), std::forward_as_tuple());
        f.build_value(f, obj, it->second);
        break;
      }
      case FieldInfo::Role::flatten:
        members_to_value(f.inner(), f.cmember(f, obj), out);
        break;
      case FieldInfo::Role::rest:
        for (const auto& [k, v] : *static_cast<const std::map<std::string, Value>*>(f.cmember(f, obj))) {
          // Entries are copied without passing through a Writer, so their texts, nested ones too,
          // are checked here.
          check_text(k);
          check_texts(v);
          out.insert_or_assign(k, v);
        }
        break;
    }
  }
}

}  // namespace

// NeedsText is a signal to sorted_value to take the text route, not an error for the user.
void check_text(std::string_view s) {
  if (!kiv::base::utf8::is_valid(s)) throw NeedsText{};
}

void check_texts(const Value& v) {
  if (const std::string* s = v.get_string()) {
    check_text(*s);
  } else if (const Array* items = v.get_array()) {
    for (const Value& e : *items) check_texts(e);
  } else if (const Object* members = v.get_object()) {
    for (const auto& [k, e] : *members) {
      check_text(k);
      check_texts(e);
    }
  }
}

void value_from_text(std::string_view text, Value& out) {
  try {
    out = parse_unlimited(text);
  } catch (const Error&) {
    // The whole value's text path fails the same way, with the message of the whole text.
    throw NeedsText{};
  }
}

void described_to_value(const TypeInfo& info, const void* obj, Value& out) {
  switch (info.kind) {
    case TypeInfo::Kind::record: {
      // Members are gathered apart and moved in at the end, so a NeedsText thrown halfway leaves
      // out as it was.
      Object members;
      members_to_value(info, obj, members);
      out = Value(std::move(members));
      return;
    }
    case TypeInfo::Kind::enumeration:
      out = Value(info.names[info.enum_get(obj)].name);
      return;
    case TypeInfo::Kind::tagged: {
      const VariantInfo& variant = info.variants[info.variant_index(obj)];
      Object members;
      // The tag goes in first, so a member of the same name replaces it, just as a later repeat
      // would in text.
      members.emplace(std::string(info.tag), Value(variant.tag));
      members_to_value(variant.info(), info.variant_get(obj), members);
      out = Value(std::move(members));
      return;
    }
  }
}

// The object is set only after the name has been resolved, so a failed read leaves it unchanged.
void read_enum(Reader& r, const TypeInfo& info, void* obj) {
  std::size_t idx = r.core().read_enum_index(info);
  info.enum_set(obj, idx);
}

void write_enum(Writer& w, const TypeInfo& info, const void* obj) { w.raw(info.written_names[info.enum_get(obj)]); }

void read_tagged(Reader& r, const TypeInfo& info, void* obj) {
  ReaderCore& core = r.core();
  std::string expecting = "internally tagged enum ";
  expecting += info.name;
  Content rest;
  // The tag may stand anywhere in the object, so the remaining members are buffered until the
  // variant is known and read from that buffer afterwards.
  std::size_t idx = core.read_tagged_content(info, expecting, rest);
  const VariantInfo& variant = info.variants[idx];
  const TypeInfo& vinfo = variant.info();
  // The new variant replaces the old content before its members are read, so a later failure
  // leaves obj holding a partly read variant.
  void* target = variant.emplace(obj);
  std::string struct_name;
  std::string array_name;
  // A named variant appears in messages as "struct variant Shape::Circle with 2 elements"; without
  // a name, the record's own texts serve.
  if (variant.variant_name.empty()) {
    struct_name = vinfo.struct_expecting;
    array_name = vinfo.array_expecting;
  } else {
    struct_name = "struct variant ";
    struct_name += info.name;
    struct_name += "::";
    struct_name += variant.variant_name;
    array_name = with_elements(struct_name, readable_count(vinfo));
  }
  read_record_from_content(std::move(rest), vinfo, target, struct_name, array_name, core.null_name());
}

void write_tagged(Writer& w, const TypeInfo& info, const void* obj) {
  // With sorted keys the tag has to take its place among the members by name, which only the built
  // value gives; otherwise it is written first.
  if (w.sorted_keys()) {
    w.value(sorted_value(info, obj));
    return;
  }
  std::size_t idx = info.variant_index(obj);
  const VariantInfo& variant = info.variants[idx];
  w.begin_object();
  w.key(info.tag);
  w.string(variant.tag);
  write_record_members(w, variant.info(), info.variant_get(obj));
  w.end_object();
}

}  // namespace kiv::json::detail
