// Fuzz target: the announcement decoder (election results as published on the Redis channel) and the
// master-list decoder (a group's masters as stored). Both read text that another instance wrote; the
// entries a text yields must read back the same, without errors, once written out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "model/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace model = kiv::model;

  kiv::Result<std::vector<model::NodePublish>> list = model::DecodeNodePublishList(in);
  auto back = model::DecodeNodePublishList(model::EncodeNodePublishList(list.value));
  FUZZ_CHECK(back.Ok());
  FUZZ_CHECK(back.value == list.value);
  for (const model::NodePublish& np : list.value) {
    // What a node receives is one entry wrapped in the role envelope.
    std::string role = model::EncodeRoleMessage(np);
    size_t at = role.find(R"("value":)") + 8;
    auto inner = model::DecodeNodePublishList("[" + role.substr(at, role.size() - 1 - at) + "]");
    FUZZ_CHECK(inner.Ok() && inner.value.size() == 1 && inner.value[0] == np);
  }

  kiv::Result<std::vector<std::string>> masters = model::DecodeStringList(in);
  auto masters_back = model::DecodeStringList(model::EncodeStringList(masters.value));
  FUZZ_CHECK(masters_back.Ok());
  FUZZ_CHECK(masters_back.value == masters.value);
  return 0;
}
