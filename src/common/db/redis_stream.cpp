// TLS for Redis connections: the client's settings checked and loaded once, the handshake of each
// connection with the server's certificate and name verified.
#include "common/db/redis_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/steady_timer.h"
#include "common/db/redis_conn.h"

namespace kiv::db::detail {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error TlsError(const std::string& why) { return Error("redis: tls: " + why); }

// Whether the file can be opened for reading, with the system's reason when not: OpenSSL's own text for
// a missing file ("system lib") says less.
bool Readable(const std::string& path, std::string* why) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

// The slot of a session where the client-certificate callback notes that the server asked for one.
int CertAskedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called only without a configured certificate: notes the request and goes on without one, since a
// server with tls-auth-clients optional accepts that.
int NoteCertAsked(SSL* ssl, X509**, EVP_PKEY**) {
  SSL_set_ex_data(ssl, CertAskedIndex(), reinterpret_cast<void*>(1));
  return 0;
}

std::variant<Stream::Socket, Stream::TlsStream> MakeStream(const Stream::executor_type& ex, TlsClient* tls) {
  if (tls != nullptr)
    return std::variant<Stream::Socket, Stream::TlsStream>(std::in_place_type<Stream::TlsStream>, ex,
                                                           tls->context);
  return std::variant<Stream::Socket, Stream::TlsStream>(std::in_place_type<Stream::Socket>, ex);
}

}  // namespace

Error CheckOptions(const RedisOptions& opts) {
  const RedisTlsOptions& t = opts.tls;
  if (!opts.username.empty() && opts.password.empty()) return Error("redis: username needs a password");
  if (!t.enabled) {
    if (!t.ca_file.empty() || !t.cert_file.empty() || !t.key_file.empty() || !t.server_name.empty())
      return TlsError("cafile, certfile, keyfile and servername need tls: true");
    return Error();
  }
  if (t.ca_file.empty()) return TlsError("tls needs cafile, the CA bundle that verifies the server");
  if (!t.cert_file.empty() && t.key_file.empty()) return TlsError("certfile needs keyfile");
  if (t.cert_file.empty() && !t.key_file.empty()) return TlsError("keyfile needs certfile");
  return Error();
}

Result<std::shared_ptr<TlsClient>> LoadTls(const RedisOptions& opts) {
  Result<std::shared_ptr<TlsClient>> out;
  if (Error e = CheckOptions(opts)) {
    out.err = e;
    return out;
  }
  const RedisTlsOptions& t = opts.tls;
  if (!t.enabled) return out;
  std::shared_ptr<TlsClient> tls;
  try {
    tls = std::make_shared<TlsClient>();
  } catch (const std::exception& e) {
    out.err = TlsError(std::string("cannot make a TLS context: ") + e.what());
    return out;
  }
  SSL_CTX* ctx = tls->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    out.err = TlsError("cannot require TLS 1.2");
    return out;
  }
  // An encrypted key would otherwise make OpenSSL ask for its pass phrase on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  boost::system::error_code ec;
  std::string why;
  auto fail = [&](const std::string& text) {
    out.err = TlsError(text);
    return out;
  };
  if (!Readable(t.ca_file, &why)) return fail("cannot read cafile " + t.ca_file + ": " + why);
  tls->context.load_verify_file(t.ca_file, ec);
  if (ec) return fail("cafile " + t.ca_file + " holds no usable CA certificate: " + ec.message());
  if (t.cert_file.empty()) {
    if (CertAskedIndex() < 0) return fail("cannot reserve session data");
    SSL_CTX_set_client_cert_cb(ctx, NoteCertAsked);
  } else {
    if (!Readable(t.cert_file, &why)) return fail("cannot read certfile " + t.cert_file + ": " + why);
    if (!Readable(t.key_file, &why)) return fail("cannot read keyfile " + t.key_file + ": " + why);
    tls->context.use_certificate_chain_file(t.cert_file, ec);
    if (ec) return fail("certfile " + t.cert_file + " holds no usable certificate: " + ec.message());
    tls->context.use_private_key_file(t.key_file, ssl::context::pem, ec);
    if (ec) return fail("keyfile " + t.key_file + " holds no usable private key: " + ec.message());
    if (SSL_CTX_check_private_key(ctx) != 1)
      return fail("keyfile " + t.key_file + " does not match certfile " + t.cert_file);
  }
  tls->server_name = t.server_name;
  out.value = std::move(tls);
  return out;
}

Stream::Stream(const executor_type& ex, std::shared_ptr<TlsClient> tls)
    : tls_(std::move(tls)), stream_(MakeStream(ex, tls_.get())) {}

Stream::Socket& Stream::socket() {
  if (auto* t = std::get_if<TlsStream>(&stream_)) return t->next_layer();
  return std::get<Socket>(stream_);
}

void Stream::Reset() {
  Close();
  if (!tls_) return;
  // A TLS session is good for one connection only. Made aside first: should that fail, the stream keeps
  // its spent session, whose next handshake then fails (see Handshake), and the caller's loop lives on.
  try {
    TlsStream fresh(get_executor(), tls_->context);
    stream_.emplace<TlsStream>(std::move(fresh));
    spent_ = false;
  } catch (const std::exception&) {
    spent_ = true;
  }
}

bool Stream::client_cert_missing() const {
  const auto* t = std::get_if<TlsStream>(&stream_);
  // native_handle is not const, but reading the session's data changes nothing.
  return t != nullptr &&
         SSL_get_ex_data(const_cast<TlsStream*>(t)->native_handle(), CertAskedIndex()) != nullptr;
}

void Stream::Close() {
  boost::system::error_code ec;
  socket().close(ec);
}

asio::awaitable<Error> Stream::Handshake(std::chrono::milliseconds limit, const std::string& host) {
  auto* t = std::get_if<TlsStream>(&stream_);
  if (t == nullptr) co_return Error();
  if (spent_) co_return Error("redis: tls handshake: cannot make a TLS session");
  spent_ = true;
  SSL* ssl = t->native_handle();
  const std::string& server_name = tls_->server_name.empty() ? host : tls_->server_name;
  const char* name = server_name.c_str();
  boost::system::error_code not_an_address;
  asio::ip::make_address(server_name, not_an_address);
  const bool is_ip = !not_an_address;
  bool named = false;
  if (is_ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SNI carries host names only, never an address.
    named = SSL_set1_host(ssl, name) == 1 && SSL_set_tlsext_host_name(ssl, name) == 1;
  }
  if (!named) co_return Error("redis: tls handshake: cannot use servername " + server_name);

  SteadyTimer timer(get_executor(), limit);
  auto res = co_await (t->async_handshake(ssl::stream_base::client, kTuple) || timer.async_wait(kTuple));
  if (res.index() == 1) co_return Error("redis: tls handshake: i/o timeout");
  auto [ec] = std::get<0>(res);
  if (!ec) co_return Error();
  // The verification's own reason ("hostname mismatch", "unable to get local issuer certificate") says
  // more than the handshake's "certificate verify failed".
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    co_return Error(std::string("redis: tls handshake: certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
  }
  co_return Error("redis: tls handshake: " + ec.message());
}

}  // namespace kiv::db::detail
