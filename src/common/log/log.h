// Structured logger with two forms: a tab-separated development line and a one-line JSON production
// object. Entries name the caller's statement (std::source_location), are level-tested before any
// formatting, and go to standard output whole, through the process's output queue (common/base/stdout.h)
// so that logging never waits on the destination. Whatever text an entry carries, it stays one line: the
// production form escapes as JSON does, the development form escapes control characters the same way
// (common/base/escape.h).
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/escape.h"

namespace kiv {
class OutputQueue;  // common/base/output_queue.h
}

namespace kiv::log {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

// One value of the "values" way of making an entry; text values are joined without blanks.
struct Value {
  std::variant<std::string, int64_t, uint64_t, double, bool> v;
  bool is_text = false;

  Value(std::string_view s) : v(std::string(s)), is_text(true) {}
  Value(const char* s) : v(std::string(s)), is_text(true) {}
  Value(const std::string& s) : v(s), is_text(true) {}
  Value(const Error& e) : v(e.Text()) {}  // an error prints its message but is not text for joining
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v = int64_t(n);
    } else {
      v = uint64_t(n);
    }
  }
  Value(double d) : v(d) {}
  Value(bool b) : v(b) {}
  // Default text form: integers in decimal, floats in their shortest form (exponent form from 1e+06 and
  // below 1e-04), booleans as true/false.
  std::string Text() const;
};

// First argument of every entry: captures the call site of the statement that makes the entry.
template <class T>
struct At {
  T value;
  std::source_location loc;
  template <class U>
  requires std::is_constructible_v<T, const U&> At(const U& u,
                                                   std::source_location l = std::source_location::current())
      : value(u), loc(l) {}
};

// A key/value field; values are JSON (text as string, integers as numbers, errors as their text,
// records and lists in their JSON form via boost::json::value_from / tag_invoke).
struct Field {
  std::string key;
  boost::json::value value;
};

// A field value made only when the entry is written: Lazy{[&] { return ...; }}. For values that cost
// something to build, since most entries of a repeated message are sampled out in production.
template <class F>
struct Lazy {
  F make;
};
template <class F>
Lazy(F) -> Lazy<F>;

// What a node sent (a message body), as a field value: its first kBodyLimit bytes, cut where a UTF-8
// character starts, followed by "...(<full length> bytes)" when it is longer. Keeps the entry for a
// 64 KiB message as small as the one for a normal report.
struct Body {
  std::string_view text;
};
inline constexpr size_t kBodyLimit = 1024;
// The text a Body field holds.
std::string CutBody(std::string_view text);
// The same as a field value, made without an intermediate copy (a body is logged for every message).
boost::json::value BodyValue(std::string_view text);

template <class T>
struct IsLazy : std::false_type {};
template <class F>
struct IsLazy<Lazy<F>> : std::true_type {};

template <class T>
boost::json::value ToFieldValue(const T& v) {
  if constexpr (IsLazy<T>::value) {
    return ToFieldValue(v.make());
  } else if constexpr (std::is_same_v<T, Body>) {
    return BodyValue(v.text);
  } else if constexpr (std::is_same_v<T, Error>) {
    return boost::json::value(v.Text());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return boost::json::value(boost::json::string(std::string_view(v)));
  } else {
    return boost::json::value_from(v);
  }
}

// printf-style arguments: errors print their message.
template <class T>
decltype(auto) PrintfArg(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.Text();
  } else {
    return (v);
  }
}

// Whether a printf argument is text the development form must escape before formatting.
template <class T>
bool PrintfArgNeedsEscape(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return NeedsEscape(v.Text());
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    return v != nullptr && NeedsEscape(std::string_view(v));  // printf prints a null text as "(null)"
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return NeedsEscape(std::string_view(v));
  } else {
    return false;
  }
}

// A printf argument as the development form formats it: text escaped, everything else as it is.
template <class T>
decltype(auto) EscapedPrintfArg(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    std::string out;
    AppendEscaped(out, v.Text());
    return out;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string out;
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return std::string("(null)");
    }
    AppendEscaped(out, std::string_view(v));
    return out;
  } else {
    return (v);
  }
}

// Formats a printf-style template; a template the arguments do not fit gives the template followed by
// the formatting failure, never an exception.
std::string Sprintf(std::string_view tmpl, fmt::printf_args args);

// A demangled function name as a stack frame shows it: qualified, without template arguments, parameter
// list, return type or qualifiers ("void ns::A<int>::f<B>(C) const" gives "ns::A::f").
std::string ShortFunctionName(std::string_view demangled);

struct Options {
  // Where finished entries go; standard output when empty. Called under the logger's lock, once per
  // entry with the whole entry, line ending included, before the logging call returns. Tests capture
  // entries here.
  std::function<void(std::string_view)> sink;
  // Without a sink: the queue entries go to, the process's standard output queue (StdoutQueue) when null.
  // Tests give one in front of a descriptor of their own. It must outlive the logger.
  OutputQueue* output = nullptr;
  // Where the logger's own errors go (a failed write to the output, at most once a second); standard
  // error when empty.
  std::function<void(std::string_view)> error_sink;
  // Attach stack traces at the form's level (Warn in development, Error in production).
  bool stacktrace = true;
};

class Logger {
 public:
  enum class Form { kDevelopment, kProduction };

  Logger(Form form, Options opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Form form() const { return form_; }
  bool Enabled(Level lvl) const { return int(lvl) >= int(min_level_); }

  // 1. From values.
  template <class... Vs>
  [[gnu::always_inline]] void Info(At<Value> first, const Vs&... rest) {
    Values(Level::kInfo, first, rest...);
  }
  template <class... Vs>
  [[gnu::always_inline]] void Error(At<Value> first, const Vs&... rest) {
    Values(Level::kError, first, rest...);
  }
  template <class... Vs>
  [[gnu::always_inline]] void Warn(At<Value> first, const Vs&... rest) {
    Values(Level::kWarn, first, rest...);
  }
  template <class... Vs>
  [[gnu::always_inline]] void Debug(At<Value> first, const Vs&... rest) {
    Values(Level::kDebug, first, rest...);
  }

  // 2. From a printf-style template.
  template <class... As>
  [[gnu::always_inline]] void Infof(At<std::string_view> fmt, const As&... args) {
    Printf(Level::kInfo, fmt, args...);
  }
  template <class... As>
  [[gnu::always_inline]] void Errorf(At<std::string_view> fmt, const As&... args) {
    Printf(Level::kError, fmt, args...);
  }
  template <class... As>
  [[gnu::always_inline]] void Warnf(At<std::string_view> fmt, const As&... args) {
    Printf(Level::kWarn, fmt, args...);
  }
  template <class... As>
  [[gnu::always_inline]] void Debugf(At<std::string_view> fmt, const As&... args) {
    Printf(Level::kDebug, fmt, args...);
  }

  // 3. From a message and alternating keys and values.
  template <class... KVs>
  [[gnu::always_inline]] void Infow(At<std::string_view> msg, const KVs&... kvs) {
    Fields(Level::kInfo, msg, kvs...);
  }
  template <class... KVs>
  [[gnu::always_inline]] void Errorw(At<std::string_view> msg, const KVs&... kvs) {
    Fields(Level::kError, msg, kvs...);
  }
  template <class... KVs>
  [[gnu::always_inline]] void Warnw(At<std::string_view> msg, const KVs&... kvs) {
    Fields(Level::kWarn, msg, kvs...);
  }
  template <class... KVs>
  [[gnu::always_inline]] void Debugw(At<std::string_view> msg, const KVs&... kvs) {
    Fields(Level::kDebug, msg, kvs...);
  }

  // The entry point every way ends in: message made, fields made. Applies sampling, attaches the stack
  // trace, encodes and writes.
  [[gnu::always_inline]] void Write(Level lvl, std::string_view msg, const std::vector<Field>& fields,
                                    const std::source_location& loc) {
    Clock::time_point now;
    if (Admit(lvl, msg, &now)) WriteAdmitted(lvl, msg, fields, loc, now);
  }

  // Write in two steps, so that fields are only built for an entry that will be written: Admit applies
  // the level and sampling (once per entry: it counts towards the sampling window) and gives the entry's
  // time; WriteAdmitted does the rest.
  bool Admit(Level lvl, std::string_view msg, Clock::time_point* now);
  // templated: msg was made from a printf-style template whose values are already escaped; the
  // development form then keeps a final line feed the template writes.
  void WriteAdmitted(Level lvl, std::string_view msg, const std::vector<Field>& fields,
                     const std::source_location& loc, Clock::time_point now, bool templated = false);

 private:
  template <class... Vs>
  [[gnu::always_inline]] void Values(Level lvl, const At<Value>& first, const Vs&... rest) {
    if (!Enabled(lvl)) return;
    std::string msg = first.value.Text();
    if constexpr (sizeof...(Vs) > 0) {
      bool prev_text = first.value.is_text;
      auto add = [&](const Value& v) {
        if (!prev_text && !v.is_text) msg.push_back(' ');
        msg += v.Text();
        prev_text = v.is_text;
      };
      (add(Value(rest)), ...);
    }
    Write(lvl, msg, {}, first.loc);
  }
  // The development form escapes text values before formatting: a line feed the template ends with is the
  // line's own, one a value brings is not. Clean values, the usual case, are formatted as they are; the
  // formatted message is escaped once more but for that final line feed (WriteAdmitted), which catches
  // what escaping values cannot see, such as a %c of a control character.
  template <class... As>
  [[gnu::always_inline]] void Printf(Level lvl, const At<std::string_view>& f, const As&... args) {
    if (!Enabled(lvl)) return;
    Clock::time_point now;
    std::string msg;
    if (form_ == Form::kDevelopment && (PrintfArgNeedsEscape(args) || ...)) {
      msg = Sprintf(f.value, fmt::make_printf_args(EscapedPrintfArg(PrintfArg(args))...));
    } else {
      msg = Sprintf(f.value, fmt::make_printf_args(PrintfArg(args)...));
    }
    if (Admit(lvl, msg, &now)) WriteAdmitted(lvl, msg, {}, f.loc, now, true);
  }
  template <class... KVs>
  [[gnu::always_inline]] void Fields(Level lvl, const At<std::string_view>& msg, const KVs&... kvs) {
    static_assert(sizeof...(KVs) % 2 == 0, "keys and values alternate");
    Clock::time_point now;
    if (!Admit(lvl, msg.value, &now)) return;
    std::vector<Field> fields;
    fields.reserve(sizeof...(KVs) / 2);
    AddFields(fields, kvs...);
    WriteAdmitted(lvl, msg.value, fields, msg.loc, now);
  }
  static void AddFields(std::vector<Field>&) {}
  template <class K, class V, class... Rest>
  static void AddFields(std::vector<Field>& out, const K& k, const V& v, const Rest&... rest) {
    out.push_back(Field{std::string(std::string_view(k)), ToFieldValue(v)});
    AddFields(out, rest...);
  }

  struct Impl;
  Form form_;
  Level min_level_;
  std::unique_ptr<Impl> impl_;
};

// The logger form a MODE value selects: empty, "dev" and "test" development, "prod" production. False for
// any other value.
bool FormOfMode(std::string_view mode, Logger::Form* form);

// Whether MODE (the environment variable; empty counts as unset, i.e. "dev") names a logger form. The
// mode read is stored in *mode_out when given, so start-up can name it in its refusal.
bool ValidMode(std::string* mode_out = nullptr);

// The accepted MODE values, for start-up's one-line refusal.
inline constexpr std::string_view kAcceptedModes = "dev, test, prod";

// Builds a logger of the form MODE chooses: "dev"/"test" (or unset) development, "prod" production.
// Any other MODE gives no logger.
std::unique_ptr<Logger> NewLogger(Options opts = {});

// The library logger, built on first use from MODE. Start-up checks MODE with ValidMode first; should it
// still be invalid, this falls back to the development form rather than hand out no logger.
Logger& Default();

}  // namespace kiv::log
