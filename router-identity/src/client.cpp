// The enrollment client's common ground: the summary, construction, status
// and error recording.
#include "router_identity/client.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/object.hpp>

namespace router_identity::client {

namespace asio = boost::asio;
using store::IdentityStore;
using store::State;
using tarnwheel::SecretBuffer;
using tarnwheel::async::blocking_thread;

namespace {

boost::json::value nullable(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(boost::json::string_view(text->data(), text->size()));
}

}  // namespace

// A clock set before 1970 gives 0, because casting a negative count to unsigned would turn it into
// a time far in the future.
std::uint64_t system_clock_seconds() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// An absent optional is written as JSON null, so the object has the same seven keys in each phase.
boost::json::value ConnectionSummary::to_json() const {
  boost::json::object out;
  out["generation"] = generation;
  out["phase"] = phase_word(phase);
  out["user_id"] = nullable(user_id);
  out["device_id"] = nullable(device_id);
  out["expires_at"] = expires_at ? boost::json::value(*expires_at) : boost::json::value(nullptr);
  out["revocation_pending"] = revocation_pending;
  out["error_code"] = nullable(error_code);
  return out;
}

// The identity fields are filled from the active certificate before the phase is chosen and do not
// depend on it, so a Renewing or Rejected summary can still carry a user, device and expiry.
ConnectionSummary summarize(const State& state, std::int64_t now) {
  ConnectionSummary summary;
  summary.generation = state.generation;
  summary.revocation_pending = !state.revocations.empty() || !state.cancellations.empty();
  if (state.last_error) summary.error_code = std::string(state.last_error->view());
  if (state.active) {
    const auto& certificate = state.active->certificate;
    summary.user_id = std::string(certificate.identity.user_id.view());
    summary.device_id = std::string(certificate.identity.device_id.view());
    summary.expires_at = certificate.not_after;
  }

  const std::string_view last_error = state.last_error ? state.last_error->view() : std::string_view{};
  const bool has_error = state.last_error.has_value();
  // The first match wins, so the order of these tests is the rule. The two recorded errors outrank
  // everything else, and work under way outranks the certificate's age: a renewal with an already
  // expired certificate shows Renewing, not Expired. Any other recorded error does not change the
  // phase and appears only in error_code.
  if (has_error && last_error == code(IdentityError::CertificateRejected)) {
    summary.phase = Phase::Rejected;
  } else if (has_error && last_error == code(IdentityError::ReauthRequired)) {
    summary.phase = Phase::ReauthRequired;
  } else if (state.renewal) {
    summary.phase = Phase::Renewing;
  } else if (state.pending && state.pending->started) {
    // A pending entry that has not started does not count here and falls through to the tests
    // below.
    summary.phase = Phase::Authorizing;
  } else if (state.active && state.active->certificate.not_after <= now) {
    // The bound is inclusive: with not_after at 1000, the summary is already Expired when now is
    // 1000.
    summary.phase = Phase::Expired;
  } else if (state.active) {
    summary.phase = Phase::Connected;
  } else if (summary.revocation_pending) {
    // Reached only without an active identity; with one, outstanding revocations or cancellations
    // show only in the revocation_pending flag.
    summary.phase = Phase::RevocationPending;
  } else {
    summary.phase = Phase::Disconnected;
  }
  return summary;
}

std::chrono::seconds backoff_delay(unsigned failures) noexcept {
  // The delay starts at 5 seconds and doubles: 0 failures give 5, 1 gives 10, 3 give 40, and 6 or
  // more give 320, each before the cap. Limiting n keeps the shift defined for any count.
  const unsigned n = std::min(failures, 6U);
  return std::min(std::chrono::seconds{5LL << n}, backoff_cap);
}

// --- the client --------------------------------------------------------------

NativeClient::NativeClient(IdentityStore store, std::shared_ptr<WireBackend> backend, Clock clock)
    : store_(std::move(store)),
      backend_(std::move(backend)),
      clock_(std::make_shared<const Clock>(std::move(clock))) {}

NativeClient::NativeClient(IdentityStore store, std::shared_ptr<WireBackend> backend, Clock clock,
                           asio::any_io_executor blocking)
    : store_(std::move(store)),
      backend_(std::move(backend)),
      clock_(std::make_shared<const Clock>(std::move(clock))),
      blocking_(std::move(blocking)) {}

std::expected<NativeClient, IdentityError> NativeClient::create(IdentityStore store,
                                                                std::string_view relay_roots_pem) {
  // The relay roots are only copied here. They are parsed for each Renew, so malformed roots pass
  // create and surface later as CertificateInvalid.
  auto backend = make_https_backend(relay_roots_pem);
  if (!backend) return std::unexpected(backend.error());
  return NativeClient(std::move(store), std::move(*backend), system_clock_seconds);
}

std::expected<NativeClient, IdentityError> NativeClient::create(IdentityStore store, std::string_view relay_roots_pem,
                                                                asio::any_io_executor blocking) {
  auto backend = make_https_backend(relay_roots_pem);
  if (!backend) return std::unexpected(backend.error());
  return NativeClient(std::move(store), std::move(*backend), system_clock_seconds, std::move(blocking));
}

asio::any_io_executor NativeClient::raced_executor() const {
  if (blocking_) return *blocking_;
  return blocking_thread().get_executor();
}

// Clamps the unsigned clock to the signed range used for certificate times. Without it a huge
// reading would turn negative, and summarize would take an expired certificate for a live one.
std::int64_t NativeClient::now() const {
  const std::uint64_t seconds = (*clock_)();
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(seconds, max));
}

// Stores the error's code as last_error, from which summarize derives the Rejected and
// ReauthRequired phases. This is best effort: the result of the write is discarded, so callers
// cannot tell whether it was recorded.
asio::awaitable<void> NativeClient::note_error(std::uint64_t generation, IdentityError error) const {
  const std::string text(code(error));
  auto record_op = [generation, text](const IdentityStore& store) {
    return store.change([&](State& state) -> std::expected<void, IdentityError> {
      // A newer login, renewal or logout owns the state now.
      if (state.generation != generation) return std::unexpected(IdentityError::OperationConflict);
      // With neither a login nor a renewal in progress the error is dropped, and the change still
      // reports success.
      if (state.pending || state.renewal) state.last_error = SecretBuffer(text);
      return {};
    });
  };
  (void)co_await disk(std::move(record_op));
}

asio::awaitable<std::expected<ConnectionSummary, IdentityError>> NativeClient::status() const {
  auto state = co_await disk([](const IdentityStore& store) { return store.read(); });
  if (!state) co_return std::unexpected(state.error());
  // The clock is read after the disk wait, so expiry is judged at the moment of the answer.
  co_return summarize(*state, now());
}

}  // namespace router_identity::client
