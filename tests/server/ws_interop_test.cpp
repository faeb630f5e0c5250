// An independent client (python3-websockets) against the gateway: handshake, a frame written by
// WriteMsg, and the closing handshake both ways.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "server/writer.h"
#include "server/ws_harness.h"

namespace kiv::test {
namespace {

constexpr const char* kClient = R"PY(
import asyncio, sys
import websockets

async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/interop", open_timeout=10,
                                  close_timeout=10, ping_interval=None) as ws:
        await ws.send("hello from python")
        msg = await asyncio.wait_for(ws.recv(), 20)
        print("got:" + msg, flush=True)
        await ws.close(code=1000, reason="done")
        print(f"close:{ws.close_code}:{ws.close_reason}", flush=True)

asyncio.run(main(int(sys.argv[1])))
)PY";

class Interop : public GatewayTest {};

TEST_F(Interop, PythonWebsocketsClient) {
  // The distribution's interpreter, where python3-websockets is installed, before any other on PATH.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (std::system((python + " -c 'import websockets' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-websockets missing";
  }
  auto script = std::filesystem::temp_directory_path() / ("kiv-interop-" + std::to_string(getpid()) + ".py");
  std::ofstream(script) << kClient;

  std::string output;
  std::thread client([&] {
    std::string cmd = python + " " + script.string() + " " + std::to_string(port_) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
  });

  // The client's first message tells us its connection is registered; it is the only one.
  auto read = WaitEntries("read msg", 1, 20s);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find(Quoted("hello from python")), std::string::npos);
  auto fds = RegisteredFds();
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(server::WriteMsg(*fds.begin(), "from the gateway").Ok());

  client.join();
  std::filesystem::remove(script);
  EXPECT_NE(output.find("got:from the gateway\n"), std::string::npos) << output;
  EXPECT_NE(output.find("close:1000:\n"), std::string::npos) << output;
  auto errors = WaitEntries("read client error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(Quoted("ws closed: 1000 done")), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace kiv::test
