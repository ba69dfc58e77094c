/*
 * Runs three loopback listeners on one event loop: enrollment over TLS, the relay over TLS with a
 * required client certificate, and a plain HTTP control port. Devstack::create prepares everything
 * and spawns the accept loops, but nothing is answered until run() drives the loop. Requests reach
 * on_enroll, on_relay or on_control, and serve wraps the enrollment, renewal and echo work with
 * counting and failure switches. The control port changes the same registry, switchboard and test
 * upstream that the other two use, so a test can steer their next answers.
 */
#include "devstack/service.hpp"

#include <chrono>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "certificates.hpp"
#include "http.hpp"
#include "materials.hpp"
#include "registry.hpp"
#include "relay.hpp"
#include "switches.hpp"
#include "tarnwheel/json.hpp"
#include "upstream.hpp"
#include "tarnwheel/x509.hpp"

namespace devstack::service {
namespace {

namespace asio = boost::asio;
namespace json = tarnwheel::json;
using tcp = asio::ip::tcp;
using detail::Answer;
using detail::Incoming;
using detail::Route;

[[nodiscard]] std::int64_t wall_clock() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[nodiscard]] Answer error(unsigned status, std::string_view code) {
  boost::json::object body;
  body["code"] = code;
  return Answer{status, boost::json::serialize(body)};
}

[[nodiscard]] Answer ok_json(const boost::json::value& value) { return Answer{200, json::write_sorted(value)}; }

// The optionals keep a missing parameter apart from an empty one: "?serial=" gives an empty
// string, no serial at all gives nullopt.
struct Target {
  std::string path;
  std::optional<std::string> transaction;
  std::optional<std::string> serial;
  std::optional<std::string> decision;
};

// Accepts a path with an optional query and gives nullopt for other forms, such as an absolute
// URL. Path and parameters come out percent-decoded, so "/st%61te" routes as "/state". A repeated
// key keeps its last value.
[[nodiscard]] std::optional<Target> parse_target(std::string_view text) {
  auto url = boost::urls::parse_origin_form(text);
  if (!url) return std::nullopt;
  Target target;
  target.path = std::string(url->path());
  for (const auto& param : url->params()) {
    if (param.key == "transaction") target.transaction = std::string(param.value);
    if (param.key == "serial") target.serial = std::string(param.value);
    if (param.key == "decision") target.decision = std::string(param.value);
  }
  return target;
}

// Body of POST /settings. A field left out keeps its current value in the registry.
struct SettingsRecord {
  std::optional<std::int64_t> leaf_validity_seconds;
  std::optional<bool> auto_approve;
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("leaf_validity_seconds", &SettingsRecord::leaf_validity_seconds, json::Presence::Optional),
        json::field("auto_approve", &SettingsRecord::auto_approve, json::Presence::Optional)};
  }
};

// From one second to 30 days (30 * 86400 = 2592000), both ends included.
[[nodiscard]] bool valid_validity(std::int64_t seconds) { return seconds >= 1 && seconds <= 2592000; }

// Each step runs only while ec is clear, so the first failure falls through to nullopt and the
// local acceptor closes its socket on return.
[[nodiscard]] std::optional<tcp::acceptor> listen_on(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Has to come before bind to take effect; it lets a restarted service reuse a port whose old
  // connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

// Reads the port back from the socket, because a configured port of 0 lets the system pick one.
[[nodiscard]] std::string origin(std::string_view scheme, const tcp::acceptor& acceptor) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// The asio calls throw boost::system::system_error on failure, which configure_tls catches. With
// the listed versions off, TLS 1.2 and later remain.
void use_server_identity(asio::ssl::context& tls, const detail::ServerIdentity& identity) {
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(identity.chain_pem));
  // Loaded after the certificate, so OpenSSL compares the two and a key that does not match fails
  // here rather than in a handshake.
  tls.use_private_key(asio::buffer(identity.key_pem.data(), identity.key_pem.size()), asio::ssl::context::pem);
}

}  // namespace

std::string_view to_string(Error e) noexcept {
  switch (e) {
    case Error::StateDirectory: return "the state directory cannot be used";
    case Error::Certificates: return "the stored keys or certificates are damaged";
    case Error::Listen: return "a port could not be bound";
  }
  return "unknown error";
}

// Does the same load_or_create as Devstack::create but drops the loaded materials and reports just
// success or the error.
std::expected<void, Error> prepare_state(const std::filesystem::path& dir) {
  auto materials = detail::load_or_create(dir, wall_clock());
  if (!materials) return std::unexpected(materials.error());
  return {};
}

// The handlers and the TLS verify callback hold this object's address, so it must stay in place on
// the heap. Its state is used here without a lock, which relies on a single thread running the
// loop.
struct Devstack::Impl {
  Options options;
  Addresses addresses;
  std::optional<detail::Materials> materials;
  std::optional<detail::Registry> registry;
  detail::Switchboard switches;
  // Before relay_tls, whose handshakes consult it.
  detail::TestUpstream upstream;
  asio::ssl::context enroll_tls{asio::ssl::context::tls_server};
  asio::ssl::context relay_tls{asio::ssl::context::tls_server};
  detail::Handler enroll_handler;
  detail::Handler relay_handler;
  detail::Handler control_handler;
  detail::Session relay_session;
  // Everything above is used by the connections, so the loop and what
  // lives on it go first.
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> enroll_acceptor;
  std::optional<tcp::acceptor> relay_acceptor;
  std::optional<tcp::acceptor> control_acceptor;
  std::optional<asio::signal_set> signals;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Signals and acceptors need a live io_context when they are destroyed, so they go first.
    // Destroying the context then drops the coroutines still suspended on it, while the handlers,
    // TLS contexts and registry they refer to still exist: members are destroyed after this body.
    signals.reset();
    enroll_acceptor.reset();
    relay_acceptor.reset();
    control_acceptor.reset();
    io.reset();
  }

  // Has to run on the loop's thread. io->stop() makes run() return without waiting for open
  // sessions; their suspended coroutines remain until the destructor drops the loop.
  void shutdown() {
    boost::system::error_code ignored;
    if (signals) signals->cancel(ignored);
    for (auto* acceptor : {&enroll_acceptor, &relay_acceptor, &control_acceptor}) {
      if (*acceptor) (*acceptor)->close(ignored);
    }
    io->stop();
  }

  // Counting, failure switches, then the real work.
  template <class Work>
  Answer serve(Route route, std::string_view own_origin, Work&& work) {
    // Counted before the switch is looked up, so answers replaced by a switch are counted as well.
    registry->count(detail::name(route));
    auto sw = switches.take(route);
    if (sw) {
      // take has already spent one use here. A replaced answer skips work entirely, but decorate
      // still gives it the delay and the extra header.
      if (auto replaced = detail::preempt(*sw, own_origin)) {
        detail::decorate(*sw, *replaced);
        return std::move(*replaced);
      }
    }
    // Without a switch the work gets Defect::None. Only the poll and renew work passes the defect
    // on to the registry.
    Answer answer = work(sw ? sw->defect : ca::Defect::None);
    if (sw) detail::decorate(*sw, answer);
    return answer;
  }

  // Wrong methods and unknown paths are answered before serve, so they neither count nor use up a
  // switch.
  Answer on_enroll(const Incoming& in) {
    const auto target = parse_target(in.target);
    if (!target) return error(400, "INVALID_REQUEST");
    const auto& path = target->path;
    const bool post = in.method == "POST";
    const std::string_view body = in.body;
    const std::string_view here = addresses.enroll_url;

    // The verification page bypasses serve, so it is neither counted nor affected by switches.
    // Methods other than GET and POST get 400 here, not 405.
    if (path == "/enroll/native/verify") {
      const std::string transaction = target->transaction.value_or("");
      if (in.method == "GET") return registry->verify_page(transaction);
      if (post && (target->decision == "approve" || target->decision == "deny")) {
        return registry->verify_decision(transaction, target->decision == "approve");
      }
      return error(400, "INVALID_REQUEST");
    }
    struct Entry {
      std::string_view path;
      Route route;
    };
    static constexpr Entry entries[] = {{"/enroll/native/start", Route::Start},
                                        {"/enroll/native/poll", Route::Poll},
                                        {"/enroll/native/cancel", Route::Cancel},
                                        {"/enroll/renew/recover", Route::Recover},
                                        {"/enroll/device/revoke", Route::Revoke}};
    for (const auto& entry : entries) {
      if (entry.path != path) continue;
      if (!post) return error(405, "METHOD_NOT_ALLOWED");
      return serve(entry.route, here, [&](ca::Defect defect) {
        switch (entry.route) {
          case Route::Start: return registry->start(body);
          case Route::Poll: return registry->poll(body, defect);
          case Route::Cancel: return registry->cancel(body);
          case Route::Recover: return registry->recover(body);
          case Route::Revoke: return registry->revoke(body);
          case Route::Renew:
          case Route::Relay: break;
        }
        return error(404, "NOT_FOUND");
      });
    }
    return error(404, "NOT_FOUND");
  }

  Answer on_relay(const Incoming& in) {
    // The handshake already demanded a certificate chained to the client root.
    if (in.peer == nullptr) return error(403, "CLIENT_CERT_REQUIRED");
    // A target that does not parse is not refused: it falls through to the echo. Renewal needs the
    // exact decoded path.
    const auto target = parse_target(in.target);
    const std::string_view here = addresses.relay_url;
    if (target && target->path == "/enroll/renew") {
      if (in.method != "POST") return error(405, "METHOD_NOT_ALLOWED");
      return serve(Route::Renew, here,
                   [&](ca::Defect defect) { return registry->renew(in.body, *in.peer, defect); });
    }
    return serve(Route::Relay, here, [&](ca::Defect) { return registry->echo(in); });
  }

  // Upstream paths branch off first because they check their own methods. After /state, the POST
  // test comes before the path lookup, so GET on an unknown path gives 405 while POST gives 404.
  Answer on_control(const Incoming& in) {
    const auto target = parse_target(in.target);
    if (!target) return error(400, "INVALID_REQUEST");
    const auto& path = target->path;
    if (path.starts_with("/control/upstream/")) return on_upstream_control(in, path);
    if (path == "/state") {
      if (in.method != "GET") return error(405, "METHOD_NOT_ALLOWED");
      boost::json::value state = registry->summary();
      state.as_object()["switches"] = switches.describe();
      return ok_json(state);
    }
    if (in.method != "POST") return error(405, "METHOD_NOT_ALLOWED");
    const auto done = [](bool changed, std::string_view status) {
      if (!changed) return error(404, "NOT_FOUND");
      boost::json::object body;
      body["status"] = status;
      return ok_json(body);
    };
    const std::string transaction = target->transaction.value_or("");
    if (path == "/approve") return done(registry->approve(transaction), "approved");
    if (path == "/deny") return done(registry->deny(transaction), "denied");
    if (path == "/expire") return done(registry->expire(transaction), "expired");
    if (path == "/revoke") return done(registry->revoke_serial(target->serial.value_or("")), "revoked");
    if (path == "/approve-all") {
      boost::json::object body;
      body["approved"] = registry->approve_all();
      return ok_json(body);
    }
    if (path == "/mode") return switches.set(in.body) ? done(true, "set") : error(400, "INVALID_REQUEST");
    if (path == "/reset") {
      switches.reset();
      return done(true, "reset");
    }
    if (path == "/settings") {
      auto record = json::read<SettingsRecord>(in.body);
      // Both checks finish before either setting is written, so a body with a validity of 2592001
      // and a good auto_approve changes nothing.
      if (!record || (record->leaf_validity_seconds && !valid_validity(*record->leaf_validity_seconds))) {
        return error(400, "INVALID_REQUEST");
      }
      if (record->leaf_validity_seconds) registry->settings().leaf_validity_seconds = *record->leaf_validity_seconds;
      if (record->auto_approve) registry->settings().auto_approve = *record->auto_approve;
      return done(true, "set");
    }
    return error(404, "NOT_FOUND");
  }

  // Unlike on_control, this matches the path before the method, so an unknown path gives 404
  // whatever the method.
  Answer on_upstream_control(const Incoming& in, std::string_view path) {
    const auto done = [](std::string_view status) {
      boost::json::object body;
      body["status"] = status;
      return ok_json(body);
    };
    if (path == "/control/upstream/requests") {
      if (in.method != "GET") return error(405, "METHOD_NOT_ALLOWED");
      return Answer{200, upstream.describe()};
    }
    if (path == "/control/upstream/script") {
      if (in.method != "POST") return error(405, "METHOD_NOT_ALLOWED");
      return upstream.script(in.body) ? done("set") : error(400, "INVALID_REQUEST");
    }
    if (path == "/control/upstream/reset") {
      if (in.method != "POST") return error(405, "METHOD_NOT_ALLOWED");
      upstream.reset();
      return done("reset");
    }
    return error(404, "NOT_FOUND");
  }

  // Needs materials filled in before the call, and the registry before the first handshake, since
  // the verify callback reads it. False covers both a failed OpenSSL call and an asio exception.
  [[nodiscard]] bool configure_tls() {
    try {
      use_server_identity(enroll_tls, materials->server);
      use_server_identity(relay_tls, materials->server);
      const auto& client_root = materials->client.root_pem();
      relay_tls.add_certificate_authority(asio::buffer(client_root));
      // verify_peer alone would let through a client that sends no certificate; the second flag
      // makes that fail the handshake.
      relay_tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      SSL_CTX* native = relay_tls.native_handle();
      upstream.attach(*native);
      // Chains are checked for the TLS client purpose, so a leaf whose extended key usage allows
      // server authentication alone is refused.
      if (X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(native), X509_PURPOSE_SSL_CLIENT) != 1) return false;
      // OpenSSL needs a session id context to resume sessions when client certificates are
      // verified; without one, a resumption attempt fails. The -1 drops the terminating NUL,
      // leaving 24 bytes of the 32 allowed.
      static constexpr unsigned char session_context[] = "tarnwheel-devstack-relay";
      if (SSL_CTX_set_session_id_context(native, session_context, sizeof session_context - 1) != 1) return false;
      auto root = tarnwheel::x509::certificate(client_root);
      // Fills the list of CA names sent to clients in the certificate request. Trust itself comes
      // from add_certificate_authority above.
      if (!root || SSL_CTX_add_client_CA(native, root.get()) != 1) {
        return false;
      }
      // Revoked certificates are refused in the handshake, with the certificate_revoked alert.
      relay_tls.set_verify_callback([this](bool preverified, asio::ssl::verify_context& context) {
        // OpenSSL calls this for the certificates in the chain, with the leaf at depth 0. An
        // earlier failure stands, issuers pass on preverified alone, and only the leaf is looked
        // up in the registry.
        X509_STORE_CTX* store = context.native_handle();
        if (!preverified) return false;
        if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
        const X509* leaf = X509_STORE_CTX_get_current_cert(store);
        if (leaf != nullptr && registry->is_revoked(*leaf)) {
          X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REVOKED);
          return false;
        }
        return true;
      });
      return true;
    } catch (const boost::system::system_error&) {
      return false;
    }
  }
};

std::expected<std::unique_ptr<Devstack>, Error> Devstack::create(const Options& options) {
  if (!valid_validity(options.leaf_validity_seconds)) return std::unexpected(Error::Certificates);
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto materials = detail::load_or_create(options.state_dir, wall_clock());
  if (!materials) return std::unexpected(materials.error());
  impl->materials.emplace(std::move(*materials));

  impl->io.emplace(1);
  // The ports are bound before the registry is built because it takes the final origins, which are
  // known only once the system has assigned the ports.
  impl->enroll_acceptor = listen_on(*impl->io, options.enroll_port);
  impl->relay_acceptor = listen_on(*impl->io, options.relay_port);
  impl->control_acceptor = listen_on(*impl->io, options.control_port);
  if (!impl->enroll_acceptor || !impl->relay_acceptor || !impl->control_acceptor) {
    return std::unexpected(Error::Listen);
  }
  impl->addresses = Addresses{origin("https", *impl->enroll_acceptor), origin("https", *impl->relay_acceptor),
                              origin("http", *impl->control_acceptor)};

  detail::Settings settings;
  settings.auto_approve = options.auto_approve;
  settings.leaf_validity_seconds = options.leaf_validity_seconds;
  impl->registry.emplace(impl->materials->client,
                         router_identity::client::Origins{impl->addresses.enroll_url, impl->addresses.relay_url},
                         std::move(settings), &wall_clock);
  if (!impl->configure_tls()) return std::unexpected(Error::Certificates);

  // The Impl keeps its heap address when the unique_ptr moves into Devstack, so the handlers can
  // hold this raw pointer.
  Impl* self = impl.get();
  impl->enroll_handler = [self](const Incoming& in) { return self->on_enroll(in); };
  impl->relay_handler = [self](const Incoming& in) { return self->on_relay(in); };
  impl->control_handler = [self](const Incoming& in) { return self->on_control(in); };
  impl->relay_session = [self](tcp::socket socket) {
    return detail::relay_session(std::move(socket), self->relay_tls, self->upstream, self->relay_handler);
  };
  auto& io = *impl->io;
  // The loops start running with run(); connections made before that wait in the listen backlog.
  // The control loop's null TLS context matches its http origin.
  asio::co_spawn(io, detail::accept_loop(*impl->enroll_acceptor, &impl->enroll_tls, impl->enroll_handler),
                 asio::detached);
  asio::co_spawn(io, detail::accept_loop(*impl->relay_acceptor, impl->relay_session), asio::detached);
  asio::co_spawn(io, detail::accept_loop(*impl->control_acceptor, nullptr, impl->control_handler), asio::detached);
  if (options.stop_on_signals) {
    impl->signals.emplace(io, SIGINT, SIGTERM);
    impl->signals->async_wait([self](const boost::system::error_code& ec, int) {
      // A cancelled wait completes with an error, which must not trigger another shutdown.
      if (!ec) self->shutdown();
    });
  }
  return std::unique_ptr<Devstack>(new Devstack(std::move(impl)));
}

Devstack::Devstack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Devstack::~Devstack() = default;

const Addresses& Devstack::addresses() const noexcept { return impl_->addresses; }

// Blocks until shutdown stops the loop. A stopped io_context returns from run() at once, so a
// second call does not restart the service.
void Devstack::run() { impl_->io->run(); }

// Posting moves the shutdown onto the loop's thread, so another thread may call this. The task
// holds a raw pointer, so the Devstack must outlive it.
void Devstack::stop() {
  asio::post(*impl_->io, [impl = impl_.get()] { impl->shutdown(); });
}

}  // namespace devstack::service
