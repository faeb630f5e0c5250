// Fuzz target: a client's text message as the handler decodes it (the "Msg" envelope and its "report"
// value), the node record the election builds from a report, and the node record's stored JSON form as
// read back from Redis. Whatever a text binds must read back the same, without errors, once written out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/writer.h"
#include "fuzz_util.h"
#include "model/node.h"
#include "server/handler.h"

namespace {

using kiv::server::TextMessage;

std::string WriteMessage(const TextMessage& m) {
  namespace json = kiv::json;
  const Node& r = m.Report;
  std::string out = R"({"key":)";
  json::AppendString(out, m.Key);
  out += R"(,"value":{"Id":)";
  json::AppendString(out, r.id());
  out += R"(,"Gid":)";
  json::AppendString(out, r.gid());
  out += R"(,"Isp":)";
  json::AppendInt(out, r.isp());
  out += R"(,"Pn":)";
  json::AppendInt(out, r.pn());
  out += R"(,"StartAt":)";
  json::AppendInt(out, r.startat());
  out += R"(,"SourceGid":)";
  json::AppendString(out, r.sourcegid());
  out += R"(,"NodeType":)";
  json::AppendInt(out, r.nodetype());
  out += "}}";
  return out;
}

// The stored form of a record reads back as the record.
void CheckStoredForm(const kiv::model::Node& n) {
  kiv::Result<std::string> text = n.MarshalBinary();
  FUZZ_CHECK(text.Ok());
  kiv::model::Node back;
  FUZZ_CHECK(!back.UnmarshalBinary(text.value));
  FUZZ_CHECK(back == n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::model::InitNodeTypeWeight();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  TextMessage m = kiv::server::DecodeTextMessage(in);
  if (!m.reportErr) FUZZ_CHECK(!m.envelopeErr);
  TextMessage again = kiv::server::DecodeTextMessage(WriteMessage(m));
  FUZZ_CHECK(!again.envelopeErr && !again.reportErr);
  FUZZ_CHECK(again.Key == m.Key);
  FUZZ_CHECK(again.Report.SerializeAsString() == m.Report.SerializeAsString());

  // The record a report becomes, as the election builds it.
  kiv::model::Node node;
  node.Id = m.Report.id();
  node.Gid = m.Report.gid();
  node.Isp = m.Report.isp();
  node.Pn = m.Report.pn();
  node.StartAt = m.Report.startat();
  node.Fd = "10.1.2.3:57";
  node.SetNodeTypeAndPart(m.Report.nodetype());
  (void)node.GetScore();
  (void)node.GetNodeIndex().String();
  (void)node.DebugString();
  CheckStoredForm(node);

  // The same text as a stored record: whatever of it binds survives its own round trip.
  kiv::model::Node stored;
  (void)stored.UnmarshalBinary(in);
  CheckStoredForm(stored);
  return 0;
}
