// The JSON reader: binds JSON text to records described by small field tables, in one pass over the
// text, with the binding rules every decoder of the service shares:
//
// - A member name selects the field with exactly that name, otherwise the first field whose name equals
//   it ignoring ASCII case (non-ASCII letters are compared as they are). Other members are ignored. A
//   member that occurs twice is bound twice; the later value wins.
// - null, and a missing member, leave the field as it was (zero in a new record).
// - A value of the wrong JSON kind for its field, a number with a fraction or exponent for an integer
//   field, or an integer outside the field's range, is a field error: that field is left as it was and
//   every other field still binds. The first such error is reported, e.g.
//   "json: cannot unmarshal string into field Node.Isp of type int32".
// - A text that is not valid JSON as a whole is a syntax error, reported as such. What the target holds
//   afterwards is only what the text before the fault bound: record callers discard it, list callers
//   keep the elements completed before the fault.
// - Strings are taken with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/error.h"

namespace kiv::json {

enum class Kind : uint8_t {
  kString,  // a JSON string
  kInt,     // a JSON integer within [min, max]
  kRecord,  // a JSON object bound to a nested record
  kAny,     // any JSON value, read and dropped
};

struct Record;

// One bindable member. Targets are reached through plain function pointers so a table can describe any
// type (plain structs and generated message classes alike) and be a constant.
struct Field {
  std::string_view name;
  Kind kind = Kind::kAny;
  std::string_view type;  // the field's type as error texts name it: "string", "int32", "Node", ...
  int64_t min = 0;
  int64_t max = 0;
  void (*set_string)(void* obj, std::string_view v) = nullptr;
  void (*set_int)(void* obj, int64_t v) = nullptr;
  void* (*nested)(void* obj) = nullptr;  // kRecord: the nested record inside obj
  const Record* record = nullptr;        // kRecord: its description
};

// A record type: its name for error texts and its fields in declaration order.
struct Record {
  std::string_view name;
  std::span<const Field> fields;
};

// The outcome of one decode.
struct Status {
  Error err;        // the syntax error, else the first field error; none when all bound
  Error outer_err;  // the same, not counting errors inside or about nested records: the error a decode
                    // that took every kRecord field as any JSON value would have reported
  bool syntax_ok = true;
  // Record lists only: the positions, in ascending order, of the elements that did not bind whole (not
  // an object, or a member of the wrong type), for callers that would rather drop them than keep them
  // with zero fields.
  std::vector<size_t> bad_elements;
};

// Binds text (a JSON object, or null) to obj, described by rec.
Status DecodeRecord(std::string_view text, const Record& rec, void* obj);

// Binds text (a JSON array, or null) to a list of records. append adds a zero element and returns it;
// truncate cuts the list to n elements. An element that is not an object stays a zero element.
struct ListOps {
  void* (*append)(void* list);
  void (*truncate)(void* list, size_t n);
};
Status DecodeRecordList(std::string_view text, const Record& elem, void* list, ListOps ops);

template <class T>
Status DecodeRecordList(std::string_view text, const Record& elem, std::vector<T>& out) {
  ListOps ops{
      [](void* l) -> void* { return &static_cast<std::vector<T>*>(l)->emplace_back(); },
      [](void* l, size_t n) { static_cast<std::vector<T>*>(l)->resize(n); },
  };
  return DecodeRecordList(text, elem, &out, ops);
}

// Binds text (a JSON array of strings, or null) to out; an element that is not a string stays "".
Status DecodeStringList(std::string_view text, std::vector<std::string>& out);

// ---- building field tables ----

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <class I>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<I, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<I, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<I, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<I, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<I, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<I, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<I, uint32_t>)
    return "uint32";
  else
    return "uint64";
}

template <class I>
constexpr int64_t IntMax() {
  if constexpr (std::numeric_limits<I>::max() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  } else {
    return int64_t(std::numeric_limits<I>::max());
  }
}
}  // namespace detail

// A std::string member; type names it in error texts ("string" by default).
template <auto Member>
constexpr Field StringField(std::string_view name, std::string_view type = "string") {
  using C = typename detail::MemberOf<decltype(Member)>::Class;
  Field f{name, Kind::kString, type};
  f.set_string = [](void* o, std::string_view v) {
    (static_cast<C*>(o)->*Member).assign(v.data(), v.size());
  };
  return f;
}

// An integer member; type names it in error texts (its C++ width by default, e.g. "int32").
template <auto Member>
constexpr Field IntField(std::string_view name, std::string_view type = {}) {
  using C = typename detail::MemberOf<decltype(Member)>::Class;
  using I = typename detail::MemberOf<decltype(Member)>::Type;
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  Field f{name, Kind::kInt, type.empty() ? detail::IntTypeName<I>() : type};
  f.min = int64_t(std::numeric_limits<I>::min());
  f.max = detail::IntMax<I>();
  f.set_int = [](void* o, int64_t v) { static_cast<C*>(o)->*Member = static_cast<I>(v); };
  return f;
}

// A nested record member.
template <auto Member>
constexpr Field RecordField(std::string_view name, const Record& rec) {
  using C = typename detail::MemberOf<decltype(Member)>::Class;
  Field f{name, Kind::kRecord, rec.name};
  f.nested = [](void* o) -> void* { return &(static_cast<C*>(o)->*Member); };
  f.record = &rec;
  return f;
}

// A string reached through a setter (generated message classes).
constexpr Field StringSetter(std::string_view name, void (*set)(void*, std::string_view)) {
  Field f{name, Kind::kString, "string"};
  f.set_string = set;
  return f;
}

// An integer of type I reached through a setter.
template <class I>
constexpr Field IntSetter(std::string_view name, void (*set)(void*, int64_t)) {
  Field f{name, Kind::kInt, detail::IntTypeName<I>()};
  f.min = int64_t(std::numeric_limits<I>::min());
  f.max = detail::IntMax<I>();
  f.set_int = set;
  return f;
}

// A member read as any JSON value and dropped.
constexpr Field AnyField(std::string_view name) { return Field{name, Kind::kAny, "any"}; }

}  // namespace kiv::json
