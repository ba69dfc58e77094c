// The local server: the connection loop, the caller check, routing, the
// permits and the time limit of forwarded requests.
#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>

#include "message_io.hpp"
#include "router_contract/redaction.hpp"
#include "router_core/local.hpp"
#include "router_core/proxy.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using detail::Deadline;
using tarnwheel::async::as_value;

// One buffer per exchange carries body pieces both ways; pieces this large
// cost far fewer system calls than small ones.
constexpr std::size_t piece_size = 32 * 1024;
// How long a connection we end still reads what its client sends.
constexpr std::chrono::seconds linger_limit{2};

// A fixed number of permits handed out in the order they were asked for.
// Single-threaded: everything runs on the router thread's event loop.
class PermitPool {
 public:
  class Permit {
   public:
    explicit Permit(PermitPool& pool) noexcept : pool_(&pool) {}
    Permit(Permit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (pool_ != nullptr) pool_->release();
    }

   private:
    PermitPool* pool_;
  };

  PermitPool(asio::any_io_executor executor, std::uint32_t count) : executor_(std::move(executor)), available_(count) {}

  // A permit, or nothing when none came free within limit or the wait was cancelled.
  asio::awaitable<std::optional<Permit>> acquire(std::chrono::milliseconds limit) {
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(*this);
    }
    Waiter waiter(executor_, limit);
    // However the wait ends (a coroutine destroyed while it waits included)
    // the waiter leaves the queue, and a permit granted but not taken returns.
    struct Queued {
      Queued(PermitPool& pool_in, Waiter& waiter_in) : pool(pool_in), waiter(waiter_in) {
        at = pool.waiters_.insert(pool.waiters_.end(), &waiter);
      }
      Queued(const Queued&) = delete;
      Queued& operator=(const Queued&) = delete;
      PermitPool& pool;
      Waiter& waiter;
      std::list<Waiter*>::iterator at;
      bool taken = false;
      ~Queued() {
        if (!waiter.granted) {
          pool.waiters_.erase(at);
        } else if (!taken) {
          pool.release();
        }
      }
    };
    Queued queued(*this, waiter);
    (void)co_await waiter.timer.async_wait(as_value);
    if (!waiter.granted) co_return std::nullopt;
    queued.taken = true;
    co_return Permit(*this);
  }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& executor, std::chrono::milliseconds limit) : timer(executor, limit) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  // A freed permit goes straight to the longest waiter, so a newcomer
  // cannot take it first.
  void release() noexcept {
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  asio::any_io_executor executor_;
  std::uint32_t available_;
  std::list<Waiter*> waiters_;
};

class StartedAt final : public handlers::InfoProvider {
 public:
  explicit StartedAt(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] boost::json::object info() const override {
    boost::json::object facts;
    facts["started_at"] = boost::json::string_view(text_.data(), text_.size());
    return facts;
  }

 private:
  std::string text_;
};

class InFlight {
 public:
  explicit InFlight(RequestCounters& counters) noexcept : counters_(counters) { counters_.enter(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { counters_.leave(); }

 private:
  RequestCounters& counters_;
};

[[nodiscard]] bool is_management(std::string_view path) noexcept { return path == "/version" || path == "/health"; }

// Our response ends the connection. Reading on for a moment what the client
// still sends keeps unread bytes from making the kernel reset the
// connection, which could destroy that response before the client reads it.
asio::awaitable<void> close_after_response(asio::ip::tcp::socket& socket, Deadline& deadline) {
  if (!socket.is_open()) co_return;  // already reset
  boost::system::error_code ignored;
  (void)socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  deadline.start(linger_limit);
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_value);
    if (ec) break;
  }
}

// Whether the connection may carry another request.
asio::awaitable<bool> send_local(ClientRequest& request, LocalResponse response) {
  const bool keep_alive = request.parser.keep_alive() && request.parser.is_done();
  response.version(11);
  response.keep_alive(keep_alive);
  // An HTTP/1.0 client keeps the connection only when told so.
  if (keep_alive && request.version < 11) response.set(http::field::connection, "keep-alive");
  http::response_serializer<http::string_body> serializer(response);
  const bool head_only = request.parser.get().method() == http::verb::head;
  const auto ec = co_await detail::write_now(request.socket, [&](asio::ip::tcp::socket& socket, beast::error_code& failed) {
    if (head_only) {
      detail::write_head(socket, serializer, failed);
    } else {
      http::write(socket, serializer, failed);
    }
  });
  co_return !ec && keep_alive;
}

asio::awaitable<bool> send_response(ClientRequest& request, Response response) {
  if (auto* local = std::get_if<LocalResponse>(&response)) co_return co_await send_local(request, std::move(*local));
  co_return co_await std::get<UpstreamResponse>(response).send(request);
}

// A caller we refuse gets its 403 and one access line, so the user can see
// who was turned away; the connection then ends.
asio::awaitable<void> refuse_caller(ClientRequest& request, const AccessLog& log, LocalResponse response) {
  const auto started = std::chrono::steady_clock::now();
  const auto& head = request.parser.get();
  const std::uint64_t bytes = response.body().size();
  const auto status = static_cast<std::uint16_t>(response.result_int());
  response.keep_alive(false);
  response.prepare_payload();
  (void)co_await send_local(request, std::move(response));
  if (log) {
    log(Access{tarnwheel::SecretBuffer(std::string_view(head.method_string())), request.target.logged, status, bytes,
               router_contract::redaction::latency_ms(std::chrono::steady_clock::now() - started)});
  }
}

}  // namespace

// --- RequestCounters --------------------------------------------------------

void RequestCounters::enter() noexcept {
  const std::uint32_t now = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint32_t peak = peak_.load(std::memory_order_relaxed);
  while (peak < now && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void RequestCounters::leave() noexcept { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

std::uint32_t RequestCounters::in_flight() const noexcept { return in_flight_.load(std::memory_order_relaxed); }

std::uint32_t RequestCounters::peak_in_flight() const noexcept { return peak_.load(std::memory_order_relaxed); }

// --- Serving ----------------------------------------------------------------

class Serving {
 public:
  Serving(ServingParams params, const asio::any_io_executor& executor)
      : build_info_(std::move(params.build_info)),
        info_(std::move(params.started_at)),
        access_log_(params.access_log),
        proxy_(params.upstream, std::move(params.transport), std::move(params.access_log)),
        prober_(std::move(params.prober)),
        permits_(executor, std::max<std::uint32_t>(params.max_in_flight, 1)),
        request_timeout_(params.request_timeout),
        header_read_timeout_(params.header_read_timeout),
        counters_(params.counters ? std::move(params.counters) : std::make_shared<RequestCounters>()) {}

 private:
  friend asio::awaitable<void> connection_loop(asio::ip::tcp::socket& socket, const Serving& serving, bool caller_allowed);
  friend asio::awaitable<bool> serve_next(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                          Deadline& deadline, const Serving& serving, bool caller_allowed);
  friend asio::awaitable<LocalResponse> serve_management(ClientRequest& request, const Serving& serving);
  friend asio::awaitable<bool> supervised_request(ClientRequest& request, const Serving& serving);

  handlers::BuildInfo build_info_;
  StartedAt info_;
  AccessLog access_log_;
  ReverseProxy proxy_;
  probe::Prober prober_;
  mutable PermitPool permits_;
  std::chrono::milliseconds request_timeout_;
  std::chrono::milliseconds header_read_timeout_;
  std::shared_ptr<RequestCounters> counters_;
};

std::shared_ptr<const Serving> make_serving(ServingParams params, const asio::any_io_executor& executor) {
  return std::make_shared<const Serving>(std::move(params), executor);
}

// "/version" and "/health" (exact paths, the query plays no part).
asio::awaitable<LocalResponse> serve_management(ClientRequest& request, const Serving& serving) {
  const auto& head = request.parser.get();
  if (request.target.route == "/version")
    co_return handlers::handle_version(head.method(), serving.build_info_, &serving.info_);
  if (head.method() != http::verb::get) co_return handlers::method_not_allowed();
  const auto probed = co_await serving.prober_.probe();
  co_return handlers::health_response(probed.reachable());
}

// Management requests are answered here and go straight through. Every
// other request, whatever its method, is forwarded: it waits for a permit,
// then has request_timeout until its response's head; the body is streamed
// afterwards without either.
asio::awaitable<bool> supervised_request(ClientRequest& request, const Serving& serving) {
  if (is_management(request.target.route)) {
    auto response = co_await serve_management(request, serving);
    co_return co_await send_local(request, std::move(response));
  }

  auto permit = co_await serving.permits_.acquire(serving.request_timeout_);
  if (!permit) co_return co_await send_local(request, timeout_response());
  std::optional<Response> response;
  {
    const InFlight counted(*serving.counters_);
    // The timer goes first: with the variant Response first, the operator
    // would merge its alternatives into the result's.
    auto raced = co_await (tarnwheel::async::sleep_for(serving.request_timeout_) || serving.proxy_.handle(request));
    // Out of time, the request's work (its upstream connection with it) is
    // dropped by the race; it logs nothing.
    if (raced.index() == 1) response.emplace(std::move(std::get<1>(raced)));
  }
  permit.reset();
  if (!response) co_return co_await send_local(request, timeout_response());
  co_return co_await send_response(request, std::move(*response));
}

// One request on a connection whose next bytes have arrived: its head, the
// caller check and the response. Whether the connection may carry another.
// Its frame, the parser and the body piece with it, lives only this long.
asio::awaitable<bool> serve_next(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, Deadline& deadline,
                                 const Serving& serving, bool caller_allowed) {
  http1::RequestParser parser;
  http1::apply_limits(parser);
  const auto head = co_await detail::read_head(socket, buffer, parser);
  deadline.stop();
  if (!head) {
    const auto* refused = std::get_if<http1::HeadError>(&head.error());
    if (refused == nullptr) co_return false;  // closed, reset, or no head in time
    const auto status = *refused == http1::HeadError::TooLarge ? http::status::request_header_fields_too_large
                                                                 : http::status::bad_request;
    auto response = handlers::status_error_response(status);
    response.keep_alive(false);
    (void)co_await http::async_write(socket, response, as_value);
    co_await close_after_response(socket, deadline);
    co_return false;
  }

  auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
  ClientRequest request(socket, buffer, parser, std::span<char>(piece.get(), piece_size));
  // Checked before routing, so management responses are covered too.
  if (!caller_allowed || local::request_refusal(parser.get())) {
    // Named first: g++ 12 destroys a temporary argument of co_await twice.
    auto refused = caller_allowed ? local::local_origin_refused() : local::local_client_refused();
    co_await refuse_caller(request, serving.access_log_, std::move(refused));
    co_await close_after_response(socket, deadline);
    co_return false;
  }
  if (!co_await supervised_request(request, serving)) {
    co_await close_after_response(socket, deadline);
    co_return false;
  }
  co_return true;
}

// Requests one after the other until the client or a failure ends the
// connection. Between requests a connection holds its socket, this frame
// and, only when the client sent ahead, the bytes it sent.
asio::awaitable<void> connection_loop(asio::ip::tcp::socket& socket, const Serving& serving, bool caller_allowed) {
  beast::flat_buffer buffer;
  Deadline deadline(socket);
  for (;;) {
    deadline.start(serving.header_read_timeout_);
    if (buffer.size() == 0) {
      auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, as_value);
      if (ec) co_return;  // no head in time, or the router stops
    }
    if (!co_await serve_next(socket, buffer, deadline, serving, caller_allowed)) co_return;
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Serving> serving) {
  // The router lends this user's identity: only this user (or root, who can
  // read the key anyway) may borrow it. An owner that cannot be found is refused.
  // Reads and writes are tried at once (detail::write_now, detail::read_head).
  boost::system::error_code ec;
  if (socket.non_blocking(true, ec); ec) co_return;
  const auto owner = co_await local::peer_uid(socket);
  const bool caller_allowed = owner && local::caller_allowed(*owner);
  try {
    co_await connection_loop(socket, *serving, caller_allowed);
  } catch (...) {
    if (!detail::is_cancellation(std::current_exception())) throw;
  }
}

}  // namespace router_core::proxy
