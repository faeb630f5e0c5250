// The binder behind every JSON decoder: a Boost.JSON SAX handler that walks the field tables while the
// parser walks the text, so a record is decoded in one pass with no document tree.
#include "common/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "common/json/writer.h"

namespace kiv::json {
namespace {

// Deeper texts are refused as a whole; no record of ours nests more than two levels.
constexpr size_t kMaxDepth = 10000;

// Setting bit 0x20 folds A-Z onto a-z, but it also folds some non-letters onto each other: '['
// (0x5B) becomes '{' (0x7B). So bytes that differ count as equal only if the folded value lies in
// a..z. Bytes from 0x80 up must be identical.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20)) return false;
    unsigned char l = x | 0x20;
    if (l < 'a' || l > 'z') return false;
  }
  return true;
}

// Two passes, so that an exact name later in the table beats a case-insensitive match earlier in
// it. With fields "ID" and "id", the key "id" takes the second and "Id" the first. Returns null
// when no name fits, which on_key turns into kIgnored.
const Field* MatchField(const Record& rec, std::string_view key) {
  for (const Field& f : rec.fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : rec.fields) {
    if (EqualFoldAscii(f.name, key)) return &f;
  }
  return nullptr;
}

// Lets BindString keep the parser's own view for valid text and copy only when something must be
// replaced. ASCII bytes are stepped over directly; a length of 0 from Utf8SequenceLength marks a
// bad sequence and also keeps the loop from standing still.
bool IsWellFormed(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A field that takes any value and drops it: the target of members no table names.
constexpr Field kIgnored = AnyField("");

enum class RootKind : uint8_t { kRecord, kRecordList, kStringList };

// Keeps one Frame per open container that is being bound, while containers being dropped are only
// counted in skip_. Each value first asks NextSlot where it belongs, is bound or reported there,
// and then closes its slot through EndValue or the completed_ count. Handlers other than the part
// collectors do nothing while skip_ is above zero.
class Binder {
 public:
  // The parser reads these limits from its handler type; the largest size_t in each switches the
  // limit off, leaving the nesting depth set in Run as the bound.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Binder(RootKind kind, const Record* rec, void* target, ListOps ops)
      : root_kind_(kind), root_rec_(rec), root_(target), ops_(ops) {}

  Status& status() { return status_; }
  size_t completed() const { return completed_; }

  // Every handler returns true, also after a binding error: errors are gathered in status_ and
  // parsing goes on, so the remaining fields still bind and a later syntax error is still found.
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    if (skip_ > 0) return ++skip_, true;
    Slot s = NextSlot();
    switch (s.what) {
      case Slot::kRootRecord:
        Push(Frame{Frame::kRecord, root_rec_, root_});
        return true;
      case Slot::kField:
        if (s.field->kind == Kind::kRecord) {
          // The nested record is bound in place inside its parent. A member that occurs twice
          // therefore binds its second object over what the first one left.
          Push(Frame{Frame::kRecord, s.field->record, s.field->nested(s.obj)});
          return true;
        }
        if (s.field->kind != Kind::kAny) FieldError("object", s.field);
        break;
      case Slot::kElement:
        // The pointer from AppendElement may go stale once the list grows, but the next append
        // comes only after this frame is popped, so it holds for as long as it is used.
        Push(Frame{Frame::kRecord, root_rec_, AppendElement(), /*element=*/true});
        return true;
      case Slot::kStringElement:
        static_cast<std::vector<std::string>*>(root_)->emplace_back();
        ElementError("object", "string");
        break;
      default:
        RootError("object");
        break;
    }
    // Reached for every object that is not bound, whether mismatched or ignored. skip_ goes from 0
    // to 1 here, nested containers raise it further, and the matching end brings it back to 0.
    ++skip_;
    return true;
  }

  bool on_object_end(std::size_t, boost::json::error_code&) {
    if (skip_ > 0) {
      if (--skip_ == 0) ValueSkipped();
      return true;
    }
    // Read before Pop, since Top then refers to the parent, or to nothing when the root record
    // closes.
    bool element = Top().element;
    Pop();
    // An element's parent is the list, which has no pending field, so only the count moves. Any
    // other record was the value of a member, and EndValue clears that member in the parent.
    if (element)
      ++completed_;
    else
      EndValue();
    return true;
  }

  bool on_array_begin(boost::json::error_code&) {
    if (skip_ > 0) return ++skip_, true;
    Slot s = NextSlot();
    switch (s.what) {
      case Slot::kRootList:
        Push(Frame{Frame::kList, root_rec_, root_});
        return true;
      case Slot::kField:
        if (s.field->kind != Kind::kAny) FieldError("array", s.field);
        break;
      case Slot::kElement:
        // The zero element is added even though the array is dropped, so list positions keep
        // matching positions in the text. completed_ is not raised here but in ValueSkipped, once
        // the array has been read to its end.
        AppendElement();
        MarkBadElement();
        ElementError("array", root_rec_->name);
        break;
      case Slot::kStringElement:
        static_cast<std::vector<std::string>*>(root_)->emplace_back();
        ElementError("array", "string");
        break;
      default:
        RootError("array");
        break;
    }
    ++skip_;
    return true;
  }

  bool on_array_end(std::size_t, boost::json::error_code&) {
    if (skip_ > 0) {
      if (--skip_ == 0) ValueSkipped();
      return true;
    }
    // Only the root list pushes a frame for an array, so outside a skipped value this closes the
    // root and no parent slot is left to end.
    Pop();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // Text inside a dropped value is never collected, so buf_ is still empty when the skip ends
    // and the final-part handlers may return early without clearing it.
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skip_ > 0) return true;
    std::string_view key(s.data(), s.size());
    // A key that came in one piece is matched straight from the parser's view; only a split one is
    // joined in buf_. The view is needed just for this call, as the frame keeps a pointer to the
    // table entry and not the text.
    if (!buf_.empty()) {
      buf_.append(s.data(), s.size());
      key = buf_;
    }
    Frame& f = Top();
    const Field* match = MatchField(*f.rec, key);
    // Falling back to kIgnored keeps the field non-null between a key and its value, which the
    // handlers and FieldError rely on when they dereference it.
    f.field = match != nullptr ? match : &kIgnored;
    buf_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skip_ > 0) return true;
    std::string_view v(s.data(), s.size());
    if (!buf_.empty()) {
      buf_.append(s.data(), s.size());
      v = buf_;
    }
    BindString(v);
    buf_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (skip_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(int64_t i, boost::json::string_view s, boost::json::error_code&) {
    if (skip_ > 0) return true;
    BindNumber(true, i, s);
    return true;
  }

  // For 9223372036854775808 (2^63) the first argument is false, so BindNumber never looks at the
  // converted value and an integer field reports the literal instead.
  bool on_uint64(uint64_t u, boost::json::string_view s, boost::json::error_code&) {
    if (skip_ > 0) return true;
    // Above every field's range: no field is wider than int64.
    BindNumber(u <= uint64_t(std::numeric_limits<int64_t>::max()), int64_t(u), s);
    return true;
  }

  // Passing false makes an integer field refuse any number the parser delivers as a double, even
  // one with a whole value such as 1.0. The 0 is a filler that is not read.
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) {
    if (skip_ > 0) return true;
    BindNumber(false, 0, s);
    return true;
  }

  // No field kind holds a bool, so it is a mismatch everywhere except in a kAny field.
  bool on_bool(bool, boost::json::error_code&) {
    if (skip_ > 0) return true;
    BindMismatch("bool");
    return true;
  }

  bool on_null(boost::json::error_code&) {
    if (skip_ > 0) return true;
    // null reports no error. A field or root is left untouched, while a list gains a zero element
    // or an empty string to hold the position; in a record list that element is also marked bad.
    Slot s = NextSlot();
    if (s.what == Slot::kElement) {
      AppendElement();
      MarkBadElement();
      ++completed_;
    } else if (s.what == Slot::kStringElement) {
      static_cast<std::vector<std::string>*>(root_)->emplace_back();
      ++completed_;
    }
    EndValue();
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // One open container that is being bound. For a list, obj is the list and rec describes its
  // elements; for a record, obj is the record itself.
  struct Frame {
    enum Type : uint8_t { kRecord, kList } type;
    const Record* rec;
    void* obj;
    bool element = false;          // a record that is an element of the root list
    const Field* field = nullptr;  // kRecord: the field whose value comes next
  };

  // Where the value about to be read goes.
  struct Slot {
    enum What : uint8_t { kRootRecord, kRootList, kField, kElement, kStringElement } what;
    const Field* field = nullptr;
    void* obj = nullptr;
  };

  // Only looks, without changing state, so it must be called before the value's own Push:
  // afterwards Top would be the new container and not its parent. The field of a kField slot is
  // set because on_key runs before each member's value.
  Slot NextSlot() {
    if (depth_ == 0) {
      if (root_kind_ == RootKind::kRecord) return Slot{Slot::kRootRecord};
      return Slot{Slot::kRootList};
    }
    Frame& f = Top();
    if (f.type == Frame::kRecord) return Slot{Slot::kField, f.field, f.obj};
    return Slot{root_kind_ == RootKind::kStringList ? Slot::kStringElement : Slot::kElement};
  }

  // The first kInline frames live in the object and deeper ones in deep_, so shallow records need
  // no allocation. With kInline at 4, depth_ 4 is inline_[3] and depth_ 5 is deep_[0]. Requires
  // depth_ > 0. A reference into deep_ does not survive a Push.
  Frame& Top() { return depth_ <= kInline ? inline_[depth_ - 1] : deep_[depth_ - 1 - kInline]; }
  void Push(const Frame& f) {
    if (depth_ < kInline)
      inline_[depth_] = f;
    else
      deep_.push_back(f);
    ++depth_;
  }
  void Pop() {
    // Tested before the decrement: at depth_ 5 the top is in deep_, at 4 it is inline and is
    // simply left to be overwritten.
    if (depth_ > kInline) deep_.pop_back();
    --depth_;
  }
  Frame& At(size_t i) { return i < kInline ? inline_[i] : deep_[i - kInline]; }

  // A value was consumed in the current slot: the next member needs its own key.
  void EndValue() {
    if (depth_ > 0 && Top().type == Frame::kRecord) Top().field = nullptr;
  }
  // Runs when skip_ returns to 0, with the container that held the dropped value on top. Counting
  // the element here rather than at its start keeps one that is cut off by a syntax error out of
  // completed_.
  void ValueSkipped() {
    if (depth_ > 0 && Top().type == Frame::kList) ++completed_;  // an element that was not an object
    EndValue();
  }

  void BindString(std::string_view v) {
    Slot s = NextSlot();
    // Declared outside the branch because v may point into it until the value has been stored.
    std::string clean;
    if (!IsWellFormed(v)) {
      clean = SanitizeUtf8(v);
      v = clean;
    }
    switch (s.what) {
      case Slot::kField:
        if (s.field->kind == Kind::kString)
          s.field->set_string(s.obj, v);
        else if (s.field->kind != Kind::kAny)
          FieldError("string", s.field);
        break;
      case Slot::kStringElement:
        static_cast<std::vector<std::string>*>(root_)->emplace_back(v);
        ++completed_;
        break;
      case Slot::kElement:
        AppendElement();
        MarkBadElement();
        ++completed_;
        ElementError("string", root_rec_->name);
        break;
      default:
        RootError("string");
        break;
    }
    EndValue();
  }

  // v is meaningful only if is_int is true. The literal, joined from its parts if need be, serves
  // the error text alone: 200 for an int8 field fails v <= 127 and is reported as "number 200",
  // with the field left as it was.
  void BindNumber(bool is_int, int64_t v, boost::json::string_view s) {
    Slot slot = NextSlot();
    std::string_view literal(s.data(), s.size());
    if (!buf_.empty()) {
      buf_.append(s.data(), s.size());
      literal = buf_;
    }
    switch (slot.what) {
      case Slot::kField: {
        const Field* f = slot.field;
        if (f->kind == Kind::kInt) {
          if (is_int && v >= f->min && v <= f->max) {
            f->set_int(slot.obj, v);
          } else {
            FieldError(fmt::format("number {}", literal), f);
          }
        } else if (f->kind != Kind::kAny) {
          FieldError("number", f);
        }
        break;
      }
      case Slot::kStringElement:
        static_cast<std::vector<std::string>*>(root_)->emplace_back();
        ++completed_;
        ElementError("number", "string");
        break;
      case Slot::kElement:
        AppendElement();
        MarkBadElement();
        ++completed_;
        ElementError("number", root_rec_->name);
        break;
      default:
        RootError("number");
        break;
    }
    // Must follow the switch, since literal may be a view of buf_. Left uncleared, the digits
    // would be prefixed to the next key or string.
    buf_.clear();
    EndValue();
  }

  void BindMismatch(std::string_view what) {
    Slot s = NextSlot();
    switch (s.what) {
      case Slot::kField:
        if (s.field->kind != Kind::kAny) FieldError(what, s.field);
        break;
      case Slot::kStringElement:
        static_cast<std::vector<std::string>*>(root_)->emplace_back();
        ++completed_;
        ElementError(what, "string");
        break;
      case Slot::kElement:
        AppendElement();
        MarkBadElement();
        ++completed_;
        ElementError(what, root_rec_->name);
        break;
      default:
        RootError(what);
        break;
    }
    EndValue();
  }

  // elements_ counts from the start of this decode, so the positions MarkBadElement derives from
  // it match the list only if the list was empty at the start. String lists add their elements
  // directly and do not pass through here.
  void* AppendElement() {
    ++elements_;
    return ops_.append(root_);
  }
  void MarkBadElement() {
    auto& bad = status_.bad_elements;
    // The current element is at elements_ - 1. Since that number never falls, comparing with the
    // last entry is enough to keep the positions ascending and to list an element with two bad
    // fields once.
    if (elements_ > 0 && (bad.empty() || bad.back() != elements_ - 1)) bad.push_back(elements_ - 1);
  }

  void RootError(std::string_view what) {
    std::string type = root_kind_ == RootKind::kRecord       ? std::string(root_rec_->name)
                       : root_kind_ == RootKind::kRecordList ? "[]" + std::string(root_rec_->name)
                                                             : std::string("[]string");
    Report(fmt::format("json: cannot unmarshal {} into value of type {}", what, type), true);
  }

  void ElementError(std::string_view what, std::string_view type) {
    Report(fmt::format("json: cannot unmarshal {} into value of type {}", what, type), true);
  }

  // The path names the record the innermost list element or the root is, then the fields down to f.
  void FieldError(std::string_view what, const Field* f) {
    // Comes before the early returns: only the first error text is kept, but every bad element has
    // to be listed.
    if (At(0).type == Frame::kList) MarkBadElement();
    if (!status_.err.Ok() && !status_.outer_err.Ok()) return;
    // depth_ 1 means a field of the root record itself. An error there about a field that is not a
    // nested record may still fill outer_err after an inner error has taken err; the next check
    // returns before building a path nobody would store.
    bool outer = depth_ == 1 && f->kind != Kind::kRecord;
    if (!status_.err.Ok() && !outer) return;
    // A list frame has neither a record of its own nor a field, so the path starts at frame 1
    // there. With a root record "Node", its member "Geo" and a bad "Lat" inside it, the result is
    // "Node.Geo.Lat".
    std::string path(At(0).type == Frame::kList ? At(1).rec->name : At(0).rec->name);
    for (size_t i = At(0).type == Frame::kList ? 1 : 0; i < depth_; ++i) {
      path += '.';
      path += At(i).field->name;
    }
    Report(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, f->type), outer);
  }

  void Report(std::string text, bool outer) {
    // Each error is written once, so the first one stays. The copy into err has to come before the
    // move into outer_err.
    if (status_.err.Ok()) status_.err = Error(text);
    if (outer && status_.outer_err.Ok()) status_.outer_err = Error(std::move(text));
  }

  static constexpr size_t kInline = 4;

  RootKind root_kind_;
  const json::Record* root_rec_;
  void* root_;
  ListOps ops_;
  Status status_;
  Frame inline_[kInline]{};
  std::vector<Frame> deep_;
  // Counts bound containers only; those inside a dropped value are counted by skip_.
  size_t depth_ = 0;
  int64_t skip_ = 0;      // depth inside a value that is being dropped
  size_t completed_ = 0;  // list elements fully read
  size_t elements_ = 0;   // list elements begun
  std::string buf_;       // a key, string or number that arrived in parts
};

Status Run(std::string_view text, RootKind kind, const Record* rec, void* target, ListOps ops) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // bad bytes become U+FFFD instead of failing the whole text
  boost::json::basic_parser<Binder> p(opt, kind, rec, target, ops);
  boost::json::error_code ec;
  // false says that no more input follows, so a text that stops early ends in the incomplete
  // error. n is the number of bytes consumed: "{}x" parses without an error but stops at 2 of 3.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // Field errors are taken first, so that a syntax error found below replaces them in both err and
  // outer_err.
  Status st = std::move(p.handler().status());
  if (!ec && n != text.size()) {
    st.err = st.outer_err =
        Error(fmt::format("json: invalid character after top-level value at offset {}", n));
    st.syntax_ok = false;
  } else if (ec) {
    st.err = st.outer_err =
        Error(ec == boost::json::error::incomplete ? std::string("json: unexpected end of JSON input")
                                                   : "json: invalid JSON: " + ec.message());
    st.syntax_ok = false;
  }
  // Drops the element that was open at the fault: for "[{},{" two elements were appended but one
  // completed, so the list is cut to 1. A record target keeps whatever was bound.
  if (!st.syntax_ok && kind != RootKind::kRecord) ops.truncate(target, p.handler().completed());
  return st;
}

}  // namespace

Status DecodeRecord(std::string_view text, const Record& rec, void* obj) {
  // The empty ListOps is never called: a record root yields no list elements, and Run truncates
  // only lists.
  return Run(text, RootKind::kRecord, &rec, obj, ListOps{});
}

Status DecodeRecordList(std::string_view text, const Record& elem, void* list, ListOps ops) {
  return Run(text, RootKind::kRecordList, &elem, list, ops);
}

Status DecodeStringList(std::string_view text, std::vector<std::string>& out) {
  static constexpr json::Record kNoRecord{"string", {}};
  // append stays null because Binder adds strings to the vector itself; only truncate is used,
  // after a syntax error.
  ListOps ops{
      nullptr,
      [](void* l, size_t n) { static_cast<std::vector<std::string>*>(l)->resize(n); },
  };
  return Run(text, RootKind::kStringList, &kNoRecord, &out, ops);
}

}  // namespace kiv::json
