// The HTTPS backend: one POST per fresh TLS connection, errors as values.
#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include <boost/url/parse.hpp>

#include "router_identity/crypto.hpp"
#include "router_identity/transport.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/openssl.hpp"

namespace router_identity::client {

namespace openssl = tarnwheel::openssl;
using tarnwheel::SecretBuffer;
using tarnwheel::WipingAllocator;
using tarnwheel::async::as_value;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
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

// Where one request goes, taken from an https origin.
struct Target {
  std::string host;       // for resolving and certificate checks: no brackets
  std::string port;       // 443 unless the origin names one
  std::string authority;  // the Host header: as written in the origin
  bool is_address = false;
};

std::optional<Target> parse_origin(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return std::nullopt;
  if (url->scheme_id() != boost::urls::scheme::https || url->has_userinfo() || !url->encoded_path().empty() ||
      url->has_query() || url->has_fragment()) {
    return std::nullopt;
  }
  Target target;
  switch (url->host_type()) {
    case boost::urls::host_type::name: break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: target.is_address = true; break;
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none: return std::nullopt;
  }
  target.host = url->host_address();
  if (target.host.empty() || target.host.find('\0') != std::string::npos) return std::nullopt;
  if (url->has_port()) {
    if (url->port_number() == 0) return std::nullopt;
    target.port = std::to_string(url->port_number());
  } else {
    target.port = "443";
  }
  target.authority = url->encoded_host_and_port();
  return target;
}

int pem_no_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return -1; }

// The one place that configures a client context: TLS 1.2 or 1.3 and the
// system trust roots (so SSL_CERT_FILE and SSL_CERT_DIR apply). Host name
// checks are set per connection.
std::expected<openssl::ssl_ctx_ptr, IdentityError> builder() {
  openssl::ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(IdentityError::ServiceUnavailable);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return std::unexpected(IdentityError::ServiceUnavailable);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::shared_ptr<ssl::context> adopt(openssl::ssl_ctx_ptr ctx) {
  return std::make_shared<ssl::context>(ctx.release());
}

std::expected<std::vector<openssl::x509_ptr>, IdentityError> parse_certificates(std::string_view pem) {
  auto ders = crypto::certificates(pem);
  if (!ders) return std::unexpected(IdentityError::CertificateInvalid);
  std::vector<openssl::x509_ptr> out;
  out.reserve(ders->size());
  for (const auto& der : *ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return std::unexpected(IdentityError::CertificateInvalid);
    openssl::x509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::unexpected(IdentityError::CertificateInvalid);
    out.push_back(std::move(cert));
  }
  return out;
}

std::expected<openssl::evp_pkey_ptr, IdentityError> parse_private_key(const SecretBuffer& pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(IdentityError::CertificateInvalid);
  openssl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(IdentityError::ServiceUnavailable);
  // An encrypted key must fail here, not wait for a passphrase on the terminal.
  openssl::evp_pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_no_passphrase, nullptr));
  if (!key) return std::unexpected(IdentityError::CertificateInvalid);
  return key;
}

// The client configuration of one Renew: the active identity as the client
// certificate chain and key, the relay roots beside the system's.
std::expected<std::shared_ptr<ssl::context>, IdentityError> relay_context(const store::ActiveIdentity& identity,
                                                                          std::string_view relay_roots_pem) {
  auto roots = parse_certificates(relay_roots_pem);
  if (!roots) return std::unexpected(roots.error());
  if (roots->empty()) return std::unexpected(IdentityError::CertificateInvalid);
  auto leaf_and_more = parse_certificates(identity.certificate.certificate_pem);
  if (!leaf_and_more) return std::unexpected(leaf_and_more.error());
  if (leaf_and_more->empty()) return std::unexpected(IdentityError::CertificateInvalid);
  auto chain = parse_certificates(identity.certificate.chain_pem);
  if (!chain) return std::unexpected(chain.error());
  auto key = parse_private_key(identity.key.private_key_pem);
  if (!key) return std::unexpected(key.error());

  auto ctx = builder();
  if (!ctx) return std::unexpected(ctx.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
  for (const auto& root : *roots) {
    if (X509_STORE_add_cert(store, root.get()) != 1) return std::unexpected(IdentityError::ServiceUnavailable);
  }
  if (SSL_CTX_use_certificate(ctx->get(), leaf_and_more->front().get()) != 1) {
    return std::unexpected(IdentityError::CertificateInvalid);
  }
  // Whatever follows the leaf, in the certificate text and then the chain,
  // is sent as the chain, in that order.
  auto add_chain = [&](const std::vector<openssl::x509_ptr>& certs, std::size_t from) {
    for (std::size_t i = from; i < certs.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx->get(), certs[i].get()) != 1) return false;
    }
    return true;
  };
  if (!add_chain(*leaf_and_more, 1) || !add_chain(*chain, 0)) return std::unexpected(IdentityError::ServiceUnavailable);
  if (SSL_CTX_use_PrivateKey(ctx->get(), key->get()) != 1 || SSL_CTX_check_private_key(ctx->get()) != 1) {
    return std::unexpected(IdentityError::CertificateInvalid);
  }
  return adopt(std::move(*ctx));
}

// Name servers may stall far past any limit and a running lookup cannot be
// interrupted, so the lookup is left behind at the deadline; its result then
// lands in state nobody reads.
asio::awaitable<std::optional<tcp::resolver::results_type>> resolve(const Target& target,
                                                                     steady_clock::time_point deadline) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    std::optional<tcp::resolver::results_type> results;
    bool done = false;
  };
  // Runs on a strand: the lookup's handler and this coroutine never overlap.
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->wake.expires_at(deadline);
  const auto flags = target.is_address ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                                       : tcp::resolver::numeric_service;
  lookup->resolver.async_resolve(target.host, target.port, flags,
                                 [lookup](const beast::error_code& ec, tcp::resolver::results_type results) {
                                   lookup->done = true;
                                   if (!ec && !results.empty()) lookup->results = std::move(results);
                                   lookup->wake.cancel();
                                 });
  if (!lookup->done) co_await lookup->wake.async_wait(as_value);
  if (!lookup->done) {
    lookup->resolver.cancel();
    co_return std::nullopt;
  }
  co_return std::move(lookup->results);
}

bool expect_peer(SSL* ssl, const Target& target) {
  if (target.is_address) {
    // Addresses are checked against the certificate's IP entries and never sent as a server name.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 && SSL_set1_host(ssl, target.host.c_str()) == 1;
}

struct Limits {
  steady_clock::time_point connect_by;
  steady_clock::time_point answer_by;
};

asio::awaitable<std::expected<Reply, IdentityError>> exchange(std::shared_ptr<ssl::context> tls, Target target,
                                                              std::string_view target_path, SecretBuffer body,
                                                              Limits limits) {
  constexpr auto unavailable = std::unexpected(IdentityError::ServiceUnavailable);
  auto addresses = co_await resolve(target, limits.connect_by);
  if (!addresses) co_return unavailable;

  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, *tls);
  if (!expect_peer(stream.native_handle(), target)) co_return unavailable;
  auto& socket = beast::get_lowest_layer(stream);

  socket.expires_at(std::min(limits.connect_by, limits.answer_by));
  if (auto [ec, endpoint] = co_await socket.async_connect(*addresses, as_value); ec) co_return unavailable;
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, as_value); ec) co_return unavailable;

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
    auto ctx = builder();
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
  std::string_view origin = config.origins.enroll;
  if (endpoint != Endpoint::Renew) {
    auto shared_tls = shared_->enroll_context();
    if (!shared_tls) co_return std::unexpected(shared_tls.error());
    tls = std::move(*shared_tls);
  } else {
    if (!identity) co_return std::unexpected(IdentityError::ReauthRequired);
    auto relay_tls = relay_context(*identity, config.relay_roots_pem);
    if (!relay_tls) co_return std::unexpected(relay_tls.error());
    tls = std::move(*relay_tls);
    origin = config.origins.relay;
  }
  identity.reset();

  auto target = parse_origin(origin);
  if (!target) co_return std::unexpected(IdentityError::ServiceUnavailable);
  const Limits limits{started + config.connect_timeout, started + config.exchange_timeout};
  try {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, exchange(std::move(tls), std::move(*target), path(endpoint), std::move(body), limits),
        asio::use_awaitable);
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
