// Binary messages: protobuf envelopes dispatched by key to registered handlers.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "fixtures/io.h"
#include "server/handler.h"
#include "server/handler_capture.h"

namespace kiv::server {
namespace {

// Without a value the data field stays unset, which is not the same envelope as one holding an
// empty Any.
std::string Encode(const std::string& key, const std::optional<std::string>& value) {
  Msg m;
  m.set_key(key);
  if (value) {
    m.mutable_data()->set_type_url("type.googleapis.com/Role");
    m.mutable_data()->set_value(*value);
  }
  return m.SerializeAsString();
}

using test::Drain;  // handler tasks never suspend

class BinaryMessage : public ::testing::Test {
 protected:
  // Handlers outlives the fixture, and the registered lambdas hold its this pointer, so they must
  // be gone before it is destroyed.
  void TearDown() override { Handlers.clear(); }

  struct Call {
    std::string data;
    int64_t fd;
  };
  // Guards calls_ while handlers append to it. The tests read it without the lock, and therefore
  // only after Drain().
  std::mutex mu_;
  std::vector<Call> calls_;

  void Register(const std::string& key, Error result) {
    Handlers[key] = [this, result](std::string data, int64_t fd) {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{std::move(data), fd});
      return result;
    };
  }

  // Declared last and so destroyed first, while calls_ and mu_ still exist.
  test::IoThread io_;
};

// In protobuf, zero bytes are a valid message with every field at its default, so the key is "".
TEST_F(BinaryMessage, EmptyMessageIsAnEmptyEnvelope) {
  Register("", Error());
  EXPECT_TRUE(HandleTextMsg("", 3).Ok());
  Drain();
  // The empty key is a key like any other.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].data, "");
  EXPECT_EQ(calls_[0].fd, 3);
}

TEST_F(BinaryMessage, BytesThatAreNotAnEnvelopeAreRefused) {
  // With a handler under the empty key, a failed parse that was taken for an empty envelope would
  // show up as a call.
  Register("", Error());
  // The second literal is split because "ab" would otherwise be read as more hex digits of \x05.
  for (std::string bad :
       {std::string("\xff\xff\xff\xff"),
        std::string("\x0a\x05"
                    "ab"),
        std::string("\x12\x01", 2), std::string("\x0a\x02\xc3\x28")}) {  // the last: a key that is not UTF-8
    EXPECT_FALSE(HandleTextMsg(bad, 3).Ok());
  }
  Drain();
  EXPECT_TRUE(calls_.empty());
}

// Keys are case-sensitive, so "Report" does not reach "report". An unknown key is no error: the
// call returns Ok and nothing is printed.
TEST_F(BinaryMessage, UnregisteredKeyHasNoEffect) {
  Register("report", Error());
  test::StdoutCapture out;
  EXPECT_TRUE(HandleTextMsg(Encode("Report", "x"), 3).Ok());
  EXPECT_TRUE(HandleTextMsg(Encode("other", std::nullopt), 3).Ok());
  Drain();
  std::string text = out.Stop();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(text, "");
}

TEST_F(BinaryMessage, HandlerGetsTheAnyValueBytesAndTheDescriptor) {
  Register("k", Error());
  // The length is given because the payload contains a zero byte, at which a plain literal would
  // end after two bytes.
  std::string payload("\x08\x01\x00\xff", 4);
  EXPECT_TRUE(HandleTextMsg(Encode("k", payload), 42).Ok());
  EXPECT_TRUE(HandleTextMsg(Encode("k", std::nullopt), 43).Ok());
  Drain();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].data, payload);
  EXPECT_EQ(calls_[0].fd, 42);
  EXPECT_EQ(calls_[1].data, "");
  EXPECT_EQ(calls_[1].fd, 43);
}

// HandleTextMsg returns Ok even when the handler fails, so the log is the only place where the
// failure shows. A thrown exception is caught and logged like a returned error, with its message
// as the text.
TEST_F(BinaryMessage, HandlerErrorIsLogged) {
  Register("k", Error("boom"));
  Handlers["t"] = [](std::string, int64_t) -> Error { throw std::runtime_error("thrown"); };
  test::StdoutCapture out;
  EXPECT_TRUE(HandleTextMsg(Encode("k", "x"), 5).Ok());
  EXPECT_TRUE(HandleTextMsg(Encode("t", "x"), 5).Ok());
  Drain();
  // Stop() must come after Drain(), or lines from tasks still pending would be missed.
  std::string text = out.Stop();
  EXPECT_EQ(test::CountOf(text, "handle error"), 2u) << text;
  EXPECT_NE(text.find(R"("action": "k")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error": "boom")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("action": "t")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error": "thrown")"), std::string::npos) << text;
}

}  // namespace
}  // namespace kiv::server
