/*
 * Provides the surroundings for proxy tests: a development stack with a relay, a router in front
 * of it, a client working on raw sockets, a TLS relay whose conduct each test scripts, and a
 * listener that never accepts. A test starts the Stack first, because Router::start takes the
 * client authority, the server root and the relay address from it. Bytes then go from Client to
 * the router's port and on to the upstream, and the test looks at the reply, at the router's
 * events and at the relay's records. Stack, Router and HostileRelay each run a thread of their
 * own, which their destructors stop and join.
 */
#include "proxy_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "router_core/handlers.hpp"
#include "router_core/probe.hpp"
#include "router_core/tls.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::proxy::fixture {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace store = router_identity::store;
using Clock = std::chrono::steady_clock;

// Applies to each wait for more bytes, not to a whole reply, so a slow but steady stream can take
// longer.
constexpr auto read_limit = 10s;

[[nodiscard]] std::uint16_t port_of(std::string_view origin) {
  return static_cast<std::uint16_t>(std::stoi(std::string(origin.substr(origin.rfind(':') + 1))));
}

// Bad input becomes a marker text instead of an error, so it shows up in the failing comparison of
// the test.
[[nodiscard]] std::string decoded(const boost::json::value& text) {
  auto bytes = router_identity::crypto::base64url_decode(text.as_string());
  if (!bytes) return "<not base64url>";
  return std::string(bytes->view());
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the final sleep. It is called on the caller's thread, so whatever it reads from
// another thread needs its own synchronisation.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// --- Stack --------------------------------------------------------------------

std::unique_ptr<Stack> Stack::start() {
  std::unique_ptr<Stack> stack(new Stack());
  devstack::service::Options options;
  options.state_dir = stack->dir_.path() / "state";
  // Port 0 leaves the choice of a free port to the system, which lets several stacks run side by
  // side; the real ones are read from addresses() later.
  options.enroll_port = 0;
  options.relay_port = 0;
  options.control_port = 0;
  options.auto_approve = true;
  auto created = devstack::service::Devstack::create(options);
  if (!created) {
    ADD_FAILURE() << "the development stack did not start: " << devstack::service::to_string(created.error());
    return nullptr;
  }
  stack->stack_ = std::move(*created);
  // The thread holds a plain pointer to the stack owned by stack_. From here on an early return is
  // still clean, because dropping the unique_ptr runs ~Stack, which stops and joins this thread.
  stack->runner_ = std::thread([s = stack->stack_.get()] { s->run(); });
  std::ifstream root(options.state_dir / "server-root.pem");
  std::stringstream text;
  text << root.rdbuf();
  stack->server_root_pem_ = text.str();
  auto authority = devstack::ca::Authority::load(options.state_dir / "client-ca");
  // A missing root file yields an empty string rather than a stream error, so emptiness is the
  // test for it.
  if (!authority || stack->server_root_pem_.empty()) {
    ADD_FAILURE() << "the development stack's authorities cannot be read";
    return nullptr;
  }
  stack->authority_.emplace(std::move(*authority));
  return stack;
}

Stack::~Stack() {
  // Empty when create() failed; then no thread was started either.
  if (!stack_) return;
  stack_->stop();
  if (runner_.joinable()) runner_.join();
}

// One request on a connection of its own, written by hand. Content-Length is sent even for an
// empty body, and status 0 stands for no readable reply, which no real HTTP status can be mistaken
// for.
std::pair<unsigned, std::string> Stack::control(std::string_view method, std::string_view target,
                                                std::string_view body) const {
  Client client(port_of(stack_->addresses().control_url));
  std::string request(method);
  request.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  client.send(request);
  auto reply = client.reply();
  if (!reply) return {0, ""};
  return {reply->status, reply->body};
}

bool Stack::script(std::string_view answers) const {
  return control("POST", "/control/upstream/script", answers).first == 200;
}

bool Stack::reset() const { return control("POST", "/control/upstream/reset").first == 200; }

std::vector<Record> Stack::records() const {
  const auto [status, body] = control("GET", "/control/upstream/requests");
  std::vector<Record> out;
  if (status != 200) {
    ADD_FAILURE() << "the relay's records cannot be read";
    return out;
  }
  // Unexpected JSON throws here or in the accessors below, which fails the test.
  const boost::json::value parsed = boost::json::parse(body);
  for (const auto& value : parsed.as_array()) {
    const auto& r = value.as_object();
    Record record;
    record.head = decoded(r.at("head_base64url"));
    // Cuts the target out of the request line. For "GET /a HTTP/1.1" the spaces are at 3 and 6, so
    // the piece starts at 4 and has 6 - 3 - 1 = 2 characters, "/a".
    const auto first_space = record.head.find(' ');
    const auto second_space = record.head.find(' ', first_space + 1);
    record.target = record.head.substr(first_space + 1, second_space - first_space - 1);
    record.body = decoded(r.at("body_base64url"));
    record.body_length = r.at("body_length").to_number<std::uint64_t>();
    record.framing = std::string(r.at("framing").as_string());
    record.complete = r.at("complete").as_bool();
    record.answer = std::string(r.at("answer").as_string());
    record.connection = r.at("connection").to_number<std::uint64_t>();
    out.push_back(std::move(record));
  }
  return out;
}

// Polls the relay until it holds at least `count` records. When the limit passes first, the last
// reading is returned as it is, so the caller still has to check the size.
std::vector<Record> Stack::records_once(std::size_t count) const {
  std::vector<Record> current;
  (void)eventually([&] {
    current = records();
    return current.size() >= count;
  });
  return current;
}

// --- Router -------------------------------------------------------------------

std::unique_ptr<Router> Router::start(const Stack& stack, RouterOptions options) {
  // Filled in step by step; every early return destroys it through ~Router, which must therefore
  // cope with a router whose thread never started.
  std::unique_ptr<Router> router(new Router());
  auto trust = router_identity::crypto::IdentityTrust::create(stack.client_authority().root_pem());
  if (!trust) {
    ADD_FAILURE() << "no trust in the client authority";
    return nullptr;
  }
  auto made = store::IdentityStore::for_runtime(router->data_.path(), std::move(*trust));
  if (!made) {
    ADD_FAILURE() << "no identity store";
    return nullptr;
  }
  router->store_.emplace(std::move(*made));
  if (options.with_identity) {
    // Issued by the stack's own client authority, which its relay trusts.
    auto key = router_identity::testing::new_key();
    const auto identity = router_identity::testing::identity_for(router_identity::testing::new_uuid().view());
    const auto now = router_identity::testing::real_now();
    // The request in `key` is read here, before `key` is moved into the active identity below. The
    // certificate runs from a minute ago for an hour, by the real clock.
    auto issued = stack.client_authority().issue(key.csr_pem, router_identity::testing::to_authority(identity),
                                                 now - 60, now + 3600);
    if (!issued) {
      ADD_FAILURE() << "the client authority did not issue";
      return nullptr;
    }
    store::ActiveIdentity active{std::move(key), router_identity::testing::to_wire(*issued)};
    const auto installed =
        router->store_->change([&](store::State& state) -> std::expected<void, router_identity::IdentityError> {
          state.generation += 1;
          state.active = active;
          return {};
        });
    if (!installed) {
      ADD_FAILURE() << "the identity was not stored";
      return nullptr;
    }
  }

  // A test can pass another root here to make the router distrust the relay's certificate;
  // otherwise it trusts the stack's own server root.
  const auto materials =
      tls::TlsMaterials::from_identity(*router->store_, options.server_root_pem.value_or(stack.server_root_pem()));
  auto transport = tls::MtlsTransport::make(materials, false);
  if (!transport) {
    ADD_FAILURE() << "no transport";
    return nullptr;
  }
  const std::string upstream_text = options.upstream.value_or(stack.relay_url());
  auto upstream = boost::urls::parse_uri(upstream_text);
  if (!upstream) {
    ADD_FAILURE() << "not a URL: " << upstream_text;
    return nullptr;
  }

  handlers::BuildInfo build = handlers::BuildInfo::make("0.6.0", "1db9923", "unknown", "tarnwheel-production");
  build.upstream_auth = true;
  Router* self = router.get();
  // The fields are given by position, so their order must follow the declaration of ServingParams.
  // The event callback runs on the router's thread while events() is called from the test's, hence
  // the lock.
  ServingParams params{build,
                       "2026-12-14T18:35:00Z",
                       boost::urls::url(*upstream),
                       *transport,
                       probe::Prober(*transport, boost::urls::url(*upstream), 5s),
                       [self](ProxyLog event) {
                         const std::lock_guard lock(self->mutex_);
                         self->events_.push_back(std::move(event));
                       },
                       options.max_in_flight,
                       options.request_timeout,
                       options.header_read_timeout,
                       router->counters_};
  router->serving_ = make_serving(std::move(params), router->io_.get_executor());
  router->send_buffer_ = options.send_buffer;

  auto& acceptor = router->acceptor_.emplace(router->io_);
  const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.bind(local);
  // Listening starts before the thread does, so a client may connect as soon as start() returns;
  // the kernel queues it until the loop accepts.
  acceptor.listen();
  router->port_ = acceptor.local_endpoint().port();
  // Spawned before the thread calls run(), which would return at once if the io_context had no
  // work.
  asio::co_spawn(router->io_, router->accept_loop(), asio::detached);
  router->thread_ = std::thread([self] { self->io_.run(); });
  return router;
}

// Runs until accepting fails, which is how closing the acceptor in ~Router ends it. Each
// connection becomes a separate coroutine on the same io_context.
asio::awaitable<void> Router::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(tarnwheel::async::as_value);
    if (ec) co_return;
    // Zero keeps the system's default size.
    if (send_buffer_ > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer_));
    // One signal per connection, kept after the connection ends. The slot refers back to its
    // signal, so an entry must stay at its address while later ones are added.
    auto& signal = signals_.emplace_back();
    // Counted before the connection is spawned, so ended_ can never overtake accepted_; the
    // destructor waits for the two to be equal.
    ++accepted_;
    asio::co_spawn(io_, serve_connection(std::move(socket), serving_),
                   asio::bind_cancellation_slot(signal.slot(), [this](const std::exception_ptr& error) {
                     // A connection that ends with an exception counts as both failed and ended.
                     if (error) ++failed_;
                     ++ended_;
                   }));
  }
}

void Router::cancel_connections() {
  // Posted because cancellation signals are not thread-safe: they must be emitted on the thread
  // that runs the connections. The acceptor stays open, so new clients are still served.
  asio::post(io_, [this] {
    for (auto& signal : signals_) signal.emit(asio::cancellation_type::terminal);
  });
}

// Closes the acceptor and cancels the connections on the router's thread, then waits for every
// connection to end before stopping the context, so that their coroutines can unwind normally. The
// wait is bounded, and stop() makes the join possible even if a connection hangs. When start()
// gave up early no thread runs the posted work, so the empty acceptor_ is not touched.
Router::~Router() {
  asio::post(io_, [this] {
    acceptor_->close();
    for (auto& signal : signals_) signal.emit(asio::cancellation_type::terminal);
  });
  (void)eventually([this] { return ended() == accepted(); });
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<ProxyLog> Router::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

// An unreadable store and a store without an error both give an empty string.
std::string Router::last_error() const {
  auto state = store_->read();
  if (!state || !state->last_error) return "";
  return std::string(state->last_error->view());
}

// Turns events into text that a test can compare in one go, a line for each in order. An access to
// /a answered with 200 and 5 bytes reads "Access GET /a 200 5"; an event that is neither Access
// nor Failure gives "BodyError".
std::string lines(const std::vector<ProxyLog>& events) {
  std::string out;
  for (const auto& event : events) {
    if (const auto* a = std::get_if<Access>(&event)) {
      out += "Access " + std::string(a->method.view()) + " " + std::string(a->path.view()) + " " +
             std::to_string(a->status) + " " + std::to_string(a->bytes) + "\n";
    } else if (const auto* f = std::get_if<Failure>(&event)) {
      out += "Failure " + std::to_string(f->status) + " " + f->code + " " + std::string(f->method.view()) + " " +
             std::string(f->path.view()) + "\n";
    } else {
      out += "BodyError\n";
    }
  }
  return out;
}

// --- Client -------------------------------------------------------------------

Client::Client(std::uint16_t port, int receive_buffer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) return;
  // Has to happen before connect(), because the TCP window scale is settled in the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect drops the descriptor. From then on send() does nothing and the reading
  // methods report no data, so the test notices at its first reply.
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd_.reset();
}

// Sends everything, in as many pieces as the kernel takes. An error ends it silently, since a
// router may rightly close before the whole request is written; MSG_NOSIGNAL turns the SIGPIPE of
// that case into an error.
void Client::send(std::string_view bytes) {
  while (!bytes.empty() && fd_) {
    const auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends only the sending direction; the reply can still be read.
void Client::shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }

// Appends one piece of input to pending_. False covers the time limit, the end of the connection
// and an error alike.
bool Client::fill() {
  if (!fd_) return false;
  pollfd ready{fd_.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(read_limit).count())) <= 0) return false;
  std::array<char, 65536> piece;
  const auto n = ::recv(fd_.get(), piece.data(), piece.size(), 0);
  if (n <= 0) return false;
  pending_.append(piece.data(), static_cast<std::size_t>(n));
  return true;
}

// Feeds pending_ to the parser and reads more only when that is not enough. With `body` false it
// stops after the header; otherwise it stops at the end of the message or once `stop_after` body
// bytes are there. The parser has to be set up by the caller.
bool Client::parse(bool body, std::size_t stop_after) {
  auto& parser = *parser_;
  for (;;) {
    if (!pending_.empty()) {
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(pending_), ec);
      // Only what the parser used is removed. The remainder may be the unread body after
      // head_only(), or the start of the next reply on the connection.
      pending_.erase(0, used);
      // need_more only means that the input stops mid-message, so the loop goes on to read.
      if (ec && ec != http::error::need_more) return false;
    }
    if (!body && parser.is_header_done()) return true;
    if (body && (parser.is_done() || (parser.is_header_done() && parser.get().body().size() >= stop_after)))
      return true;
    if (!fill()) {
      if (!body || !parser.is_header_done()) return false;
      beast::error_code ec;  // the end of the connection ends a body delimited by it
      // put_eof succeeds only for a body without a length or chunking; one cut short of its
      // Content-Length gives an error and no reply.
      parser.put_eof(ec);
      return !ec && parser.is_done();
    }
  }
}

// Leaves the parser in place, so that a following reply() carries on with the body of this same
// message.
std::optional<Reply> Client::head_only() {
  parser_.emplace();
  parser_->eager(false);  // the body stays unread
  parser_->body_limit(boost::none);
  chunks_.clear();
  // The parser keeps a reference to the callback and does not copy it, which is why on_chunk_ is a
  // member.
  parser_->on_chunk_header(on_chunk_);
  if (!parse(false, 0)) return std::nullopt;
  Reply out;
  out.status = parser_->get().result_int();
  out.headers = parser_->get().base();
  return out;
}

// Reads a whole reply, or finishes one begun by head_only(); in that case the existing parser is
// kept and `head_request` has no effect. After an early stop through `stop_after` the remaining
// body is still on the connection, so the next thing to call is rest() or ending(), not another
// reply().
std::optional<Reply> Client::reply(bool head_request, std::size_t stop_after) {
  if (!parser_) {
    parser_.emplace();
    parser_->eager(true);
    parser_->body_limit(boost::none);
    // The answer to HEAD may carry a Content-Length with no body behind it; without skip the
    // parser would wait for bytes that never come.
    if (head_request) parser_->skip(true);
    chunks_.clear();
    parser_->on_chunk_header(on_chunk_);
  }
  // Needed when head_only() created the parser, as it switched eager parsing off and the parser
  // would otherwise pause between parts of the message.
  parser_->eager(true);
  const bool done = parse(true, stop_after);
  if (!done) {
    parser_.reset();
    return std::nullopt;
  }
  Reply out;
  out.status = parser_->get().result_int();
  out.headers = parser_->get().base();
  out.body = parser_->get().body();
  out.chunked = parser_->chunked();
  out.chunks = chunks_;
  parser_.reset();
  return out;
}

// For tests that care about the bytes but not about how the connection ended.
std::optional<std::string> Client::rest() {
  auto end = ending();
  if (!end) return std::nullopt;
  return std::move(end->bytes);
}

// Reads up to the end of the connection and tells an orderly close from a reset. The result
// includes bytes that earlier calls left in pending_. Nothing is returned if the connection stays
// open and silent for the read limit.
std::optional<Client::Ending> Client::ending() {
  for (;;) {
    if (!fd_) return std::nullopt;
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(read_limit).count())) <= 0) return std::nullopt;
    std::array<char, 65536> piece;
    const auto n = ::recv(fd_.get(), piece.data(), piece.size(), 0);
    if (n <= 0) return Ending{std::exchange(pending_, {}), n < 0 && errno == ECONNRESET};
    pending_.append(piece.data(), static_cast<std::size_t>(n));
  }
}

// --- HostileRelay -------------------------------------------------------------

namespace {

constexpr timeval relay_io_limit{10, 0};

// Throws instead of recording a failure, so that setup stops at once. On the relay's thread the
// exception is caught and reported there.
void need_ssl(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string("hostile relay: ") + what);
}

// Its own authority and a certificate for 127.0.0.1, asking for a client
// certificate it never checks.
tarnwheel::openssl::ssl_ctx_ptr relay_context(std::string& root_pem) {
  const auto now = router_identity::testing::real_now();
  auto authority = devstack::ca::Authority::create(now - 3600);
  need_ssl(static_cast<bool>(authority), "an authority");
  const std::array<std::string_view, 1> hosts{"127.0.0.1"};
  auto server = authority->issue_server(hosts, now - 60, now + 3600);
  need_ssl(static_cast<bool>(server), "a server certificate");
  root_pem = authority->root_pem();

  tarnwheel::openssl::ssl_ctx_ptr context(SSL_CTX_new(TLS_server_method()));
  need_ssl(context != nullptr, "a context");
  tarnwheel::openssl::bio_ptr chain(
      BIO_new_mem_buf(server->chain_pem.data(), static_cast<int>(server->chain_pem.size())));
  // Reads just the first certificate of the chain, so the relay presents the leaf alone. The
  // context takes its own references to the leaf and the key, so the local pointers may be
  // released.
  tarnwheel::openssl::x509_ptr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  need_ssl(leaf && SSL_CTX_use_certificate(context.get(), leaf.get()) == 1, "the leaf");
  tarnwheel::openssl::bio_ptr key_text(
      BIO_new_mem_buf(server->key_pem.view().data(), static_cast<int>(server->key_pem.view().size())));
  tarnwheel::openssl::evp_pkey_ptr key(PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr));
  need_ssl(key && SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "the key");
  // SSL_VERIFY_PEER makes the server ask for a certificate, and the callback accepts whatever
  // arrives. A client that sends none also gets through, as the flag that demands one is not set.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  return context;
}

}  // namespace

// The descriptor is borrowed: SSL_set_fd does not take ownership, and the relay's thread closes it
// after the behaviour returns.
HostileRelay::Peer::Peer(int fd, SSL_CTX& context) : fd_(fd), ssl_(SSL_new(&context)) {
  need_ssl(ssl_ && SSL_set_fd(ssl_.get(), fd) == 1, "a connection");
}

// To refuse, the callback is replaced for this connection alone and fails the client's certificate
// as revoked, which OpenSSL reports to the client as an alert. Until a handshake succeeds the peer
// reads and writes plain bytes, so a behaviour can also answer without any TLS.
bool HostileRelay::Peer::handshake(bool refuse) {
  if (refuse) {
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX* store) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REVOKED);
      return 0;
    });
  }
  secured_ = SSL_accept(ssl_.get()) == 1;
  return secured_;
}

void HostileRelay::Peer::close_notify() {
  // A single call sends the alert without waiting for the other side's. A behaviour that leaves
  // this out ends the TLS stream without notice, like a truncated one.
  if (secured_) (void)SSL_shutdown(ssl_.get());
}

// An empty string means the end, an error or the socket's time limit; the caller can't tell which.
std::string HostileRelay::Peer::read_some() {
  std::array<char, 65536> piece;
  if (secured_) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_.get(), piece.data(), piece.size(), &n) != 1) return {};
    return std::string(piece.data(), n);
  }
  const auto n = ::recv(fd_, piece.data(), piece.size(), 0);
  return n > 0 ? std::string(piece.data(), static_cast<std::size_t>(n)) : std::string();
}

// Searches the whole text each time, so a blank line split over two reads is found. The result can
// hold body bytes after the blank line, or only part of a head if the connection ended early.
std::string HostileRelay::Peer::read_head() {
  std::string text;
  while (text.find("\r\n\r\n") == std::string::npos) {
    const std::string more = read_some();
    if (more.empty()) break;
    text += more;
  }
  return text;
}

bool HostileRelay::Peer::write(std::string_view bytes) {
  if (secured_) {
    std::size_t n = 0;
    // Partial writes are not enabled, so one call on this blocking socket writes everything or
    // fails. The empty case is answered without calling OpenSSL.
    return bytes.empty() || SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) == 1;
  }
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only prepares the reset: with a linger time of zero, the later close sends RST instead of an
// orderly end. That close comes when the behaviour has returned.
void HostileRelay::Peer::reset() {
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// relay_context() fills root_pem_ while context_ is being initialised, so root_pem_ must be
// declared before context_ in the class.
HostileRelay::HostileRelay(Behaviour behaviour, bool narrow)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), context_(relay_context(root_pem_)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Set before listening, so connections start with them: the window and the
  // segment size also bound what the sending side buffers.
  if (narrow) {
    const int receive_buffer = 4096;
    const int segment = 536;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_.get(), 16) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Thrown before the thread exists, so there is nothing to join.
    throw std::runtime_error("hostile relay: no listening socket");
  }
  port_ = ntohs(address.sin_port);
  // Serves one connection at a time, each through the test's behaviour; others wait in the
  // backlog.
  thread_ = std::thread([this, behaviour = std::move(behaviour)] {
    // OpenSSL writes to the socket with write(2): a router that has gone
    // fails the write instead of raising SIGPIPE (a signal of this thread's).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      pollfd ready{fd_.get(), POLLIN, 0};
      // The short wait lets the loop notice stop_ within about 50 milliseconds when nobody
      // connects.
      if (::poll(&ready, 1, 50) <= 0) continue;
      tarnwheel::unique_fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &relay_io_limit, sizeof relay_io_limit);
      ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &relay_io_limit, sizeof relay_io_limit);
      // An exception leaving the thread would terminate the whole test program, so it is recorded
      // as a test failure.
      try {
        Peer peer(connection.get(), *context_);
        behaviour(peer);
      } catch (const std::exception& failed) {
        ADD_FAILURE() << failed.what();
      }
      // Counted even when the behaviour failed, and just before the connection is closed at the
      // end of the round.
      ++served_;
    }
  });
}

// Waits for a behaviour still in progress; the 10 second limits on its socket calls keep a silent
// peer from blocking the join for good.
HostileRelay::~HostileRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// --- Listener -----------------------------------------------------------------

Listener::Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_.get(), 16) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no listening socket";
    return;
  }
  port_ = ntohs(address.sin_port);
}

// A listening socket polls as readable while a connection waits to be accepted. The zero timeout
// makes this a look at the present moment, and as nothing is accepted, asking doesn't use the
// connection up.
bool Listener::connection_pending() const {
  pollfd ready{fd_.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace router_core::proxy::fixture
