// The HTTPS backend: one POST per fresh TLS connection, errors as values.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/optional/optional.hpp>

#include "router_identity/transport.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/tls_client.hpp"
#include "tarnwheel/x509.hpp"

namespace router_identity::client {

namespace openssl = tarnwheel::openssl;
namespace tls_client = tarnwheel::tls_client;
namespace x509 = tarnwheel::x509;
using tarnwheel::SecretBuffer;
using tarnwheel::WipingAllocator;
using tarnwheel::async::as_value;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using steady_clock = std::chrono::steady_clock;

struct HttpsBackend::Shared {
  HttpsConfig config;
  // The shared client configuration, made on the first request: loading the
  // system trust store costs tens of milliseconds, and most commands (status
  // above all) never reach the service.
  mutable std::once_flag enroll_tls_once;
  mutable std::expected<std::shared_ptr<ssl::context>, IdentityError> enroll_tls =
      std::unexpected(IdentityError::ServiceUnavailable);

  [[nodiscard]] std::expected<std::shared_ptr<ssl::context>, IdentityError> enroll_context() const;
};

namespace {

// A message body kept in SecretBuffer: requests carry verifiers, keys and
// signatures. Reading stops past max_reply_bytes whatever the framing.
struct SecretBody {
  using value_type = SecretBuffer;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length > max_reply_bytes) {
        ec = http::error::body_limit;
        return;
      }
      if (length) body_.reserve(static_cast<std::size_t>(*length));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        if (buffer.size() > max_reply_bytes - body_.size()) {
          ec = http::error::body_limit;
          return taken;
        }
        body_.append({static_cast<const char*>(buffer.data()), buffer.size()});
        taken += buffer.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool IsRequest, class Fields>
    writer(const http::header<IsRequest, Fields>& /*header*/, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_ || body_.empty()) return boost::none;
      done_ = true;
      return std::make_pair(const_buffers_type(body_.data(), body_.size()), false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

IdentityError identity_error(tls_client::Error error) noexcept {
  switch (error) {
    case tls_client::Error::InvalidMaterial: return IdentityError::CertificateInvalid;
    case tls_client::Error::Library: return IdentityError::ServiceUnavailable;
    case tls_client::Error::Unreachable: return IdentityError::ServiceUnavailable;
  }
  return IdentityError::ServiceUnavailable;  // unreachable: every kind is listed above
}

std::shared_ptr<ssl::context> adopt(openssl::ssl_ctx_ptr ctx) {
  return std::make_shared<ssl::context>(ctx.release());
}

// The client configuration of one Renew: the relay roots beside the
// system's, and the active identity as the client certificate chain and key.
// The context itself holds no key: the identity is offered on the one
// connection and dropped there once the handshake is done.
struct RelayTls {
  std::shared_ptr<ssl::context> context;
  tls_client::ClientIdentity identity;
};

std::expected<RelayTls, IdentityError> relay_tls(const store::ActiveIdentity& identity,
                                                 std::string_view relay_roots_pem) {
  constexpr auto invalid = std::unexpected(IdentityError::CertificateInvalid);
  auto roots = x509::certificates(relay_roots_pem);
  if (!roots || roots->empty()) return invalid;
  auto leaf_and_more = x509::certificates(identity.certificate.certificate_pem);
  if (!leaf_and_more || leaf_and_more->empty()) return invalid;
  auto chain = x509::certificates(identity.certificate.chain_pem);
  if (!chain) return invalid;
  auto key = x509::private_key(identity.key.private_key_pem);
  if (!key) return invalid;

  // Whatever follows the leaf, in the certificate text and then the chain,
  // is sent as the chain, in that order.
  tls_client::ClientIdentity client{std::move(*leaf_and_more), std::move(key)};
  for (auto& certificate : *chain) client.chain.push_back(std::move(certificate));
  auto ctx = tls_client::make_context(
      {.min_version = tls_client::MinVersion::Tls12, .system_anchors = true, .anchors = *roots});
  if (!ctx) return std::unexpected(identity_error(ctx.error()));
  return RelayTls{adopt(std::move(*ctx)), std::move(client)};
}

struct Limits {
  steady_clock::time_point connect_by;
  steady_clock::time_point answer_by;
};

asio::awaitable<std::expected<Reply, IdentityError>> exchange(std::shared_ptr<ssl::context> tls,
                                                              std::optional<tls_client::ClientIdentity> identity,
                                                              tls_client::Target target,
                                                              std::string_view target_path, SecretBuffer body,
                                                              Limits limits) {
  constexpr auto unavailable = std::unexpected(IdentityError::ServiceUnavailable);
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, *tls);
  SSL& connection = *stream.native_handle();
  if (!tls_client::expect_peer(connection, target)) co_return unavailable;
  if (identity) {
    const auto offered = tls_client::use_identity(connection, *identity);
    identity.reset();  // the connection holds the only reference to the key now
    if (!offered) co_return std::unexpected(identity_error(offered.error()));
  }
  auto& socket = beast::get_lowest_layer(stream);

  // Resolving, connecting and the handshake share the earlier of the two limits.
  if (!co_await tls_client::connect(socket, target, std::min(limits.connect_by, limits.answer_by))) {
    co_return unavailable;
  }
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, as_value);
  // The key signed the handshake and is not needed again on this connection.
  SSL_certs_clear(&connection);
  if (handshake_ec) co_return unavailable;

  socket.expires_at(limits.answer_by);
  http::request<SecretBody> request{http::verb::post, target_path, 11};
  request.set(http::field::host, target.authority);
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(stream, request, as_value); ec) co_return unavailable;

  beast::basic_flat_buffer<WipingAllocator<char>> buffer;
  http::response_parser<SecretBody> parser;
  parser.body_limit(max_reply_bytes);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_value); ec) co_return unavailable;

  Reply reply;
  reply.status = static_cast<std::uint16_t>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, IdentityError> HttpsBackend::Shared::enroll_context() const {
  std::call_once(enroll_tls_once, [this] {
    auto ctx = tls_client::make_context({.min_version = tls_client::MinVersion::Tls12, .system_anchors = true});
    if (ctx) enroll_tls = adopt(std::move(*ctx));
  });
  return enroll_tls;
}

HttpsBackend::HttpsBackend(std::unique_ptr<const Shared> shared) : shared_(std::move(shared)) {}
HttpsBackend::~HttpsBackend() = default;

std::expected<std::shared_ptr<HttpsBackend>, IdentityError> HttpsBackend::create(HttpsConfig config) {
  try {
    auto shared = std::make_unique<Shared>();
    shared->config = std::move(config);
    return std::make_shared<HttpsBackend>(std::move(shared));
  } catch (const std::exception&) {
    return std::unexpected(IdentityError::ServiceUnavailable);
  }
}

asio::awaitable<std::expected<Reply, IdentityError>> HttpsBackend::post(Endpoint endpoint, SecretBuffer body,
                                                                         std::optional<store::ActiveIdentity> identity) {
  const auto started = steady_clock::now();
  const HttpsConfig& config = shared_->config;
  std::shared_ptr<ssl::context> tls;
  std::optional<tls_client::ClientIdentity> client;
  std::string_view origin = config.origins.enroll;
  if (endpoint != Endpoint::Renew) {
    auto shared_tls = shared_->enroll_context();
    if (!shared_tls) co_return std::unexpected(shared_tls.error());
    tls = std::move(*shared_tls);
  } else {
    if (!identity) co_return std::unexpected(IdentityError::ReauthRequired);
    auto relay = relay_tls(*identity, config.relay_roots_pem);
    if (!relay) co_return std::unexpected(relay.error());
    tls = std::move(relay->context);
    client = std::move(relay->identity);
    origin = config.origins.relay;
  }
  identity.reset();

  auto target = tls_client::parse_origin(origin);
  if (!target) co_return std::unexpected(IdentityError::ServiceUnavailable);
  const Limits limits{started + config.connect_timeout, started + config.exchange_timeout};
  try {
    // Runs on the caller's executor, which runs one handler at a time: the
    // resolver's completion, the stream's deadline timer and this coroutine
    // never overlap, so no strand is needed.
    auto exchanged = exchange(std::move(tls), std::move(client), std::move(*target), path(endpoint), std::move(body), limits);
    co_return co_await std::move(exchanged);
  } catch (const std::exception&) {
    // Allocation and TLS object creation report by throwing; to callers it is one more transport failure.
    co_return std::unexpected(IdentityError::ServiceUnavailable);
  }
}

std::expected<std::shared_ptr<WireBackend>, IdentityError> make_https_backend(std::string_view relay_roots_pem) {
  auto backend = HttpsBackend::create(HttpsConfig{compiled_origins(), std::string(relay_roots_pem)});
  if (!backend) return std::unexpected(backend.error());
  return std::shared_ptr<WireBackend>(std::move(*backend));
}

}  // namespace router_identity::client
