// The key tree, YAML into it, dotted case-insensitive lookup, search directories and the weak field
// conversions record decoders share.
#include "common/config/config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "common/base/env.h"
#include "common/base/strconv.h"

namespace kiv::config {
namespace {

// ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// unchanged, so keys differing in the case of such letters stay distinct.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// ---- YAML scalars ----

// Integers of YAML 1.2's core schema: decimal with an optional sign, 0o octal, 0x hexadecimal. True when s
// is written as one; *overflow then says it does not fit an int64.
bool ParseYamlInt(std::string_view s, int64_t* out, bool* overflow) {
  *overflow = false;
  // A fixed base, not 0, so a leading zero is just a digit: plain 010 is ten here, while DecodeInt
  // reads the quoted text "010" through base 0 as 8.
  int base = 10;
  if (s.starts_with("0o") || s.starts_with("0x")) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
    // ParseInt takes a sign of its own, so without this test "0x-5" would pass as -5.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return false;
  }
  switch (ParseInt(s, base, out)) {
    case IntError::kNone:
      return true;
    case IntError::kRange:
      *overflow = true;
      return true;
    case IntError::kSyntax:
      break;
  }
  return false;
}

bool ParseYamlFloat(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with the sign still on: "-.nan" matches nothing here, has no digits for the scan
  // below, and so ends up as text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [0-9]+(.[0-9]*)? or .[0-9]+, then an optional exponent.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text has to match, so "1.2.3" or "10ms" is no number and stays a string.
  if (i != body.size()) return false;
  double v = 0;
  // Converted without its sign, because from_chars accepts no leading plus; neg puts the sign back
  // at the end.
  std::string text(body);
  if (text[0] == '.') text.insert(text.begin(), '0');
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)p;
  if (ec == std::errc::invalid_argument) return false;
  if (ec == std::errc::result_out_of_range) v = std::numeric_limits<double>::infinity();
  *out = neg ? -v : v;
  return true;
}

// The order of the tests decides the kind. Integers come before floats because ParseYamlFloat
// would also take "12"; whatever matches nothing is a string, so this never fails.
Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  int64_t i = 0;
  bool overflow = false;
  if (ParseYamlInt(s, &i, &overflow)) {
    if (!overflow) return Value::Int(i);
    // An integer past int64 becomes a float when it is decimal: 9223372036854775808 does. One with
    // a 0x or 0o prefix does not fit the float grammar and is kept as text.
    double f = 0;
    if (ParseYamlFloat(s, &f)) return Value::Float(f);
    return Value::String(s);
  }
  double f = 0;
  if (ParseYamlFloat(s, &f)) return Value::Float(f);
  return Value::String(s);
}

// Bounds the recursion of FromYaml, and with it the depth of the trees that Search and CollectKeys
// later descend recursively.
constexpr int kMaxDepth = 256;

Value FromYaml(const YAML::Node& n, int depth) {
  if (depth > kMaxDepth) throw YAML::Exception(n.Mark(), "document nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value::Null();
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string& s = n.Scalar();
      // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?". That is the only trace of
      // the quotes, so this test is what keeps "123" in quotes a string.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::String(s);
      if (tag == "?" || tag.empty()) return ResolvePlain(s);
      if (tag == "tag:yaml.org,2002:null") return Value::Null();
      // An explicit tag checks the plain reading rather than forcing it: !!int on "abc" is an
      // error. A tag not named here has no effect, and the plain reading is returned.
      Value v = ResolvePlain(s);
      if (tag == "tag:yaml.org,2002:int" && v.kind() != Value::Kind::kInt) {
        throw YAML::Exception(n.Mark(), "cannot decode " + s + " as an int");
      }
      if (tag == "tag:yaml.org,2002:float") {
        // A whole number is a valid float, so !!float 3 gives 3.0 instead of an error.
        if (v.kind() == Value::Kind::kInt) return Value::Float(double(v.AsInt()));
        if (v.kind() != Value::Kind::kFloat)
          throw YAML::Exception(n.Mark(), "cannot decode " + s + " as a float");
      }
      if (tag == "tag:yaml.org,2002:bool" && v.kind() != Value::Kind::kBool) {
        throw YAML::Exception(n.Mark(), "cannot decode " + s + " as a bool");
      }
      return v;
    }
    case YAML::NodeType::Sequence: {
      std::vector<Value> items;
      items.reserve(n.size());
      for (const auto& e : n) items.push_back(FromYaml(e, depth + 1));
      return Value::List(std::move(items));
    }
    case YAML::NodeType::Map: {
      std::vector<std::pair<std::string, Value>> members;
      for (const auto& kv : n) {
        // The key's written text is used without resolving it, so a key 1 or true becomes "1" or
        // "true". A list or map used as a key is named by its YAML text.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        members.emplace_back(std::move(key), FromYaml(kv.second, depth + 1));
      }
      return Value::Map(std::move(members));
    }
  }
  return Value::Null();
}

// ---- paths ----

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    // Skips what doubled, leading and trailing slashes produce, and "." segments.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." takes back the segment before it. With none left it is dropped under a root and kept
      // in a relative path: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  // Everything cancelled out, as in "a/..": the result names the current directory instead of
  // being empty.
  if (out.empty()) return ".";
  return out;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// $VAR and ${VAR} replaced by the variable's value (unset gives empty); a "$" not followed by a name is
// kept.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Ordinary characters are copied, and so is a "$" that ends the text.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos || close == i + 2) {
        // Bad syntax: the rest is dropped, as there is no name to look up.
        i = close == std::string_view::npos ? s.size() : close + 1;
        continue;
      }
      // Between braces any text up to the first "}" is the name; the name characters are checked
      // only in the form without braces.
      out += GetEnv(std::string(s.substr(i + 2, close - i - 2)).c_str());
      i = close + 1;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && IsNameChar(s[j])) ++j;
    if (j == i + 1) {
      out.push_back(s[i++]);
      continue;
    }
    // The name is the longest run of name characters, so "$HOME_x" looks up HOME_x; "${HOME}_x"
    // separates the two.
    out += GetEnv(std::string(s.substr(i + 1, j - i - 1)).c_str());
    i = j;
  }
  return out;
}

std::string WorkingDir() {
  std::string buf(4096, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it is doubled and tried again. Any other failure
    // gives the empty text, which AbsPathify passes on and AddConfigPath takes as a reason to skip
    // the directory.
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  // Copied through c_str() to cut the buffer at the terminator getcwd wrote; otherwise the path
  // would carry the padding zeros.
  return std::string(buf.c_str());
}

// A leading "$HOME" and environment references expanded, made absolute, cleaned; empty when the
// working directory cannot be had for a relative path.
std::string AbsPathify(std::string_view in) {
  std::string p(in);
  // "$HOME" is five characters, so substr(5) is either empty or the rest starting with its slash.
  // "$HOMEDIR" does not match and is left to ExpandEnv.
  if (p == "$HOME" || p.starts_with("$HOME/")) p = GetEnv("HOME") + p.substr(5);
  p = ExpandEnv(p);
  // Tested only after expansion, since a variable may supply the leading slash.
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  std::string wd = WorkingDir();
  if (wd.empty()) return "";
  return CleanPath(wd + "/" + p);
}

// True for whatever exists and is not a directory, so a pipe or device counts too. stat follows
// symbolic links, so a link to a file is accepted.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The fewest digits that read back as the same double, never with an exponent: 0.1 gives "0.1" and
// 1e21 gives a 1 with 21 zeros. The buffer holds the longest such text, which has a few hundred
// characters.
std::string ShortestFixed(double d) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

}  // namespace

// ---- Value ----

Value Value::Bool(bool b) {
  // Like the factories below, sets the kind and its one field and leaves the others at their
  // defaults. An accessor for another kind therefore returns 0, false or empty rather than
  // failing, so callers check kind() first.
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}
Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.f_ = f;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}
Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::move(items);
  return v;
}
Value Value::Map(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::kMap;
  for (auto& [key, val] : members) {
    std::string k = ToLower(key);
    // Linear search keeps the members in document order. A repeated key replaces the value but
    // keeps the first place: A: 1, b: 2, a: 3 gives a = 3, then b = 2.
    auto it = std::find_if(v.members_.begin(), v.members_.end(), [&](const auto& m) { return m.first == k; });
    if (it != v.members_.end()) {
      it->second = std::move(val);
    } else {
      v.members_.emplace_back(std::move(k), std::move(val));
    }
  }
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // The result points into this value's members, so it lasts only while the value is neither
  // changed nor destroyed.
  if (kind_ != Kind::kMap) return nullptr;
  for (const auto& [k, v] : members_) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

const char* Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

Result<Value> ParseYaml(std::string_view text) {
  Result<Value> out;
  // The parser and FromYaml both report failure by throwing YAML::Exception. It is turned into err
  // here, so callers test the Result and need not know the YAML library's exceptions.
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // An empty document succeeds with a map, not null, so the root of a configuration is a map in
    // either case.
    if (!doc.IsDefined() || doc.IsNull()) {
      out.value = Value::Map({});
      return out;
    }
    if (!doc.IsMap()) {
      out.err = Error("the document's root is not a mapping of keys");
      return out;
    }
    out.value = FromYaml(doc, 0);
  } catch (const YAML::Exception& e) {
    out.err = Error(e.what());
  }
  return out;
}

// ---- Configuration ----

Configuration::Configuration() : name_("config"), root_(Value::Map({})) {}

const std::vector<std::string>& SupportedExts() {
  // The order is the preference within one directory: ReadInConfig takes config.yaml before
  // config.yml before config.json.
  static const std::vector<std::string> exts = {"yaml", "yml", "json"};
  return exts;
}

void Configuration::AddConfigPath(std::string_view dir) {
  if (dir.empty()) return;
  std::string abs = AbsPathify(dir);
  if (abs.empty()) return;
  // Compared after expansion and cleaning, so "conf" and "./conf/" count as one directory. The
  // first mention fixes its place in the search order.
  if (std::find(dirs_.begin(), dirs_.end(), abs) == dirs_.end()) dirs_.push_back(std::move(abs));
}

Error Configuration::ReadInConfig() {
  std::string found;
  std::string found_type = type_;
  // Directories are the outer loop, extensions the inner one: config.json in the first directory
  // wins over config.yaml in the second. The files are not merged; the search ends at the first
  // hit.
  for (const std::string& dir : dirs_) {
    if (!type_.empty()) {
      std::string p = dir + "/" + name_ + "." + type_;
      if (IsRegularFile(p)) found = p;
    } else {
      for (const std::string& ext : SupportedExts()) {
        std::string p = dir + "/" + name_ + "." + ext;
        if (IsRegularFile(p)) {
          found = p;
          found_type = ext;
          break;
        }
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (i > 0) list.push_back(' ');
      list += dirs_[i];
    }
    list.push_back(']');
    return Error("Config File " + Quote(name_) + " Not Found in " + Quote(list));
  }
  // Checked only once a file is found, so an unsupported type with no matching file is reported as
  // not found. A type taken from SupportedExts passes by construction.
  const auto& exts = SupportedExts();
  if (std::find(exts.begin(), exts.end(), found_type) == exts.end()) {
    return Error("Unsupported Config Type " + Quote(found_type));
  }
  std::ifstream in(found, std::ios::binary);
  if (!in) return Error("open " + found + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read " + found + ": " + std::strerror(errno));
  // Recorded before parsing, so file_used() names the file even when its text is then rejected. A
  // type taken from the file stays set, and a later ReadInConfig looks for that extension only.
  type_ = found_type;
  file_used_ = found;
  return ReadConfig(text.str());
}

Error Configuration::ReadConfig(std::string_view text) {
  Result<Value> parsed = ParseYaml(text);
  if (!parsed.Ok()) {
    // A failed parse leaves an empty tree rather than the previous keys, so old settings cannot be
    // mistaken for those of the rejected text.
    root_ = Value::Map({});
    return Error("While parsing config: " + parsed.err.Text());
  }
  root_ = std::move(parsed.value);
  return {};
}

namespace {

const Value* Search(const Value& node, const std::vector<std::string_view>& path, size_t from) {
  // All segments are used up, so this node is the answer, whatever its kind; a path may end at a
  // map or list.
  if (from == path.size()) return &node;
  if (node.kind() == Value::Kind::kMap) {
    // Longest prefix first, so a key that itself holds the delimiter is found too.
    for (size_t to = path.size(); to > from; --to) {
      std::string key;
      for (size_t k = from; k < to; ++k) {
        if (k > from) key += Configuration::kDelimiter;
        key += path[k];
      }
      if (const Value* child = node.Find(key)) {
        // A prefix that matches but leads nowhere does not end the search; the loop goes on with a
        // shorter one. For a.b.c the keys tried are "a.b.c", "a.b" and "a", so with "a.b": {x: 1}
        // and a: {b: {c: 2}} the result is 2.
        if (const Value* hit = Search(*child, path, to)) return hit;
      }
    }
    return nullptr;
  }
  if (node.kind() == Value::Kind::kList) {
    size_t idx = 0;
    std::string_view seg = path[from];
    // The whole segment has to be an unsigned index within the list: in "servers.0.host" the 0
    // selects the first element, while "-1", "1x" or an index past the end finds nothing.
    auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
    if (ec != std::errc() || p != seg.data() + seg.size() || idx >= node.items().size()) return nullptr;
    return Search(node.items()[idx], path, from + 1);
  }
  return nullptr;
}

// prefix is the path of node, absent for the root: a map under the empty key still names its members
// with the delimiter (".c"), which Get finds, and not as if they stood at the top ("c").
void CollectKeys(const Value& node, const std::optional<std::string>& prefix, std::vector<std::string>* out) {
  for (const auto& [k, v] : node.members()) {
    std::string full = prefix ? *prefix + std::string(Configuration::kDelimiter) + k : k;
    // A map is entered, not listed, so an empty map leaves no key at all. Lists and nulls are
    // listed, which means a key from AllKeys can still fail IsSet.
    if (v.kind() == Value::Kind::kMap) {
      CollectKeys(v, full, out);
    } else {
      out->push_back(std::move(full));
    }
  }
}

}  // namespace

// The pointer leads into root_, so it is invalid once ReadConfig replaces the tree or the
// Configuration is destroyed.
const Value* Configuration::Get(std::string_view path) const {
  if (path.empty()) return nullptr;
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (true) {
    size_t j = path.find(kDelimiter, i);
    if (j == std::string_view::npos) {
      segs.push_back(path.substr(i));
      break;
    }
    // Empty segments are kept: ".c" becomes "" and "c", which reaches a member under the empty
    // key. The segments are views into path and are used only during this call.
    segs.push_back(path.substr(i, j - i));
    i = j + kDelimiter.size();
  }
  return Search(root_, segs, 0);
}

std::vector<std::string> Configuration::AllKeys() const {
  std::vector<std::string> out;
  CollectKeys(root_, std::nullopt, &out);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- decoding ----

namespace {

Error Unconvertible(std::string_view path, const char* want, const Value& v) {
  return Error("'" + std::string(path) + "' expected type '" + want + "', got unconvertible type '" +
               Value::KindName(v.kind()) + "'");
}

}  // namespace

Error DecodeString(const Value& v, std::string_view path, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      // Null succeeds without writing *out, here and in the other two converters, so the field
      // keeps what the caller put there. DecodeList starts each record value-initialized, which
      // makes that the zero value.
      return {};
    case Value::Kind::kString:
      *out = v.AsString();
      return {};
    case Value::Kind::kBool:
      *out = v.AsBool() ? "1" : "0";
      return {};
    case Value::Kind::kInt:
      *out = std::to_string(v.AsInt());
      return {};
    case Value::Kind::kFloat:
      *out = ShortestFixed(v.AsFloat());
      return {};
    default:
      return Unconvertible(path, "string", v);
  }
}

Error DecodeInt(const Value& v, std::string_view path, int64_t* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kInt:
      *out = v.AsInt();
      return {};
    case Value::Kind::kBool:
      *out = v.AsBool() ? 1 : 0;
      return {};
    case Value::Kind::kFloat: {
      double f = v.AsFloat();
      // Converting a double outside the int64 range is undefined, so it is refused first, along
      // with NaN and the infinities. The bounds are 2^63 and -2^63, both exact as doubles: the
      // upper one does not fit an int64 and is excluded, the lower one fits and is allowed.
      if (!std::isfinite(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
        return Error("cannot parse '" + std::string(path) + "' as int: " + ShortestFixed(f) +
                     " is out of range");
      }
      *out = int64_t(f);  // toward zero
      return {};
    }
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      // Handled before ParseInt, which reports empty text as a syntax error.
      if (s.empty()) {
        *out = 0;
        return {};
      }
      // Written as an integer literal, in any base a prefix names.
      if (IntError e = ParseInt(s, 0, out); e != IntError::kNone) {
        return Error("cannot parse '" + std::string(path) + "' as int: " + Quote(s) +
                     (e == IntError::kRange ? " is out of range" : " is not an integer"));
      }
      return {};
    }
    default:
      return Unconvertible(path, "int", v);
  }
}

Error DecodeBool(const Value& v, std::string_view path, bool* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kBool:
      *out = v.AsBool();
      return {};
    case Value::Kind::kInt:
      *out = v.AsInt() != 0;
      return {};
    // Any nonzero number is true, so 0.5 is true, and so is NaN, which compares unequal to 0.
    case Value::Kind::kFloat:
      *out = v.AsFloat() != 0;
      return {};
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      // Text is matched against fixed spellings and not read as a number: the quoted "2" is an
      // error, although the integer 2 is true.
      if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") {
        *out = false;
        return {};
      }
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
        *out = true;
        return {};
      }
      // *out is left unwritten on this path, so the caller has to look at the returned error
      // before using the field.
      return Error("cannot parse '" + std::string(path) + "' as bool: " + Quote(s) + " is not a boolean");
    }
    default:
      return Unconvertible(path, "bool", v);
  }
}

Error JoinDecodeErrors(std::vector<std::string> errors) {
  // Sorted as text, so the message does not depend on the order in which the errors were gathered;
  // an error for "[10]" comes before one for "[2]".
  std::sort(errors.begin(), errors.end());
  std::string text = std::to_string(errors.size()) + " error(s) decoding:\n";
  // Each entry brings its own leading line feed, which together with the one ending the header
  // makes the blank line before the first entry.
  for (const std::string& e : errors) text += "\n* " + e;
  return Error(std::move(text));
}

}  // namespace kiv::config
