/*
 * Turns the views gathered from Redis into the strings the commands print, in a text and a JSON
 * form that carry largely the same facts. JSON goes through JsonWriter, which tracks open
 * containers and places commas, so a function can append its part to an object its caller has
 * opened. Text goes through fmt, with strings read from Redis passed through Shown or json::Quote.
 * Nothing here does input or output: current time and announcement time come in as arguments, and
 * apart from the writer no state is kept between calls.
 */
#include "format.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "common/json/writer.h"

namespace kiv::admin {

// Called before a key or value is written, to put a comma where one is due. first_ holds one flag
// per open container, true until its first member. For {"a":1,"b":2}: key a finds true, writes no
// comma and sets false; value 1 follows a key, so it returns early; key b finds false and gets the
// comma.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level no container is open, so the value gets no comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  // The order matters: Separate settles the comma in the enclosing container, and only then is the
  // flag for the new one pushed.
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Needs a matching Begin call, since popping an empty vector is undefined. The parent's flag was
  // already cleared when this container began, so a following sibling gets its comma.
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
// Must be followed by exactly one value, which may be a whole object or array; after_key_ keeps
// that value from getting a comma after the colon.
JsonWriter& JsonWriter::Key(std::string_view k) {
  Separate();
  json::AppendString(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view v) {
  Separate();
  json::AppendString(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  json::AppendInt(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}
// Hands over the text and leaves the buffer empty; clear() is needed because a moved-from string
// has unspecified content. first_ and after_key_ are not reset, so call it once all containers are
// closed.
std::string JsonWriter::Take() {
  std::string s = std::move(out_);
  out_.clear();
  return s;
}

namespace {

// Text fields come from Redis, where anyone may have written anything: quoted JSON-style when they hold
// blanks, control characters or quotes, so one finding or one announcement stays one line.
std::string Shown(std::string_view s) {
  // An empty string counts as not plain, so it shows as a pair of quotes instead of vanishing from
  // the line. The cast keeps UTF-8 bytes of 0x80 and up from turning negative where char is
  // signed, which would make them look like control characters.
  bool plain = !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\\' || c == 0x7f;
  });
  return plain ? std::string(s) : json::Quote(s);
}

std::string ScoreText(int64_t score) {
  ScoreParts p = DecodeScore(score);
  return fmt::format("{} (weight {}, Pn/10 {})", score, p.weight, p.pn_div10);
}

// RecordAge yields nothing when no age can be told from the ttl. Of those cases -1 is singled out,
// being the Redis answer for a key that has no expiry.
std::string AgeText(int64_t ttl) {
  auto age = RecordAge(ttl);
  if (!age) return ttl == -1 ? "age=? (no lifetime)" : "age=?";
  return fmt::format("age={}s", *age);
}

// One record on one line, without its address.
std::string RecordText(const RecordInfo& r, int64_t now) {
  // The missing and undecodable states return here, so r.node is read below only for a record that
  // was decoded.
  switch (r.state) {
    case RecordState::kMissing:
      return "record gone";
    case RecordState::kUndecodable:
      return "record undecodable: " + Shown(r.error);
    case RecordState::kPresent:
      break;
  }
  const model::Node& n = r.node;
  ConnAddress a = SplitConnAddress(r.fd);
  return fmt::format("id={} class={}({}) part={} pn={} score={} {} uptime={}s instance={} descriptor={}",
                     Shown(n.Id), NodeClassName(n.Type), int(n.Type), Shown(n.Part), n.Pn, n.GetScore(),
                     AgeText(r.ttl), Uptime(now, n.StartAt), Shown(a.instance), Shown(a.descriptor));
}

// The switch has no default, so a compiler that checks enum switches can report an enumerator left
// out; the last return serves values outside the enum.
std::string_view StateName(RecordState s) {
  switch (s) {
    case RecordState::kPresent:
      return "present";
    case RecordState::kMissing:
      return "missing";
    case RecordState::kUndecodable:
      return "undecodable";
  }
  return "?";
}

// Writes one complete object, so the caller must have just written a key or be inside an array.
// The outer fd is the address the record was looked up by, while Fd under node is what the record
// itself says; the two are written separately and can be compared.
void AppendRecordJson(JsonWriter& w, const RecordInfo& r, int64_t now) {
  ConnAddress a = SplitConnAddress(r.fd);
  w.BeginObject()
      .Key("fd")
      .String(r.fd)
      .Key("instance")
      .String(a.instance)
      .Key("descriptor")
      .String(a.descriptor);
  w.Key("record").String(StateName(r.state));
  if (r.state == RecordState::kUndecodable) w.Key("error").String(r.error);
  // The age_s key is written before its value is known, so both branches below must write exactly
  // one value.
  w.Key("ttl_s").Int(r.ttl).Key("age_s");
  if (auto age = RecordAge(r.ttl)) {
    w.Int(*age);
  } else {
    w.Null();
  }
  w.Key("node");
  // The node key is present in each state, with null standing for a record that is gone or
  // undecodable.
  if (r.state != RecordState::kPresent) {
    w.Null();
  } else {
    const model::Node& n = r.node;
    ScoreParts p = DecodeScore(n.GetScore());
    w.BeginObject()
        .Key("Id")
        .String(n.Id)
        .Key("Type")
        .Int(n.Type)
        .Key("class")
        .String(NodeClassName(n.Type))
        .Key("Part")
        .String(n.Part)
        .Key("StartAt")
        .Int(n.StartAt)
        .Key("uptime_s")
        .Int(Uptime(now, n.StartAt))
        .Key("Gid")
        .String(n.Gid)
        .Key("Isp")
        .Int(n.Isp)
        .Key("Pn")
        .Int(n.Pn)
        .Key("Fd")
        .String(n.Fd)
        .Key("score")
        .Int(n.GetScore())
        .Key("weight")
        .Int(p.weight)
        .Key("pn_div10")
        .Int(p.pn_div10)
        .EndObject();
  }
  w.EndObject();
}

// Adds two members to an object the caller has open; it writes no braces of its own.
void AppendQuotaJson(JsonWriter& w, const Quota& q) {
  w.Key("quota").Int(q.value).Key("quota_source").String(q.source);
}

// Gives for example 3/5, or ?/5 when the master list could not be decoded and the count is
// unknown.
std::string MastersText(const GroupSummary& g, const Quota& q) {
  return g.masters ? fmt::format("{}/{}", *g.masters, q.value) : "?/" + std::to_string(q.value);
}

}  // namespace

std::string GroupsText(const std::vector<GroupSummary>& groups, const Quota& quota) {
  // Starts at the length of the GROUP heading. Widths are measured on the Shown form because
  // quoting lengthens a name: a name of three characters with a blank in it takes five.
  size_t width = 5;
  for (const auto& g : groups) width = std::max(width, Shown(g.group).size());
  std::string out = fmt::format("{:<{}}  {:>9}  {:>8}\n", "GROUP", width, "MASTERS", "RANKED");
  for (const auto& g : groups) {
    out += fmt::format("{:<{}}  {:>9}  {:>8}", Shown(g.group), width, MastersText(g, quota), g.ranked);
    // A group exactly at its quota is not marked: 5/5 passes, 6/5 is over. The count must be
    // tested first, as it is absent for an undecodable list.
    if (g.masters && *g.masters > quota.value) out += "  over quota";
    if (!g.masters) out += "  master list undecodable: " + Shown(g.master_list_error);
    out += "\n";
  }
  out += fmt::format("{} group{}; quota {} ({})\n", groups.size(), groups.size() == 1 ? "" : "s", quota.value,
                     quota.source);
  return out;
}

// Names go in raw, without Shown, because the writer does the JSON escaping.
std::string GroupsJson(const std::vector<GroupSummary>& groups, const Quota& quota) {
  JsonWriter w;
  w.BeginObject();
  AppendQuotaJson(w, quota);
  w.Key("groups").BeginArray();
  for (const auto& g : groups) {
    w.BeginObject().Key("group").String(g.group).Key("masters");
    if (g.masters) {
      w.Int(*g.masters);
    } else {
      // null keeps an unknown count apart from a real 0, and the reason follows under its own key.
      w.Null().Key("master_list_error").String(g.master_list_error);
    }
    w.Key("ranked").Int(g.ranked).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

// Groups are parted by a blank line; an empty list gives an empty string.
std::string GroupDetailsText(const std::vector<GroupDetail>& groups, const Quota& quota, int64_t now) {
  std::string out;
  for (const auto& g : groups) {
    if (!out.empty()) out += "\n";
    out += fmt::format("group {}: {}/{} masters, {} ranked (quota from {})\n", Shown(g.group),
                       g.masters.size(), quota.value, g.ranked, quota.source);
    if (!g.master_list_error.empty())
      out += "  master list undecodable: " + Shown(g.master_list_error) + "\n";
    out += "masters:\n";
    if (g.masters.empty()) out += "  (none)\n";
    for (const auto& m : g.masters) out += fmt::format("  {}  {}\n", Shown(m.fd), RecordText(m, now));
    // The first number is how many candidates were handed in, the second how many are ranked in
    // all, so 10 of 42 means that 32 are not listed.
    out += fmt::format("candidates (top {} of {}):\n", g.candidates.size(), g.ranked);
    if (g.candidates.empty()) out += "  (none)\n";
    for (const auto& c : g.candidates) {
      // The blank after slave pads it to the length of master, so the last column lines up. A
      // present record is cut down to its id; otherwise RecordText tells what is wrong with it.
      out += fmt::format("  {:>3}  {}  score={}  {}  {}\n", c.position, Shown(c.fd), ScoreText(c.score),
                         c.master ? "master" : "slave ",
                         c.record.state == RecordState::kPresent ? "id=" + Shown(c.record.node.Id)
                                                                 : RecordText(c.record, now));
    }
  }
  return out;
}

std::string GroupDetailsJson(const std::vector<GroupDetail>& groups, const Quota& quota, int64_t now) {
  JsonWriter w;
  w.BeginObject();
  AppendQuotaJson(w, quota);
  w.Key("groups").BeginArray();
  for (const auto& g : groups) {
    w.BeginObject().Key("group").String(g.group).Key("ranked").Int(g.ranked);
    // Written only on a decoding error, so a reader should look for this key before taking an
    // empty masters array to mean that the group has none.
    if (!g.master_list_error.empty()) w.Key("master_list_error").String(g.master_list_error);
    w.Key("masters").BeginArray();
    for (const auto& m : g.masters) AppendRecordJson(w, m, now);
    w.EndArray().Key("candidates").BeginArray();
    for (const auto& c : g.candidates) {
      ScoreParts p = DecodeScore(c.score);
      w.BeginObject()
          .Key("position")
          .Int(c.position)
          .Key("fd")
          .String(c.fd)
          .Key("score")
          .Int(c.score)
          .Key("weight")
          .Int(p.weight)
          .Key("pn_div10")
          .Int(p.pn_div10)
          .Key("master")
          .Bool(c.master)
          .Key("record");
      AppendRecordJson(w, c.record, now);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

std::string NodeText(const NodeDetail& d, int64_t now) {
  std::string out = fmt::format("node {}: {}\n", Shown(d.record.fd), NodeRole(d));
  out += "  " + RecordText(d.record, now) + "\n";
  // Without a known group there is nothing to relate rank or master list to, so the whole line is
  // dropped.
  if (!d.group.empty()) {
    out += fmt::format("  group {}: ", Shown(d.group));
    // Rank and score are separate optionals, and both must be present before either is
    // dereferenced.
    if (d.rank && d.score) {
      out += fmt::format("rank {} of {}, score {}", *d.rank, d.ranked, ScoreText(*d.score));
    } else {
      out += fmt::format("not ranked ({} ranked)", d.ranked);
    }
    out += fmt::format("; {} the master list ({} masters)\n", d.master ? "in" : "not in", d.masters);
  }
  for (const auto& g : d.rank_sets) out += fmt::format("  still ranked in {}\n", Shown(g));
  for (const auto& g : d.master_of) out += fmt::format("  still in the master list of {}\n", Shown(g));
  return out;
}

// Unlike the text form, which leaves out lines that do not apply, this writes the same top-level
// keys for any node and uses null for an unknown group or rank.
std::string NodeJson(const NodeDetail& d, int64_t now) {
  JsonWriter w;
  w.BeginObject()
      .Key("fd")
      .String(d.record.fd)
      .Key("role")
      .String(NodeRole(d))
      .Key("found")
      .Bool(NodeFound(d));
  w.Key("record");
  AppendRecordJson(w, d.record, now);
  w.Key("group");
  if (d.group.empty()) {
    w.Null();
  } else {
    w.String(d.group);
  }
  w.Key("rank");
  if (d.rank && d.score) {
    ScoreParts p = DecodeScore(*d.score);
    w.BeginObject()
        .Key("position")
        .Int(*d.rank)
        .Key("of")
        .Int(d.ranked)
        .Key("score")
        .Int(*d.score)
        .Key("weight")
        .Int(p.weight)
        .Key("pn_div10")
        .Int(p.pn_div10)
        .EndObject();
  } else {
    w.Null();
  }
  w.Key("master").Bool(d.master).Key("masters").Int(d.masters);
  w.Key("rank_sets").BeginArray();
  for (const auto& g : d.rank_sets) w.String(g);
  w.EndArray().Key("master_of").BeginArray();
  for (const auto& g : d.master_of) w.String(g);
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

// Builds one line from a common start, kind and group, and an ending that reads just the fields
// its kind uses. A new kind needs a case here and in AppendFindingJson.
std::string FindingText(const Finding& f) {
  std::string out = fmt::format("{} group={}", FindingName(f.kind), Shown(f.group));
  switch (f.kind) {
    case FindingKind::kMasterWithoutRecord:
      out += fmt::format(" fd={}: a master slot held by a node whose record is gone", Shown(f.fd));
      break;
    case FindingKind::kOverQuota:
      out += fmt::format(" masters={} quota={}: more masters than the quota", f.count, f.quota);
      break;
    case FindingKind::kRankWithoutRecord:
      out += fmt::format(" fd={} score={}: ranked, but its record is gone", Shown(f.fd), f.score);
      break;
    case FindingKind::kBadMasterList:
      out += ": master list undecodable: " + Shown(f.detail);
      break;
    case FindingKind::kBadRecord:
      out += fmt::format(" fd={}: record undecodable: {}", Shown(f.fd), Shown(f.detail));
      break;
  }
  return out + "\n";
}

// The keys after kind and group depend on the kind, so a reader should branch on kind first. The
// count of an over-quota finding is written as masters.
void AppendFindingJson(JsonWriter& w, const Finding& f) {
  w.BeginObject().Key("kind").String(FindingName(f.kind)).Key("group").String(f.group);
  switch (f.kind) {
    case FindingKind::kMasterWithoutRecord:
      w.Key("fd").String(f.fd);
      break;
    case FindingKind::kOverQuota:
      w.Key("masters").Int(f.count).Key("quota").Int(f.quota);
      break;
    case FindingKind::kRankWithoutRecord:
      w.Key("fd").String(f.fd).Key("score").Int(f.score);
      break;
    case FindingKind::kBadMasterList:
      w.Key("error").String(f.detail);
      break;
    case FindingKind::kBadRecord:
      w.Key("fd").String(f.fd).Key("error").String(f.detail);
      break;
  }
  w.EndObject();
}

std::string SummaryText(const FindingCounts& c) {
  if (c.total() == 0) return fmt::format("no findings in {} group{}\n", c.groups, c.groups == 1 ? "" : "s");
  std::string parts;
  // Relies on the FindingKind values running from 0 to 4 and indexing by_kind. A sixth kind needs
  // a higher bound here and in AppendSummaryJson. Kinds with no findings are skipped, so counts of
  // 2 and 1 give "3 findings in ..." followed by two parts joined by a comma.
  for (int k = 0; k < 5; ++k) {
    if (c.by_kind[k] == 0) continue;
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{} {}", c.by_kind[k], FindingName(FindingKind(k)));
  }
  return fmt::format("{} finding{} in {} group{}: {}\n", c.total(), c.total() == 1 ? "" : "s", c.groups,
                     c.groups == 1 ? "" : "s", parts);
}

// Adds a summary member to the caller's open object. Kinds with a count of 0 are written too, so
// the set of keys does not vary with the findings.
void AppendSummaryJson(JsonWriter& w, const FindingCounts& c, const Quota& quota) {
  w.Key("summary").BeginObject().Key("groups").Int(c.groups).Key("findings").Int(c.total());
  for (int k = 0; k < 5; ++k) w.Key(FindingName(FindingKind(k))).Int(c.by_kind[k]);
  AppendQuotaJson(w, quota);
  w.EndObject();
}

// Splits the time into whole seconds for the calendar part and a remainder padded to three digits:
// 1700000000123 gives 2023-11-14T22:13:20.123Z, and a remainder of 5 prints as .005. Meant for
// times from 1970 on, where the remainder is 0 to 999.
std::string FormatUtcMillis(int64_t ms) {
  time_t secs = time_t(ms / 1000);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would use a static buffer shared by the process.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

namespace {

std::string_view RoleName(model::NodeLevel level) {
  if (level == model::NodeLevelMaster) return "master";
  if (level == model::NodeLevelSlave) return "slave";
  return "unknown";
}

}  // namespace

// Gives one line per announcement: the time, then role=address for each entry. Entries held in
// list.value are printed even when decoding reports an error, and the error is added after them.
std::string AnnouncementText(std::string_view payload, int64_t at_ms) {
  auto list = model::DecodeNodePublishList(payload);
  std::string out = FormatUtcMillis(at_ms);
  for (const auto& np : list.value) {
    if (np.Level == model::NodeLevelMaster || np.Level == model::NodeLevelSlave) {
      out += fmt::format(" {}={}", RoleName(np.Level), Shown(np.Fd));
    } else {
      // The number is shown because the word unknown alone would hide which level was sent.
      out += fmt::format(" unknown({})={}", int(np.Level), Shown(np.Fd));
    }
  }
  // Tells a valid list without entries from a payload that failed to decode, which gets the error
  // text instead.
  if (list.value.empty() && list.Ok()) out += " (empty)";
  // The payload is quoted unconditionally, not through Shown, so its bounds are visible and line
  // breaks in it cannot split the line.
  if (!list.Ok()) out += " undecodable: " + Shown(list.err.Text()) + "; payload " + json::Quote(payload);
  return out + "\n";
}

// The numeric level stands beside the role, so an unknown role can still be identified. The error
// and payload keys appear only when decoding failed.
std::string AnnouncementJson(std::string_view payload, int64_t at_ms) {
  auto list = model::DecodeNodePublishList(payload);
  JsonWriter w;
  w.BeginObject().Key("at_ms").Int(at_ms).Key("entries").BeginArray();
  for (const auto& np : list.value) {
    w.BeginObject().Key("fd").String(np.Fd).Key("level").Int(np.Level).Key("role").String(RoleName(np.Level));
    w.EndObject();
  }
  w.EndArray();
  if (!list.Ok()) w.Key("error").String(list.err.Text()).Key("payload").String(payload);
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace kiv::admin
