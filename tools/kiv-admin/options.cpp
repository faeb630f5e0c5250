/*
 * Turns the argument vector into either a complete Options or a one-line error. ParseArgs first
 * walks all arguments, storing options and collecting the other words, so options may stand before
 * or after the command. It then looks up the first word in a command table, checks the number of
 * words, and checks that the token options fit the command. Options are handed over only at the
 * very end, so a caller never sees a half-filled set.
 */
#include "options.h"

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::admin {
namespace {

// Accepts text only if it is a number from start to end: "12x" stops at the x and is refused, as
// are empty text, a leading blank or plus sign, and values that overflow. out is written only on
// success.
bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

// host:port with a port in 1..65535; the host part may itself hold colons (an IPv6 address).
bool ValidHostPort(std::string_view hp) {
  // Splitting at the last colon leaves the others to the host: "::1:6379" gives host "::1" and
  // port 6379. A colon at position 0 means an empty host and is refused.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  int64_t port = 0;
  return ParseNumber(hp.substr(colon + 1), 1, 65535, port);
}

}  // namespace

std::optional<std::chrono::seconds> ParseTtl(std::string_view text) {
  static constexpr std::pair<char, int64_t> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  int64_t unit = 1;  // a bare number counts seconds
  for (const auto& [suffix, seconds] : kUnits) {
    // back() on an empty view is undefined, hence the first test. At most one suffix is removed,
    // so "1hm" becomes "1h" and then fails as a number.
    if (!text.empty() && text.back() == suffix) {
      unit = seconds;
      text.remove_suffix(1);
      break;
    }
  }
  constexpr int64_t kMost = 3650LL * 86400;
  int64_t n = 0;
  // Dividing the limit by the unit bounds n before the multiplication, so the product can neither
  // overflow nor pass ten years. "90m" gives 90 * 60 = 5400 seconds; "3650d" is accepted and
  // "3651d" is not.
  if (!ParseNumber(text, 1, kMost / unit, n)) return std::nullopt;
  return std::chrono::seconds(n * unit);
}

// The defaults quoted in this text, such as 10 for --top and 5 for --timeout, are set in Options
// and must be changed together with it.
std::string Usage() {
  return R"(usage: kiv-admin [options] COMMAND
Reads the election's state in Redis, as kiv-master keeps it.

Commands:
  groups        every group: masters / quota and the size of its rank set
  group GROUP   masters of GROUP (e.g. g7:p2; a bare Gid shows both partitions) with their records,
                and the best-ranked candidates
  node ADDR     the record of connection address ADDR (e.g. 10.1.2.3:57), its rank and its role
  watch         print each announcement on the channel "kiv-master" until SIGINT or SIGTERM
  check         master entries without records, groups over quota, ranked nodes without records
  token --gid G --id I --ttl 30d
                a node token for Gid G and Id I, valid for the given time (s, m, h or d), signed with
                the current secret of --secret-file FILE, else of $KIV_TOKEN_SECRET_FILE; Redis is
                not read

Options:
  --json            one JSON document on standard output (watch: one JSON object per line)
  --redis HOST:PORT Redis to read; the password, if any, comes from KIV_REDIS_PASSWORD.
                    Without it: the entry "cluster1" of server-<MODE>.yaml (MODE, default dev),
                    looked for in the working directory and APP_HOME, password and db included
  --quota N         masters per group to compare with; default: local.huiyuanNum of server-dev.yaml
                    in the working directory, as the service reads it, else 30
  --top N           candidates shown by `group` (default 10)
  --timeout SECONDS limit on connecting and on each command (default 5)
  --help            this text

Exit status: 0 done; 1 check found something, or group/node names nothing that exists;
2 usage error, configuration error, or Redis unreachable or not answering.
)";
}

ParseOutcome ParseArgs(int argc, const char* const* argv) {
  ParseOutcome out;
  Options o;
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advancing i makes the loop skip the value on its next step. The next word is taken whatever
    // it looks like, so "--redis --json" reads "--json" as the address, which then fails its
    // check.
    auto value = [&](std::string_view& v) {
      if (i + 1 >= argc) {
        out.error = std::string(a) + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string_view v;
    // Answered on sight, without looking at later arguments; a mistake earlier on the line is
    // reported first.
    if (a == "--help" || a == "-h") {
      out.help = true;
      return out;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--redis") {
      if (!value(v)) return out;
      if (!ValidHostPort(v)) {
        out.error = "--redis wants HOST:PORT, not \"" + std::string(v) + "\"";
        return out;
      }
      o.redis = v;
    } else if (a == "--password" || a.starts_with("--password=")) {
      // A password on the command line shows in ps and in shell history.
      out.error = "no --password: the password comes from the configuration file or KIV_REDIS_PASSWORD";
      // The message is fixed text and doesn't repeat the argument, which may contain the password.
      return out;
    } else if (a == "--gid" || a == "--id" || a == "--secret-file") {
      if (!value(v)) return out;
      // An empty value has to be refused here, because the checks after the loop take an empty
      // string to mean that the option wasn't given.
      if (v.empty()) {
        out.error = std::string(a) + " needs a value";
        return out;
      }
      (a == "--gid" ? o.gid : a == "--id" ? o.id : o.secret_file) = v;
    } else if (a == "--ttl") {
      if (!value(v)) return out;
      std::optional<std::chrono::seconds> ttl = ParseTtl(v);
      if (!ttl) {
        out.error = "--ttl wants a time such as 3600, 90m, 12h or 30d, up to ten years, not \"" +
                    std::string(v) + "\"";
        return out;
      }
      // ParseTtl returns at least one second, which leaves 0 free to mean that --ttl wasn't given.
      o.ttl = *ttl;
    } else if (a == "--quota" || a == "--top" || a == "--timeout") {
      if (!value(v)) return out;
      int64_t n = 0;
      int64_t max = a == "--timeout" ? 3600 : 1000000;
      if (!ParseNumber(v, 1, max, n)) {
        out.error = std::string(a) + " wants a whole number from 1 to " + std::to_string(max) + ", not \"" +
                    std::string(v) + "\"";
        return out;
      }
      if (a == "--quota") o.quota = n;
      if (a == "--top") o.top = n;
      if (a == "--timeout") o.timeout = std::chrono::seconds(n);
    } else if (a.starts_with("-") && a.size() > 1) {
      // Values must be separate words, so a joined form such as "--top=5" also ends here.
      out.error = "unknown option \"" + std::string(a) + "\" (see --help)";
      return out;
    } else {
      // A lone "-" counts as a word too, not as an option.
      words.push_back(a);
    }
  }
  if (words.empty()) {
    out.error = "no command given (see --help)";
    return out;
  }
  struct Known {
    std::string_view name;
    Command command;
    bool takes_argument;
  };
  // token takes no argument word because its input comes from options, which are checked further
  // down.
  static constexpr Known kKnown[] = {{"groups", Command::kGroups, false}, {"group", Command::kGroup, true},
                                     {"node", Command::kNode, true},      {"watch", Command::kWatch, false},
                                     {"check", Command::kCheck, false},   {"token", Command::kToken, false}};
  const Known* known = nullptr;
  for (const auto& k : kKnown) {
    if (k.name == words[0]) known = &k;
  }
  if (known == nullptr) {
    out.error = "unknown command \"" + std::string(words[0]) + "\" (see --help)";
    return out;
  }
  // Counts the command word itself, so words[want] is the first one too many.
  size_t want = known->takes_argument ? 2 : 1;
  if (words.size() < want) {
    // There is at least one word by now, so only group and node can fall short, and two wordings
    // are enough.
    out.error =
        std::string(known->name) + " needs " + (known->command == Command::kGroup ? "a GROUP" : "an ADDR");
    return out;
  }
  if (words.size() > want) {
    out.error = "unexpected argument \"" + std::string(words[want]) + "\" after " + std::string(known->name);
    return out;
  }
  if (known->command == Command::kToken) {
    // Names the first missing option in the order gid, id, ttl. The secret file isn't demanded,
    // since it may come from the environment.
    const char* missing = o.gid.empty()        ? "--gid"
                          : o.id.empty()       ? "--id"
                          : o.ttl.count() == 0 ? "--ttl"
                                               : nullptr;
    if (missing != nullptr) {
      out.error = std::string("token needs ") + missing;
      return out;
    }
  } else if (!o.gid.empty() || !o.id.empty() || o.ttl.count() != 0 || !o.secret_file.empty()) {
    // Refused rather than ignored, so a token option given to another command doesn't go
    // unnoticed.
    out.error = "--gid, --id, --ttl and --secret-file belong to the token command";
    return out;
  }
  o.command = known->command;
  if (known->takes_argument) o.argument = words[1];
  // The only place where options is set; every earlier return leaves it empty, which is how
  // callers recognise an error.
  out.options = std::move(o);
  return out;
}

}  // namespace kiv::admin
