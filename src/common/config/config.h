// The layered configuration reader: a name, a type, ordered search directories and a key tree read from
// YAML. Keys are stored in lower case and looked up without regard to case by dotted paths. A
// configuration is filled once, then handed out as shared_ptr<const Configuration> and never changes, so
// readers on any thread need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace kiv::config {

// One node of the key tree. Plain YAML scalars are resolved to null, booleans, integers and floats the
// way YAML 1.2's core schema does; quoted scalars stay text.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value String(std::string s);
  static Value List(std::vector<Value> items);
  // Keys are lower-cased; a later key equal to an earlier one without regard to case replaces it.
  static Value Map(std::vector<std::pair<std::string, Value>> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  double AsFloat() const { return f_; }
  const std::string& AsString() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  // Map members in document order, keys in lower case.
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

  // Member by key, without regard to case; nullptr when absent or not a map.
  const Value* Find(std::string_view key) const;

  // Kind name as used in decoding errors ("string", "int", "map", ...).
  static const char* KindName(Kind k);

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Parses YAML text into a key tree (the document's root must be a mapping; an empty document gives an
// empty map). The error text is the parser's message.
Result<Value> ParseYaml(std::string_view text);

class Configuration {
 public:
  // Delimiter ".", name "config", type unset, no search directories, no keys.
  Configuration();

  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }
  const std::vector<std::string>& search_dirs() const { return dirs_; }
  // The file ReadInConfig read; empty when the keys came from text.
  const std::string& file_used() const { return file_used_; }

  void SetConfigName(std::string name) { name_ = std::move(name); }
  void SetConfigType(std::string type) { type_ = std::move(type); }
  // Adds a search directory: an empty entry is skipped; others have a leading "$HOME" and environment
  // references ($VAR, ${VAR}) expanded, are made absolute against the working directory and cleaned;
  // an entry already present is not added again.
  void AddConfigPath(std::string_view dir);

  // Looks for "<name>.<type>" in each search directory in turn and parses the first one found. With no
  // type set, any extension this reader parses is accepted and the type is taken from the file found.
  // Errors: "Config File %q Not Found in %q", "While parsing config: %s", "Unsupported Config Type %q".
  Error ReadInConfig();
  // Parses text of the configured type (YAML when unset) into the key tree, replacing it.
  // Errors: "While parsing config: %s".
  Error ReadConfig(std::string_view text);

  // The value at a dotted path, matched without regard to case; nullptr when absent. A path segment may
  // also name a key that itself contains the delimiter, and a number indexes a list.
  const Value* Get(std::string_view path) const;
  // Whether the path holds a value other than null.
  bool IsSet(std::string_view path) const {
    const Value* v = Get(path);
    return v != nullptr && !v->IsNull();
  }
  // Every leaf key as a full dotted path in lower case, sorted. Lists are leaves.
  std::vector<std::string> AllKeys() const;
  const Value& root() const { return root_; }

  static constexpr std::string_view kDelimiter = ".";

 private:
  std::string name_;
  std::string type_;
  std::vector<std::string> dirs_;
  std::string file_used_;
  Value root_;
};

// Extensions ReadInConfig can parse (all through the YAML reader: JSON text is YAML).
const std::vector<std::string>& SupportedExts();

// ---- decoding a key into typed records ----

// Converters used by record decoders. They follow the weak rules of the configuration: a number written
// as text is taken as the number, booleans become 1/0 as numbers and "1"/"0" as text, numbers become
// text in decimal, the empty text is 0 or false, null leaves the field at its zero value. `path` names
// the field in error texts, e.g. "[0].db".
Error DecodeString(const Value& v, std::string_view path, std::string* out);
Error DecodeInt(const Value& v, std::string_view path, int64_t* out);
Error DecodeBool(const Value& v, std::string_view path, bool* out);

// Decodes the value at `key` into a list of records: a list decodes element by element, a single
// mapping as a list of one, an absent key, null or an empty mapping as an empty list. `decode_one` receives
// each element (a map, or an error is reported) and its path ("[i]"). Errors from all elements are gathered
// into one.
template <class T, class DecodeOne>
Result<std::vector<T>> DecodeList(const Configuration& c, std::string_view key, DecodeOne decode_one);

// Gathers field errors the way every decoder reports them: "N error(s) decoding:\n\n* e1\n* e2".
Error JoinDecodeErrors(std::vector<std::string> errors);

template <class T, class DecodeOne>
Result<std::vector<T>> DecodeList(const Configuration& c, std::string_view key, DecodeOne decode_one) {
  Result<std::vector<T>> out;
  const Value* v = c.Get(key);
  if (v == nullptr || v->IsNull()) return out;
  std::vector<std::string> errors;
  auto one = [&](const Value& item, const std::string& path) {
    T rec{};
    if (item.IsNull()) {
      out.value.push_back(std::move(rec));
      return;
    }
    if (item.kind() != Value::Kind::kMap) {
      errors.push_back("'" + path + "' expected a map, got '" + Value::KindName(item.kind()) + "'");
      return;
    }
    decode_one(item, path, &rec, &errors);
    out.value.push_back(std::move(rec));
  };
  if (v->kind() == Value::Kind::kMap && v->members().empty()) return out;
  if (v->kind() == Value::Kind::kList) {
    for (size_t i = 0; i < v->items().size(); ++i) {
      // Appended in steps: g++ 12's -Wrestrict misfires on "[" + std::to_string(i) + "]" at -O2 and up.
      std::string path = "[";
      path += std::to_string(i);
      path += ']';
      one(v->items()[i], path);
    }
  } else {
    one(*v, "[0]");
  }
  if (!errors.empty()) {
    out.value.clear();
    out.err = JoinDecodeErrors(std::move(errors));
  }
  return out;
}

}  // namespace kiv::config
