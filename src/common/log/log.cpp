// The two encoders (development line, production JSON object), production sampling, call sites, stack
// traces, and the hand-over of each entry to the output queue (or to a test's sink).
#include "common/log/log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <boost/stacktrace/stacktrace.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/base/clock.h"
#include "common/base/env.h"
#include "common/base/mutex.h"
#include "common/base/output_queue.h"
#include "common/base/stdout.h"
#include "common/json/writer.h"

namespace kiv::log {
namespace {

// ---- text forms ----

// Shortest round-trip digits of d in exponent form, split into sign, digits and decimal exponent.
struct ShortestDigits {
  bool neg = false;
  std::string digits;  // no leading or trailing zeros ("0" for zero)
  int exp = 0;         // value = 0.d1d2d3... * 10^(exp + 1), i.e. d1.d2d3 * 10^exp
};

ShortestDigits Shortest(double d) {
  ShortestDigits out;
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view s(buf.data(), ec == std::errc() ? size_t(end - buf.data()) : 0);
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant) {
    if (c != '.') out.digits.push_back(c);
  }
  if (e != std::string_view::npos) {
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), out.exp);
  }
  return out;
}

// A float as a value's default text form: shortest digits, exponent form ("1e+06", "1.5e-05") when the
// decimal exponent is below -4 or at least 6, plain decimal otherwise.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  ShortestDigits sd = Shortest(d);
  std::string out = sd.neg ? "-" : "";
  if (sd.exp < -4 || sd.exp >= 6) {
    out += sd.digits.substr(0, 1);
    if (sd.digits.size() > 1) out += "." + sd.digits.substr(1);
    int x = sd.exp;
    out += x < 0 ? "e-" : "e+";
    if (x < 0) x = -x;
    if (x < 10) out += "0";
    out += std::to_string(x);
    return out;
  }
  if (sd.exp < 0) {
    out += "0." + std::string(size_t(-sd.exp - 1), '0') + sd.digits;
  } else if (size_t(sd.exp) + 1 >= sd.digits.size()) {
    out += sd.digits + std::string(size_t(sd.exp) + 1 - sd.digits.size(), '0');
  } else {
    out += sd.digits.substr(0, size_t(sd.exp) + 1) + "." + sd.digits.substr(size_t(sd.exp) + 1);
  }
  return out;
}

// ---- JSON ----

constexpr char kHex[] = "0123456789abcdef";

// The length of the leading run of p[0, n) that goes over unchanged: printable ASCII other than the quote
// and the backslash. Sixteen bytes at a time where the CPU allows, since entries are mostly such runs.
size_t PlainRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 up compare below 0x20 as well.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(special)) return i + size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  for (; i < n; ++i) {
    auto r = static_cast<unsigned char>(p[i]);
    if (r < 0x20 || r >= 0x7f || r == '"' || r == '\\') break;
  }
  return i;
}

void AppendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Appends s as a JSON string. Quotes, backslashes and control characters are escaped (DEL and the C1
// controls too, which JSON would allow as they are but a terminal may obey) and every byte that is not
// part of well-formed UTF-8 becomes \ufffd; everything else is kept as it is, so log lines stay readable
// (no HTML escaping).
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i + PlainRun(s.data() + i, s.size() - i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendU00(out, c);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = json::Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {  // a C1 control
      AppendU00(out, static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (ec == std::errc()) {
    out.append(buf.data(), end);
  } else {
    out += FloatText(d);
  }
}

// Appends v as JSON; spaced puts one blank after every ":" and "," (the development form's fields).
void AppendJson(std::string& out, const boost::json::value& v, bool spaced) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      json::AppendInt(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      json::AppendUint(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendJsonFloat(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendJsonString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        AppendJson(out, e, spaced);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        AppendJsonString(out, m.key());
        out += spaced ? ": " : ":";
        AppendJson(out, m.value(), spaced);
      }
      out.push_back('}');
      break;
    }
  }
}

// ---- entry elements ----

void AppendTwo(std::string& out, int v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

// Local time to whole seconds with the zone offset, "Z" for a zero offset.
void AppendRfc3339(std::string& out, Clock::time_point t) {
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Whole seconds toward the past, also before 1970.
  if (t.time_since_epoch() < std::chrono::seconds(secs)) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  int year = tm.tm_year + 1900;
  out += fmt::format("{:04d}-", year);
  AppendTwo(out, tm.tm_mon + 1);
  out.push_back('-');
  AppendTwo(out, tm.tm_mday);
  out.push_back('T');
  AppendTwo(out, tm.tm_hour);
  out.push_back(':');
  AppendTwo(out, tm.tm_min);
  out.push_back(':');
  AppendTwo(out, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  AppendTwo(out, int(off / 3600));
  out.push_back(':');
  AppendTwo(out, int(off / 60 % 60));
}

// The same for entries: every entry of one second carries the same text, so each thread keeps the last
// one it made (localtime_r costs more than the rest of an entry's head, and takes a process-wide lock).
// The cache is per logger as well, since a logger made after a change of zone must show the new zone.
void AppendEntryTime(std::string& out, Clock::time_point t, uint64_t logger) {
  struct Cached {
    uint64_t logger = 0;
    Clock::time_point from;  // the start of the second the text covers
    std::string text;
  };
  thread_local Cached cached;
  if (cached.logger != logger || t < cached.from || t >= cached.from + std::chrono::seconds(1)) {
    auto from = std::chrono::floor<std::chrono::seconds>(t);
    cached.text.clear();
    AppendRfc3339(cached.text, from);
    cached.logger = logger;
    cached.from = from;
  }
  out += cached.text;
}

// The source file preceded by its last directory, ":" and the line.
void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out += file;
  out.push_back(':');
  json::AppendUint(out, loc.line());
}

const char* UpperLevel(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  return "LEVEL";
}

const char* LowerLevel(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  return "level";
}

bool IsOperatorChar(char c) { return std::string_view("+-*/%^&|~!=<>,[]").find(c) != std::string_view::npos; }

// The length of the operator token at the start of s, which starts with "operator": "operator()",
// "operator<<", "operator new", "operator bool".
size_t OperatorLength(std::string_view s) {
  size_t j = 8;
  if (s.substr(j).starts_with("()")) return j + 2;
  if (j < s.size() && IsOperatorChar(s[j])) {
    while (j < s.size() && IsOperatorChar(s[j])) ++j;
    return j;
  }
  while (j < s.size() && s[j] != '(' && s[j] != '<') ++j;
  return j;
}

// The position of the last blank in s that separates words: not the one in "(anonymous namespace)", nor
// the one after "operator" ("operator new", "operator bool").
size_t LastWordBreak(std::string_view s) {
  for (size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] != ' ' || s.substr(i).starts_with("namespace)") ||
        s.substr(0, i - 1).ends_with("operator")) {
      continue;
    }
    return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ShortFunctionName(std::string_view name) {
  // A clone suffix (" [clone .actor]" on a coroutine's body) tells the parts of one function apart: it stays.
  std::string_view clone;
  if (size_t at = name.find(" [clone "); at != std::string_view::npos) {
    clone = name.substr(at);
    name = name.substr(0, at);
  }
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < name.size();) {
    std::string_view rest = name.substr(i);
    if (depth == 0 && rest.starts_with("(anonymous namespace)")) {
      out += "(anonymous namespace)";
      i += 21;
      continue;
    }
    if (depth == 0 && rest.starts_with("operator") && (i == 0 || name[i - 1] == ':' || name[i - 1] == ' ')) {
      size_t n = OperatorLength(rest);
      out.append(rest.substr(0, n));
      i += n;
      continue;
    }
    char c = name[i++];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      if (--depth < 0) return std::string(name) + std::string(clone);
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  // Qualifiers after the parameter list, then the return type a template function's name starts with.
  std::string_view v = out;
  for (bool more = true; more;) {
    more = false;
    while (v.ends_with(' ')) v.remove_suffix(1);  // left where template arguments were
    for (std::string_view q : {" const", " volatile", " &&", " &"}) {
      if (v.ends_with(q)) {
        v.remove_suffix(q.size());
        more = true;
      }
    }
  }
  if (size_t brk = LastWordBreak(v); brk != std::string_view::npos) v.remove_prefix(brk + 1);
  if (depth != 0 || v.empty()) return std::string(name) + std::string(clone);
  return std::string(v) + std::string(clone);
}

namespace {

// One frame as "function (module+0xoffset)", "??" where the symbol is not exported. The function is named
// without template arguments, parameters and return type: those made a frame of Asio's several hundred
// bytes, and the offset, which is what addr2line needs, names the frame exactly. Escaped like every
// other text of an entry, though only a strange module path could bring a control character.
std::string FrameText(const void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0) return fmt::format("?? ({})", addr);
  std::string out;
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out = status == 0 && dem != nullptr ? ShortFunctionName(dem) : info.dli_sname;
    std::free(dem);
  } else {
    out = "??";
  }
  std::string_view module = info.dli_fname != nullptr ? info.dli_fname : "?";
  if (size_t slash = module.rfind('/'); slash != std::string_view::npos) module.remove_prefix(slash + 1);
  auto offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  out += fmt::format(" ({}+0x{:x})", module, offset);
  if (!NeedsEscape(out)) return out;
  std::string safe;
  AppendEscaped(safe, out);
  return safe;
}

// Resolved frames by address: the same few call sites log errors over and over, and resolving
// (dladdr, demangling) costs far more than unwinding. Bounded; past the bound frames are resolved anew.
class FrameCache {
 public:
  std::string Text(const void* addr) {
    {
      std::shared_lock lock(mu_);
      if (auto it = texts_.find(addr); it != texts_.end()) return it->second;
    }
    std::string text = FrameText(addr);
    std::unique_lock lock(mu_);
    if (texts_.size() < kMaxFrames) texts_.emplace(addr, text);
    return text;
  }

 private:
  static constexpr size_t kMaxFrames = 8192;
  std::shared_mutex mu_;  // guards texts_
  std::unordered_map<const void*, std::string> texts_;
};

// The trace of the statement that made the entry, one frame per line.
[[gnu::noinline]] std::string StackTrace() {
  // Frames to skip: this function and Logger::WriteAdmitted (everything above it is inlined into the
  // statement that made the entry).
  constexpr size_t kSkip = 2;
  constexpr size_t kMaxDepth = 12;
  static FrameCache cache;
  boost::stacktrace::stacktrace st(kSkip, kMaxDepth);
  std::string out;
  for (const auto& f : st) {
    if (!out.empty()) out.push_back('\n');
    out += cache.Text(f.address());
  }
  return out;
}

// The development form's message, escaped. A final line feed of a message made from a template stays:
// the template's values were escaped before formatting, so that line feed is the template's own (the
// "88888888 ...\n" lines end in one, and have always been followed by an empty line).
void AppendDevMessage(std::string& out, std::string_view msg, bool templated) {
  bool final_line_feed = templated && msg.ends_with('\n');
  if (final_line_feed) msg.remove_suffix(1);
  AppendEscaped(out, msg);
  if (final_line_feed) out.push_back('\n');
}

// ---- sampling ----

// Per level and message: within a window of one second (starting at the first entry after the previous
// window ended) the first kFirst entries pass, then every kThereafter-th. Messages share counters by
// hash, which keeps the table fixed in size and lock-free; a collision only merges two messages' counts.
class Sampler {
 public:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kTickNs = 1'000'000'000;

  bool Pass(Level lvl, std::string_view msg, Clock::time_point now) {
    size_t li = size_t(int(lvl) - int(Level::kDebug));
    if (li >= kLevels) return true;
    Counter& c = counters_[li][Hash(msg) % kCounters];
    uint64_t n = c.Inc(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

 private:
  struct Counter {
    std::atomic<int64_t> reset_at{INT64_MIN};
    std::atomic<uint64_t> count{0};

    uint64_t Inc(int64_t now_ns) {
      int64_t reset = reset_at.load(std::memory_order_acquire);
      if (reset > now_ns) return count.fetch_add(1, std::memory_order_acq_rel) + 1;
      // The window is over: the first task to get here opens the next one.
      if (!reset_at.compare_exchange_strong(reset, now_ns + kTickNs, std::memory_order_acq_rel)) {
        return count.fetch_add(1, std::memory_order_acq_rel) + 1;
      }
      count.store(1, std::memory_order_release);
      return 1;
    }
  };

  // A word at a time (libstdc++'s murmur): a byte-at-a-time hash over a message of a hundred bytes was a
  // few percent of the service's CPU in local mode, where every report makes two entries.
  static size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  static constexpr size_t kLevels = 7;
  static constexpr size_t kCounters = 4096;
  std::array<std::array<Counter, kCounters>, kLevels> counters_;
};

}  // namespace

std::string Value::Text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, double>) {
          return FloatText(x);
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

namespace {

// The part of a body over kBodyLimit bytes that is kept: up to the start of the character the limit falls
// inside (at most three continuation bytes back, so a binary body is cut near the limit too).
std::string_view KeptPart(std::string_view text) {
  size_t cut = kBodyLimit;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return text.substr(0, cut);
}

std::string LengthNote(size_t n) {
  std::string note = "...(";
  json::AppendUint(note, n);
  note += " bytes)";
  return note;
}

}  // namespace

std::string CutBody(std::string_view text) {
  if (text.size() <= kBodyLimit) return std::string(text);
  std::string out(KeptPart(text));
  out += LengthNote(text.size());
  return out;
}

boost::json::value BodyValue(std::string_view text) {
  if (text.size() <= kBodyLimit) return boost::json::string(text);
  boost::json::string out(KeptPart(text));
  out.append(LengthNote(text.size()));
  return out;
}

std::string Sprintf(std::string_view tmpl, fmt::printf_args args) {
  try {
    return fmt::vsprintf(tmpl, args);
  } catch (const std::exception& e) {
    return std::string(tmpl) + "%!(" + e.what() + ")";
  }
}

static uint64_t NextLoggerId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A logger's output and what it says for its output queue: the first logger made on a queue tells of the
// queue's drops and failed writes, in its own form.
struct Logger::Impl : OutputQueue::Listener {
  uint64_t id = NextLoggerId();
  Form form = Form::kDevelopment;
  Options opts;
  Level stack_level;
  std::unique_ptr<Sampler> sampler;  // production form only
  BriefMutex sink_mu;                // one entry at a time into the sink
  OutputQueue* output = nullptr;     // without a sink
  bool attached = false;             // output's listener

  ~Impl() override {
    if (attached) output->Detach(this);
  }

  void Emit(const std::string& entry) {
    if (opts.sink) {
      std::lock_guard lock(sink_mu);
      opts.sink(entry);
      return;
    }
    // A drop is counted by the queue and told by its notices.
    (void)output->Push(entry);
  }

  void ReportError(std::string_view what) {
    std::string line;
    AppendRfc3339(line, Clock::Now());
    line.push_back(' ');
    line += what;
    line.push_back('\n');
    if (opts.error_sink) {
      opts.error_sink(line);
    } else {
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }

  std::string DroppedNotice(uint64_t count, std::chrono::seconds period) override {
    std::vector<Field> fields{{"count", boost::json::value(count)},
                              {"seconds", boost::json::value(int64_t(period.count()))}};
    return Encode(Level::kWarn, "log entries dropped", fields, std::source_location::current(), Clock::Now(),
                  false, {});
  }

  std::string RecoveredNotice(uint64_t total) override {
    std::vector<Field> fields{{"total", boost::json::value(total)}};
    return Encode(Level::kInfo, "log entries no longer dropped", fields, std::source_location::current(),
                  Clock::Now(), false, {});
  }

  void WriteFailed(std::string_view what) override { ReportError(what); }

  // The whole entry, line ending included.
  std::string Encode(Level lvl, std::string_view msg, const std::vector<Field>& fields,
                     const std::source_location& loc, Clock::time_point now, bool templated,
                     const std::string& stack);
};

std::string Logger::Impl::Encode(Level lvl, std::string_view msg, const std::vector<Field>& fields,
                                 const std::source_location& loc, Clock::time_point now, bool templated,
                                 const std::string& stack) {
  std::string out;
  out.reserve(128 + msg.size() + stack.size());
  if (form == Form::kDevelopment) {
    AppendEntryTime(out, now, id);
    out.push_back('\t');
    out += UpperLevel(lvl);
    out.push_back('\t');
    AppendCaller(out, loc);
    out.push_back('\t');
    AppendDevMessage(out, msg, templated);
    if (!fields.empty()) {
      out += "\t{";
      bool first = true;
      for (const Field& f : fields) {
        if (!first) out += ", ";
        first = false;
        AppendJsonString(out, f.key);
        out += ": ";
        AppendJson(out, f.value, true);
      }
      out.push_back('}');
    }
    if (!stack.empty()) {
      out.push_back('\n');
      out += stack;
    }
  } else {
    out += "{\"level\":\"";
    out += LowerLevel(lvl);
    out += "\",\"ts\":\"";
    AppendEntryTime(out, now, id);
    out += "\",\"caller\":";
    std::string caller;
    AppendCaller(caller, loc);
    AppendJsonString(out, caller);
    out += ",\"msg\":";
    AppendJsonString(out, msg);
    for (const Field& f : fields) {
      out.push_back(',');
      AppendJsonString(out, f.key);
      out.push_back(':');
      AppendJson(out, f.value, false);
    }
    if (!stack.empty()) {
      out += ",\"stacktrace\":";
      AppendJsonString(out, stack);
    }
    out.push_back('}');
  }
  out.push_back('\n');
  return out;
}

Logger::Logger(Form form, Options opts)
    : form_(form), min_level_(form == Form::kDevelopment ? Level::kDebug : Level::kInfo) {
  impl_ = std::make_unique<Impl>();
  impl_->form = form;
  impl_->opts = std::move(opts);
  impl_->stack_level = form == Form::kDevelopment ? Level::kWarn : Level::kError;
  if (form == Form::kProduction) impl_->sampler = std::make_unique<Sampler>();
  if (!impl_->opts.sink) {
    impl_->output = impl_->opts.output != nullptr ? impl_->opts.output : &StdoutQueue();
    impl_->attached = impl_->output->Attach(impl_.get());
  }
}

Logger::~Logger() = default;

bool Logger::Admit(Level lvl, std::string_view msg, Clock::time_point* now) {
  if (!Enabled(lvl)) return false;
  *now = Clock::Now();
  return !impl_->sampler || impl_->sampler->Pass(lvl, msg, *now);
}

[[gnu::noinline]] void Logger::WriteAdmitted(Level lvl, std::string_view msg,
                                             const std::vector<Field>& fields,
                                             const std::source_location& loc, Clock::time_point now,
                                             bool templated) {
  std::string stack;
  if (impl_->opts.stacktrace && int(lvl) >= int(impl_->stack_level)) stack = StackTrace();
  impl_->Emit(impl_->Encode(lvl, msg, fields, loc, now, templated, stack));
}

bool FormOfMode(std::string_view mode, Logger::Form* form) {
  if (mode.empty() || mode == "dev" || mode == "test") {
    *form = Logger::Form::kDevelopment;
    return true;
  }
  if (mode == "prod") {
    *form = Logger::Form::kProduction;
    return true;
  }
  return false;
}

bool ValidMode(std::string* mode_out) {
  std::string mode = GetEnv("MODE", "dev");
  if (mode_out != nullptr) *mode_out = mode;
  Logger::Form form;
  return FormOfMode(mode, &form);
}

std::unique_ptr<Logger> NewLogger(Options opts) {
  Logger::Form form;
  if (!FormOfMode(GetEnv("MODE", "dev"), &form)) return nullptr;
  return std::make_unique<Logger>(form, std::move(opts));
}

Logger& Default() {
  static const std::unique_ptr<Logger> logger = [] {
    auto l = NewLogger();
    return l ? std::move(l) : std::make_unique<Logger>(Logger::Form::kDevelopment, Options{});
  }();
  return *logger;
}

}  // namespace kiv::log
