/*
 * Plays a TLS upstream that demands client certificates, and prepares the certificates and
 * identity state its clients use. One Shared object, owned by TestUpstream and by the running
 * coroutines, holds the TLS context, the script and the log of connections. A connection passes
 * the handshake callbacks and then serve, which reads one request and plays one answer. Scripted
 * refusals leave the script during a handshake, other answers only after a complete request, so
 * their order must match the order of connections. Script and log have no lock: touch them on the
 * thread that runs the io_context, or while it is not running.
 */
#include "upstream_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/bn.h>

#include "devstack/ca.hpp"
#include "router_identity/platform.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/openssl.hpp"

namespace router_core::fixture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ossl = tarnwheel::openssl;
namespace sample = router_identity::testing;
using asio::ip::tcp;
using router_identity::store::IdentityStore;
using router_identity::store::State;
using tarnwheel::async::as_value;

namespace {

// Turns a failed setup step into an exception, so a test stops there instead of running on
// half-built state. The message carries only what; the error value itself is dropped.
template <class T, class E>
T need(std::expected<T, E> value, const char* what) {
  if (!value) throw std::runtime_error(std::string("test setup failed: ") + what);
  return std::move(*value);
}

// Steps without a result need their own overload, since there is no value to move out.
void need(const std::expected<void, router_identity::IdentityError>& value, const char* what) {
  if (!value) throw std::runtime_error(std::string("test setup failed: ") + what);
}

// As the store writes serials: lower-case hex of the magnitude, no leading zeros.
[[nodiscard]] std::string serial_text(const X509& certificate) {
  // The conversion allocates a new number, which bignum_ptr frees; if it fails, the serial is
  // reported as empty.
  ossl::bignum_ptr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(&certificate), nullptr));
  if (!number) return {};
  const ossl::text_ptr hex(BN_bn2hex(number.get()));
  std::string text(hex.get());
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  // BN_bn2hex writes whole bytes, so a serial of 0x5AF arrives as "05AF", is lowered to "05af" and
  // leaves as "5af". A serial of zero has no other digit to start from and becomes "0".
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

// Created on first use and then shared by all upstreams with foreign_root set. Its certificates do
// not chain to the sample authority, so a client trusting only that one must reject them.
[[nodiscard]] const devstack::ca::Authority& foreign_authority() {
  static const auto ca =
      need(devstack::ca::Authority::create(sample::real_now() - 60 * sample::day), "a second authority");
  return ca;
}

// Ignores OpenSSL's own result: even a valid chain fails here. Returning 0 ends verification, and
// the error set just before decides which alert goes out, here certificate_revoked (44).
int refuse_every_client(int /*preverified*/, X509_STORE_CTX* ctx) {
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REVOKED);
  return 0;
}

// The alert a handshake is to refuse the client's certificate with, 0 for none.
[[nodiscard]] int refusal_index() {
  // OpenSSL hands out a new slot per call, so the index is requested once and kept for the whole
  // process.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The alert number is stored in the pointer value itself, so nothing is allocated or freed. A
// connection that was never marked has a null slot, which reads as 0, meaning no refusal.
[[nodiscard]] std::uint8_t refusal(SSL* ssl) {
  return static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, refusal_index())));
}

// The verification error OpenSSL answers with the alert.
[[nodiscard]] int verify_error_for(std::uint8_t alert) {
  // A verify callback cannot name an alert directly; it sets a verification error and OpenSSL
  // translates that. To support another alert, add an error that OpenSSL maps to it.
  switch (alert) {
    case 40: return X509_V_ERR_APPLICATION_VERIFICATION;
    case 42: return X509_V_ERR_CERT_REJECTED;
    case 44: return X509_V_ERR_CERT_REVOKED;
    case 45: return X509_V_ERR_CERT_HAS_EXPIRED;
    case 48: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    case 80: return X509_V_ERR_OUT_OF_MEM;
    default: throw std::invalid_argument("no verification error sends alert " + std::to_string(alert));
  }
}

int refuse_when_scripted(int preverified, X509_STORE_CTX* ctx) {
  // OpenSSL attaches the connection to the verification context, which is the only way from here
  // back to the mark that on_hello left.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const std::uint8_t alert = ssl == nullptr ? 0 : refusal(ssl);
  // Depth 0 is the client's own certificate, checked after its issuers. Until then OpenSSL's
  // verdict stands, so a chain that is already broken higher up fails with its own error and not
  // with the scripted alert.
  if (alert == 0 || X509_STORE_CTX_get_error_depth(ctx) != 0) return preverified;
  X509_STORE_CTX_set_error(ctx, verify_error_for(alert));
  return 0;
}

// A handshake that is to refuse the certificate must see one: it resumes nothing.
SSL_TICKET_RETURN decrypt_ticket(SSL* ssl, SSL_SESSION* /*session*/, const unsigned char* /*name*/,
                                 std::size_t /*name_length*/, SSL_TICKET_STATUS status, void* /*arg*/) {
  // The mark is already there, because the hello callback runs before any ticket is examined.
  // Ignoring the ticket forces a full handshake, in which the client has to present its
  // certificate.
  if (refusal(ssl) != 0) return SSL_TICKET_RETURN_IGNORE;
  // Unmarked connections resume when the ticket decrypts. An empty or undecryptable ticket leads
  // to a full handshake and a fresh ticket, and any other status aborts.
  switch (status) {
    case SSL_TICKET_SUCCESS: return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW: return SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT: return SSL_TICKET_RETURN_IGNORE_RENEW;
    default: return SSL_TICKET_RETURN_ABORT;
  }
}

}  // namespace

ClientMaterial issue_client() {
  const auto key = sample::new_key();
  const std::int64_t now = sample::real_now();
  // The validity starts 60 before now, so the certificate is already valid when used at once, and
  // ends 20 days ahead.
  const auto issued = sample::issue(key, sample::identity_for(sample::new_uuid()), now - 60, now + 20 * sample::day);
  // The leaf has to come first: TLS sends the chain in this order, and the private key must match
  // the first certificate.
  std::string chain(issued.certificate_pem.view());
  chain.append(issued.chain_pem.view());
  return ClientMaterial{std::move(chain), key.private_key_pem, std::string(issued.serial.view())};
}

// --- the test upstream -----------------------------------------------------------

Answer Answer::respond(unsigned status, std::vector<std::pair<std::string, std::string>> headers) {
  Answer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  return answer;
}

// Only stores the alert. A number without a matching verification error is noticed later, when
// verify_error_for throws during the handshake.
Answer Answer::refuse(std::uint8_t alert) {
  Answer answer;
  answer.kind = Kind::Alert;
  answer.alert = alert;
  return answer;
}

Answer Answer::refuse_early(std::uint8_t alert) {
  Answer answer = refuse(alert);
  answer.kind = Kind::EarlyAlert;
  return answer;
}

// The OpenSSL callbacks receive this object as a raw pointer, so it must outlive every handshake.
// The coroutines ensure that by holding shared ownership while they run.
struct TestUpstream::Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::io_context& io, const tcp::endpoint& at) : context(asio::ssl::context::tls_server), acceptor(io, at) {}

  asio::ssl::context context;
  tcp::acceptor acceptor;
  std::deque<Answer> script;
  std::vector<Seen> seen;
  std::string server_name;  // of the handshake in progress

  // The first callback of every handshake: a scripted refusal of the
  // certificate is noted on the connection before its session is looked at.
  static int on_hello(SSL* ssl, int* /*alert*/, void* arg) {
    // Popping here ties the refusal to this one connection. With a script of refuse(44),
    // respond(404), the first handshake takes 44 and the next connection gets as far as the 404.
    auto& self = *static_cast<Shared*>(arg);
    if (self.next_is(Answer::Kind::Alert)) {
      SSL_set_ex_data(ssl, refusal_index(), reinterpret_cast<void*>(std::uintptr_t{self.script.front().alert}));
      self.script.pop_front();
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Asked in every handshake, whether or not the client sent a name.
  static int on_server_name(SSL* ssl, int* alert, void* arg) {
    // Runs before the server's hello is sent, so a fatal result refuses the client before it could
    // send a certificate. The name is recorded first and is therefore known for refused handshakes
    // too.
    auto& self = *static_cast<Shared*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    self.server_name = name == nullptr ? "" : name;
    if (!self.next_is(Answer::Kind::EarlyAlert)) return SSL_TLSEXT_ERR_OK;
    *alert = self.script.front().alert;
    self.script.pop_front();
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  [[nodiscard]] bool next_is(Answer::Kind kind) const { return !script.empty() && script.front().kind == kind; }

  // A refusal at the front is left in place, since it belongs to the next handshake; the current
  // request gets a plain 200, just as with an empty script.
  Answer take_answer() {
    if (script.empty() || next_is(Answer::Kind::Alert) || next_is(Answer::Kind::EarlyAlert))
      return Answer::respond(200);
    Answer answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  asio::awaitable<void> accept_loop() {
    // Keeps Shared alive in the coroutine's frame after TestUpstream has dropped its own
    // reference.
    const auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_value);
      // Closing the acceptor is the stop signal: the pending accept completes and the loop ends.
      // This check must precede the one on ec, or a closed acceptor would make the loop spin;
      // other errors cost only that one accept.
      if (!acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    const auto self = shared_from_this();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
    // The entry is added before the handshake, so failed connections are logged too. It is
    // addressed by index because other connections may grow the vector during a co_await, which
    // would invalidate a reference.
    const std::size_t index = seen.size();
    seen.emplace_back();
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_value);
    seen[index].server_name = server_name;
    if (handshake_ec) co_return;
    SSL* ssl = stream.native_handle();
    seen[index].handshake = true;
    seen[index].session_reused = SSL_session_reused(ssl) == 1;
    seen[index].tls_version = SSL_get_version(ssl);
    // The certificate is borrowed from the connection and must not be freed here.
    if (const X509* peer = SSL_get0_peer_certificate(ssl)) seen[index].client_serial = serial_text(*peer);

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // A connection that ends before a full request leaves target empty and takes nothing from the
    // script.
    if (auto [ec, n] = co_await http::async_read(stream, buffer, request, as_value); ec) co_return;
    seen[index].target = std::string(request.target());
    for (const auto& field : request) {
      seen[index].headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    Answer answer = take_answer();
    switch (answer.kind) {
      case Answer::Kind::Respond: {
        http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        response.body() = answer.body;
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        response.prepare_payload();
        (void)co_await http::async_write(stream, response, as_value);
        break;
      }
      case Answer::Kind::Break: {
        // Announces 10 bytes but sends 5, so the client sees the connection end in the middle of
        // the body.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345";
        (void)co_await asio::async_write(stream, asio::buffer(head), as_value);
        break;
      }
      case Answer::Kind::Hang: {
        // The suspended coroutine keeps the stream, and with it the connection, open without
        // answering.
        co_await tarnwheel::async::sleep_for(std::chrono::steady_clock::duration::max());
        break;
      }
      case Answer::Kind::Alert:
      case Answer::Kind::EarlyAlert: break;  // taken by handshakes only
    }
    // Closing without close_notify: the client has read what it asked for.
  }
};

TestUpstream::TestUpstream(asio::io_context& io, UpstreamOptions options)
    : shared_(std::make_shared<Shared>(io, tcp::endpoint(options.address, 0))) {
  // Port 0 lets the system pick a free port. The acceptor already listens once Shared is built, so
  // clients may connect before the accept loop first runs; they wait in the backlog.
  const std::int64_t now = sample::real_now();
  const auto& signer = options.foreign_root ? foreign_authority() : sample::authority();
  const auto server =
      need(signer.issue_server(options.hosts, now - sample::day, now + 30 * sample::day), "a server certificate");
  auto& context = shared_->context;
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, options.max_version) != 1) {
    throw std::runtime_error("server versions");
  }
  context.use_certificate_chain(asio::buffer(server.chain_pem));
  context.use_private_key(asio::buffer(server.key_pem.view()), asio::ssl::context::pem);
  // Client certificates are checked against the sample authority even with foreign_root, which
  // changes only the server's own chain.
  context.add_certificate_authority(asio::buffer(sample::authority().root_pem()));
  context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // Reads the mode back so that installing the raw callback keeps the flags set just above.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx),
                     options.refuse_client_certificates ? &refuse_every_client : &refuse_when_scripted);
  SSL_CTX_set_client_hello_cb(ctx, &Shared::on_hello, shared_.get());
  SSL_CTX_set_session_ticket_cb(ctx, nullptr, &decrypt_ticket, nullptr);
  // Resumed sessions must belong to this server.
  static constexpr unsigned char session_context[] = "router-core-test";
  // With client verification on, OpenSSL refuses to resume sessions unless this context is set.
  // The - 1 leaves out the string's terminating zero.
  SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1);
  // SSL_CTX_set_tlsext_servername_callback without its macro's C cast.
  SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(&Shared::on_server_name));
  SSL_CTX_set_tlsext_servername_arg(ctx, shared_.get());
  asio::co_spawn(io, shared_->accept_loop(), asio::detached);
}

TestUpstream::~TestUpstream() {
  // Stops new connections only; those already accepted carry on. The error code overload keeps the
  // destructor from throwing.
  boost::system::error_code ignored;
  shared_->acceptor.close(ignored);
}

tcp::endpoint TestUpstream::endpoint() const { return shared_->acceptor.local_endpoint(); }

std::string TestUpstream::url(std::string_view path) const {
  const auto at = endpoint();
  const std::string host = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
  return "https://" + host + ":" + std::to_string(at.port()) + std::string(path);
}

// Replaces whatever was left of an earlier script.
void TestUpstream::script(std::vector<Answer> answers) { shared_->script.assign(answers.begin(), answers.end()); }

// The reference follows later connections, but references to single entries may dangle once
// another connection is logged.
const std::vector<Seen>& TestUpstream::seen() const noexcept { return shared_->seen; }

// --- identity store ------------------------------------------------------------------

IdentityHome::IdentityHome() : store_(need(IdentityStore::for_runtime(dir_.path(), sample::trust()), "the store")) {}

State IdentityHome::state() const { return need(store_->read(), "reading the state"); }

std::optional<std::string> IdentityHome::last_error() const {
  const auto current = state();
  if (!current.last_error) return std::nullopt;
  // Copied, because current is a local that goes away with its buffer on return.
  return std::string(current.last_error->view());
}

void IdentityHome::set_last_error(std::optional<std::string_view> code) const {
  need(store_->change([&](State& s) -> std::expected<void, router_identity::IdentityError> {
    if (code) {
      s.last_error = tarnwheel::SecretBuffer(*code);
    } else {
      s.last_error.reset();
    }
    return {};
  }),
       "setting last_error");
}

void IdentityHome::login(std::int64_t not_before, std::int64_t not_after, std::int64_t at) {
  // The login supplies the key and device id the certificate must be issued for, and its
  // generation goes back into the activation to tie both halves together.
  const auto begun =
      need(store_->begin_login(router_identity::store::linux_cli_kind, "test laptop", at), "beginning a login");
  const auto issued =
      sample::issue(begun.pending.key, sample::identity_for(begun.pending.device_id), not_before, not_after);
  need(store_->activate_login(begun.generation, issued, at), "activating");
}

void IdentityHome::renew(std::int64_t now, std::int64_t not_after) {
  const auto begun = need(store_->begin_renewal(now), "beginning a renewal");
  // A new key but the active certificate's identity: a renewal keeps who the device is. An active
  // identity from login must therefore exist first.
  const auto issued = sample::issue(begun.renewal.key, begun.active.certificate.identity, now - 60, not_after);
  need(store_->activate_renewal(begun.generation, begun.renewal.operation_id, issued, now), "activating the renewal");
}

void IdentityHome::put_document(const State& state) const { put_bytes(tarnwheel::json::write(state).view()); }

void IdentityHome::put_bytes(std::string_view bytes) const {
  // Needs no valid content, so tests can plant a damaged document for the store to read.
  need(router_identity::platform::atomic_write(store_->dir() / "state.json", tarnwheel::SecretBuffer(bytes)),
       "writing the document");
}

// --- a port nobody serves -----------------------------------------------------------

Listener::Listener(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

std::string Listener::url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

bool Listener::connected() {
  // Without this, accept would block when nobody has connected; now it fails at once and the
  // answer is false.
  acceptor_.non_blocking(true);
  boost::system::error_code ec;
  // Each true answer uses up one waiting connection, which closes on return: after a single
  // connect, the first call gives true and the second false.
  tcp::socket socket = acceptor_.accept(ec);
  return !ec;
}

}  // namespace router_core::fixture
