// Answer classification and the signed renewal and revocation requests.
#include "router_identity/transport.hpp"

#include <array>
#include <utility>

#include <boost/json/parse.hpp>

#include "router_identity/crypto.hpp"
#include "tarnwheel/build_settings.hpp"

namespace router_identity::client {

namespace json = tarnwheel::json;

namespace {

struct CodeKind {
  std::string_view code;
  IdentityError kind;
};

// Several codes share one kind, because callers act on the kind alone. The size must match the
// entries: a larger one would add empty codes that match an empty string.
constexpr std::array<CodeKind, 9> service_codes{{
    {"ENROLL_DENIED", IdentityError::ReauthRequired},
    {"ENROLL_EXPIRED", IdentityError::ReauthRequired},
    {"CERT_REAUTH_REQUIRED", IdentityError::ReauthRequired},
    {"ORG_MEMBERSHIP_REQUIRED", IdentityError::ReauthRequired},
    {"ENROLL_CANCELLED", IdentityError::CertificateRejected},
    {"CLIENT_CERT_REJECTED", IdentityError::CertificateRejected},
    {"ENROLL_SLOW_DOWN", IdentityError::Busy},
    {"ENROLL_CAPACITY_REACHED", IdentityError::Busy},
    {"CERT_OPERATION_CONFLICT", IdentityError::OperationConflict},
}};

// Each field ends with a line feed, the last one included, so signed texts end with one too.
void add_line(std::string& text, std::string_view line) {
  text.append(line);
  text.push_back('\n');
}

// A line feed inside a field would shift the lines the service reads back.
bool single_line(std::initializer_list<std::string_view> fields) {
  for (auto field : fields) {
    if (field.find('\n') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// Returns owned copies of the URLs set at build time.
Origins compiled_origins() {
  return {std::string(tarnwheel::build::enroll_url), std::string(tarnwheel::build::relay_url)};
}

// Matches the whole code, case included. An unknown code counts as the service being unavailable.
IdentityError failure_from_code(std::string_view code) noexcept {
  for (const auto& entry : service_codes) {
    if (entry.code == code) return entry.kind;
  }
  return IdentityError::ServiceUnavailable;
}

// A body such as {"code":"ENROLL_SLOW_DOWN","extra":1} gives Busy. Malformed JSON, a value that is
// not an object, and a missing or non-string code all give ServiceUnavailable.
IdentityError failure_from_body(std::string_view body) {
  // Error answers are read leniently: only the one member matters.
  boost::system::error_code ec;
  // This overload reports malformed JSON through ec instead of throwing.
  const boost::json::value value = boost::json::parse(body, ec, json::wiping_storage());
  if (ec || !value.is_object()) return IdentityError::ServiceUnavailable;
  const boost::json::value* code = value.get_object().if_contains("code");
  if (code == nullptr || !code->is_string()) return IdentityError::ServiceUnavailable;
  const auto& text = code->get_string();
  return failure_from_code(std::string_view(text.data(), text.size()));
}

// Builds the ten lines that the signature covers. Their order and spelling are part of the
// protocol: the signature verifies only over identical bytes, so any change here must be matched
// by the verifying side.
std::string renewal_signing_text(RenewalMode mode, std::string_view issuer_id, std::string_view serial,
                                 std::string_view operation_id, std::string_view csr_digest,
                                 std::int64_t timestamp, const Origins& origins) {
  std::string text;
  add_line(text, "tarnwheel-router-renew-v1");
  // The mode selects the word, the origin and the path together, so a signature made for one mode
  // does not fit the other. Renewing is bound to the relay origin, recovering to the enrolment
  // origin.
  switch (mode) {
    case RenewalMode::Renew:
      add_line(text, "renew");
      add_line(text, origins.relay);
      add_line(text, path(Endpoint::Renew));
      break;
    case RenewalMode::Recover:
      add_line(text, "recover");
      add_line(text, origins.enroll);
      add_line(text, path(Endpoint::Recover));
      break;
  }
  add_line(text, wire::protocol_version);
  add_line(text, issuer_id);
  add_line(text, serial);
  add_line(text, operation_id);
  add_line(text, csr_digest);
  add_line(text, std::to_string(timestamp));
  return text;
}

// Seven lines, with no mode or operation id. The first line differs from that of a renewal, so a
// signature for one kind of request cannot serve as the other.
std::string revoke_signing_text(std::string_view issuer_id, std::string_view serial, std::int64_t timestamp,
                                const Origins& origins) {
  std::string text;
  add_line(text, "tarnwheel-router-revoke-v1");
  add_line(text, origins.enroll);
  add_line(text, path(Endpoint::Revoke));
  add_line(text, wire::protocol_version);
  add_line(text, issuer_id);
  add_line(text, serial);
  add_line(text, std::to_string(timestamp));
  return text;
}

std::expected<wire::RenewalRequest, IdentityError> renewal_request(const store::ActiveIdentity& active,
                                                                   const store::PendingRenewal& renewal,
                                                                   RenewalMode mode, std::int64_t timestamp,
                                                                   const Origins& origins) {
  const auto& certificate = active.certificate;
  // Checked before signing, because these texts come from stored records. The timestamp needs no
  // check: it is printed as a number.
  if (!single_line({certificate.issuer_id, certificate.serial, renewal.operation_id, renewal.key.csr_digest})) {
    return std::unexpected(IdentityError::StateInvalid);
  }
  const std::string text = renewal_signing_text(mode, certificate.issuer_id, certificate.serial,
                                                renewal.operation_id, renewal.key.csr_digest, timestamp, origins);
  // The current key signs, not the new one, which ties the request to the identity being renewed.
  auto signature = crypto::DeviceKey::sign(active.key, text);
  if (!signature) return std::unexpected(signature.error());

  // The fields repeat the signed values, with the full CSR in place of its digest. Mode and origin
  // are not carried, so the caller must send the request to the endpoint of the mode it was signed
  // for.
  wire::RenewalRequest request;
  request.issuer_id = certificate.issuer_id;
  request.serial = certificate.serial;
  request.operation_id = renewal.operation_id;
  request.csr_pem = renewal.key.csr_pem;
  request.timestamp = timestamp;
  request.signature = std::move(*signature);
  return request;
}

std::expected<wire::DeviceRevokeRequest, IdentityError> revoke_request(const store::ActiveIdentity& active,
                                                                       std::int64_t timestamp,
                                                                       const Origins& origins) {
  const auto& certificate = active.certificate;
  // Only these two stored texts enter the revocation text, so only they are checked.
  if (!single_line({certificate.issuer_id, certificate.serial})) {
    return std::unexpected(IdentityError::StateInvalid);
  }
  const std::string text = revoke_signing_text(certificate.issuer_id, certificate.serial, timestamp, origins);
  auto signature = crypto::DeviceKey::sign(active.key, text);
  if (!signature) return std::unexpected(signature.error());

  // The timestamp must be the one that was signed, or the text rebuilt from this request would
  // differ.
  wire::DeviceRevokeRequest request;
  request.issuer_id = certificate.issuer_id;
  request.serial = certificate.serial;
  request.timestamp = timestamp;
  request.signature = std::move(*signature);
  return request;
}

}  // namespace router_identity::client
