// The identity state document: its encoding and the checks every stored
// document, pending login and recorded login start must pass.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "router_identity/store.hpp"
#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/utf8.hpp"

namespace router_identity::store {

namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

namespace {

// The fixed middle of a verification link, between the enrolment URL and the transaction.
constexpr std::string_view verify_path = "/enroll/native/verify?transaction=";

// base64url text of exactly 32 bytes: the form of verifiers and transactions.
[[nodiscard]] bool is_secret_32(std::string_view text) {
  // 32 bytes are 256 bits, and unpadded base64url carries 6 bits a character: 42 characters hold
  // only 252, so 43 are needed. Other lengths are refused before any decoding.
  if (text.size() != 43) return false;
  const auto decoded = crypto::base64url_decode(text);
  return decoded && decoded->size() == 32;
}

// Takes four characters, a hyphen and four more, as in "ABCD-2345". Lower case and the digits 0,
// 1, 8 and 9 are refused.
[[nodiscard]] bool is_short_code(std::string_view text) {
  if (text.size() != 9 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4) continue;
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace

bool is_device_kind(std::string_view kind) noexcept { return kind == linux_cli_kind || kind == desktop_kind; }

// Also refuses bytes that are not UTF-8: the label is written into the
// document, and a document the reader cannot parse would block every
// later operation.
bool is_device_label(std::string_view label) noexcept {
  // The limit counts bytes, not characters: 64 two-byte letters fit, 65 do not.
  if (label.empty() || label.size() > 128) return false;
  while (!label.empty()) {
    const auto [cp, length, valid] = tarnwheel::utf8::decode(label);
    // Refuses both control ranges and DEL, so a label cannot hold a line break or a tab.
    if (!valid || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    label.remove_prefix(length);
  }
  return true;
}

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// end to clamp to: the maximum plus 1 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Picks the last second at which the certificate was valid, so a stored one that has since expired
// still loads. A validity of 100 to 200 gives 199. If the end is not after the start, the result
// is the start, which the trust check then refuses.
std::int64_t stored_check_time(const wire::IssuedCertificate& certificate) noexcept {
  // Subtracting 1 from the smallest value would be signed overflow, which is undefined.
  const std::int64_t before_end = certificate.not_after == std::numeric_limits<std::int64_t>::min()
                                      ? certificate.not_after
                                      : certificate.not_after - 1;
  return std::max(certificate.not_before, before_end);
}

// Bounds the size before parsing. This only parses; load() must still run validate() on the
// result.
std::expected<State, IdentityError> decode(std::string_view bytes) {
  if (bytes.size() > max_state_bytes) return std::unexpected(IdentityError::StateInvalid);
  auto state = json::read<State>(bytes);
  if (!state) return std::unexpected(IdentityError::StateInvalid);
  return std::move(*state);
}

// Applies the same size limit as decode(), so a state that could not be read back is refused here.
std::expected<SecretBuffer, IdentityError> encode(const State& state) {
  SecretBuffer bytes = json::write(state);
  if (bytes.size() > max_state_bytes) return std::unexpected(IdentityError::StateInvalid);
  return bytes;
}

std::expected<void, IdentityError> PendingIdentity::validate(const PendingIdentity& pending) {
  if (auto key = DeviceKey::validate(pending.key); !key) return key;
  if (!crypto::is_uuid_v4(pending.device_id)) return std::unexpected(IdentityError::StateInvalid);
  if (!is_secret_32(pending.verifier)) return std::unexpected(IdentityError::StateInvalid);
  if (!is_device_kind(pending.device_kind)) return std::unexpected(IdentityError::StateInvalid);
  if (!is_device_label(pending.device_label)) return std::unexpected(IdentityError::StateInvalid);
  // A login that has not started has no answer to check yet.
  if (pending.started && !validate_started(pending.key.spki_digest, *pending.started)) {
    return std::unexpected(IdentityError::CertificateInvalid);
  }
  return {};
}

// Shared by record_started(), before an answer is stored, and by validate(), on each stored login,
// so both apply one rule.
std::expected<void, IdentityError> PendingIdentity::validate_started(std::string_view spki_digest,
                                                                     const wire::NativeStarted& started) {
  const std::string_view transaction = started.transaction;
  const std::string_view uri = started.verification_uri;
  const std::string_view base = tarnwheel::build::enroll_url;
  // The exact length goes first: it keeps substr() within the text, and it makes the three parts
  // cover the whole link, leaving no room for extra text between them.
  const bool uri_ok = uri.size() == base.size() + verify_path.size() + transaction.size() &&
                      uri.starts_with(base) && uri.substr(base.size()).starts_with(verify_path) &&
                      uri.ends_with(transaction);
  // The answer must name the digest of this login's own key, and the two timings are accepted only
  // at these exact values.
  if (!is_secret_32(transaction) || !is_short_code(started.short_code) ||
      started.version != wire::protocol_version || started.spki_digest != spki_digest ||
      started.expires_in != 600 || started.interval != 5 || !uri_ok) {
    return std::unexpected(IdentityError::CertificateInvalid);
  }
  return {};
}

// The verifier itself stays out of the request; only the challenge derived from it is sent.
wire::NativeStart PendingIdentity::request() const {
  wire::NativeStart start;
  start.csr_pem = key.csr_pem;
  start.device_id = device_id;
  start.device_kind = device_kind;
  start.device_label = device_label;
  start.challenge = SecretBuffer(crypto::challenge(verifier));
  return start;
}

// No expected identity is passed, since a stored record has no earlier one to match.
std::expected<void, IdentityError> IdentityStore::check_stored(const ActiveIdentity& identity) const {
  return trust_.validate(identity.certificate, identity.key, std::nullopt, stored_check_time(identity.certificate));
}

// Runs on a document just decoded and again on a changed state before it is written. It stops at
// the first failure.
std::expected<void, IdentityError> IdentityStore::validate(const State& state) const {
  if (state.schema_version != 1) return std::unexpected(IdentityError::StateInvalid);
  if (state.revocations.size() > max_queue || state.cancellations.size() > max_queue) {
    return std::unexpected(IdentityError::StateInvalid);
  }
  if (state.last_error && !is_error_code(*state.last_error)) return std::unexpected(IdentityError::StateInvalid);
  if (state.active) {
    if (auto ok = check_stored(*state.active); !ok) return ok;
  }
  if (state.pending) {
    if (auto ok = PendingIdentity::validate(*state.pending); !ok) return ok;
  }
  // A renewal needs an active identity to replace and must bring a different key.
  if (state.renewal) {
    if (auto ok = DeviceKey::validate(state.renewal->key); !ok) return ok;
    if (!state.active || !crypto::is_uuid_v4(state.renewal->operation_id) ||
        state.renewal->key.spki_digest == state.active->key.spki_digest) {
      return std::unexpected(IdentityError::StateInvalid);
    }
  }
  // Queued certificates are also checked at their own stored time, so one that expires while
  // waiting does not make the whole document invalid.
  for (const auto& entry : state.revocations) {
    if (auto ok = check_stored(entry.active); !ok) return ok;
    if (entry.renewal) {
      if (auto ok = DeviceKey::validate(entry.renewal->key); !ok) return ok;
    }
  }
  for (const auto& entry : state.cancellations) {
    if (auto ok = PendingIdentity::validate(entry); !ok) return ok;
  }
  return {};
}

}  // namespace router_identity::store
