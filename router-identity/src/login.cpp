// The browser-approved login: start it at the service, then poll until the
// user has approved it and install the issued certificate.
#include <algorithm>
#include <array>
#include <utility>

#include "router_identity/client.hpp"

namespace router_identity::client {

namespace asio = boost::asio;
using store::IdentityStore;

namespace {

constexpr std::array<std::string_view, 5> waiting_statuses = {"pending", "verified", "approved", "verifying",
                                                              "authorizing"};

bool is_waiting(std::string_view status) {
  return std::find(waiting_statuses.begin(), waiting_statuses.end(), status) != waiting_statuses.end();
}

}  // namespace

asio::awaitable<std::expected<wire::NativeStarted, IdentityError>> NativeClient::connect(
    std::string device_kind, std::string device_label) const {
  const std::int64_t started_at = now();
  auto begun_op = [kind = std::move(device_kind), label = std::move(device_label), started_at](const IdentityStore& store) {
    return store.begin_login(kind, label, started_at);
  };
  auto begun = co_await disk(std::move(begun_op));
  if (!begun) co_return std::unexpected(begun.error());
  const std::uint64_t generation = begun->generation;
  const wire::NativeStart start = begun->pending.request();

  auto started = co_await send<wire::NativeStarted>(Endpoint::Start, start);
  if (!started) {
    // The login stays begun but unstarted; the next login or logout drops it.
    co_await note_error(generation, started.error());
    co_return std::unexpected(started.error());
  }

  auto recorded_op = [generation, answer = *started](const IdentityStore& store) {
    return store.record_started(generation, answer);
  };
  auto recorded = co_await disk(std::move(recorded_op));
  if (!recorded) co_return std::unexpected(recorded.error());
  co_return std::move(*started);
}

asio::awaitable<std::expected<ConnectionSummary, IdentityError>> NativeClient::poll() const {
  // Only the proof leaves the store: the pending key stays on disk while the
  // service is asked, which may take up to the transport's limit.
  using Read = std::pair<std::uint64_t, wire::NativeProof>;
  auto proof_op = [](const IdentityStore& store) -> std::expected<Read, IdentityError> {
    auto state = store.read();
    if (!state) return std::unexpected(state.error());
    const auto& pending = state->pending;
    if (!pending || !pending->started) return std::unexpected(IdentityError::OperationConflict);
    return Read{state->generation, wire::NativeProof{pending->started->transaction, pending->verifier}};
  };
  auto read = co_await disk(std::move(proof_op));
  if (!read) co_return std::unexpected(read.error());
  const std::uint64_t generation = read->first;
  const wire::NativeProof& proof = read->second;
  auto result = co_await send<wire::NativeResult>(Endpoint::Poll, proof);
  if (!result) {
    co_await note_error(generation, result.error());
    co_return std::unexpected(result.error());
  }

  // The service must keep the announced pace; an answer that does not is not trusted.
  if (result->interval != 5) co_return std::unexpected(IdentityError::CertificateInvalid);
  const std::string_view status_word = result->status.view();
  if (status_word == "issued") {
    if (!result->certificate) co_return std::unexpected(IdentityError::CertificateInvalid);
  } else if (result->certificate) {
    co_return std::unexpected(IdentityError::CertificateInvalid);
  } else if (is_waiting(status_word)) {
    co_return co_await status();
  } else {
    co_return std::unexpected(IdentityError::CertificateRejected);
  }

  const std::int64_t installed_at = now();
  auto activated_op = [generation, certificate = *result->certificate, installed_at](
                                     const IdentityStore& store) {
    return store.activate_login(generation, certificate, installed_at);
  };
  auto activated = co_await disk(std::move(activated_op));
  if (!activated) co_return std::unexpected(activated.error());
  co_return co_await status();
}

}  // namespace router_identity::client
