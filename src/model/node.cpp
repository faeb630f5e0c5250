// Node records, election results and their JSON forms: node records as stored in Redis, result lists as
// announced, single results as sent to nodes, and master lists.
#include "model/node.h"

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace kiv::model {
namespace {

constexpr json::Field kNodeFields[] = {
    json::StringField<&Node::Id>("Id"),
    json::IntField<&Node::Type>("Type", "NodeType"),
    json::StringField<&Node::Part>("Part", "NodePart"),
    json::IntField<&Node::StartAt>("StartAt"),
    json::StringField<&Node::Gid>("Gid"),
    json::IntField<&Node::Isp>("Isp"),
    json::IntField<&Node::Pn>("Pn"),
    json::StringField<&Node::Fd>("Fd"),
};
constexpr json::Record kNodeRecord{"Node", kNodeFields};

constexpr json::Field kNodePublishFields[] = {
    json::StringField<&NodePublish::Fd>("Fd"),
    json::IntField<&NodePublish::Level>("Level", "NodeLevel"),
};
constexpr json::Record kNodePublishRecord{"NodePublish", kNodePublishFields};

void AppendNodePublish(std::string& out, const NodePublish& np) {
  out += R"({"Fd":)";
  json::AppendString(out, np.Fd);
  out += R"(,"Level":)";
  json::AppendUint(out, np.Level);
  out.push_back('}');
}

}  // namespace

std::string NodeIndex::String() const {
  std::string s;
  s.reserve(Gid.size() + 1 + Part.size());
  s += Gid;
  s.push_back(':');
  s += Part;
  return s;
}

NodeIndex Node::GetNodeIndex() const { return NodeIndex{Gid, Isp, Type, Part}; }

bool Node::CanMaster(std::string_view oldGroup) const {
  return GetNodeIndex().String() == oldGroup && Type == NodeTypeIpLimit;
}

Result<std::string> Node::MarshalBinary() const {
  std::string out;
  out.reserve(96 + Id.size() + Part.size() + Gid.size() + Fd.size());
  out += R"({"Id":)";
  json::AppendString(out, Id);
  out += R"(,"Type":)";
  json::AppendUint(out, Type);
  out += R"(,"Part":)";
  json::AppendString(out, Part);
  out += R"(,"StartAt":)";
  json::AppendInt(out, StartAt);
  out += R"(,"Gid":)";
  json::AppendString(out, Gid);
  out += R"(,"Isp":)";
  json::AppendInt(out, Isp);
  out += R"(,"Pn":)";
  json::AppendInt(out, Pn);
  out += R"(,"Fd":)";
  json::AppendString(out, Fd);
  out.push_back('}');
  return Result<std::string>{std::move(out), Error()};
}

Error Node::UnmarshalBinary(std::string_view data) {
  // A text that is not JSON leaves the record as it was; field errors keep the fields that did bind.
  Node decoded = *this;
  json::Status st = json::DecodeRecord(data, kNodeRecord, &decoded);
  if (st.syntax_ok) *this = std::move(decoded);
  return st.err;
}

// Written out by hand: it is formatted for every report, and a format string costs several times more.
std::string Node::DebugString() const {
  std::string out;
  out.reserve(96 + Id.size() + Part.size() + Gid.size() + Fd.size());
  out += "{Id:";
  out += Id;
  out += " Type:";
  json::AppendUint(out, unsigned(Type));
  out += " Part:";
  out += Part;
  out += " StartAt:";
  json::AppendInt(out, StartAt);
  out += " Gid:";
  out += Gid;
  out += " Isp:";
  json::AppendInt(out, Isp);
  out += " Pn:";
  json::AppendInt(out, Pn);
  out += " Fd:";
  out += Fd;
  out.push_back('}');
  return out;
}

std::string EncodeNodePublishList(const std::vector<NodePublish>& nps) {
  std::string out;
  out.reserve(2 + nps.size() * 40);
  out.push_back('[');
  for (size_t i = 0; i < nps.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendNodePublish(out, nps[i]);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<NodePublish>> DecodeNodePublishList(std::string_view text) {
  Result<std::vector<NodePublish>> r;
  json::Status st = json::DecodeRecordList(text, kNodePublishRecord, r.value);
  r.err = std::move(st.err);
  // An entry that did not bind whole would reach delivery with a zero address or level, which names no
  // connection and only produced a misleading write error: it is left out, the others stay in order.
  if (!st.bad_elements.empty()) {
    size_t kept = 0, next_bad = 0;
    for (size_t i = 0; i < r.value.size(); ++i) {
      if (next_bad < st.bad_elements.size() && st.bad_elements[next_bad] == i) {
        ++next_bad;
        continue;
      }
      if (kept != i) r.value[kept] = std::move(r.value[i]);
      ++kept;
    }
    r.value.resize(kept);
  }
  return r;
}

std::string EncodeRoleMessage(const NodePublish& np) {
  std::string_view key = np.Level == NodeLevelMaster  ? "master"
                         : np.Level == NodeLevelSlave ? "slave"
                                                      : "unknown";
  std::string out;
  out.reserve(48 + np.Fd.size());
  out += R"({"key":")";
  out += key;
  out += R"(","value":)";
  AppendNodePublish(out, np);
  out.push_back('}');
  return out;
}

std::string EncodeStringList(const std::vector<std::string>& list) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, list[i]);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<std::string>> DecodeStringList(std::string_view text) {
  Result<std::vector<std::string>> r;
  r.err = json::DecodeStringList(text, r.value).err;
  return r;
}

}  // namespace kiv::model
