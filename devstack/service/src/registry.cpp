/*
 * Runs device logins, certificate renewals and revocations in memory and turns each request body
 * into an Answer. A login enters through start, is approved by the page, by a control call or at
 * once by auto_approve, and gets its certificate only when a poll finds it approved. Both ways of
 * issuing end in remember, which fills certificates_; later polls, recover and a repeated renew
 * answer from that map, so a lost reply can be fetched again. operations_ links a renewal's
 * operation id to the old serial, the new key and the new serial. Revocations collect in
 * revoked_serials_, the list that is_revoked searches.
 */
#include "registry.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "certificates.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/store.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/x509.hpp"

namespace devstack::service::detail {
namespace {

namespace crypto = router_identity::crypto;
namespace json = tarnwheel::json;
namespace store = router_identity::store;
namespace wire = router_identity::wire;
using tarnwheel::SecretBuffer;
using router_identity::client::RenewalMode;

// Ends with the parameter name so that start can append the id directly. verify_page spells out
// the same path for its form actions, so the two must change together.
constexpr std::string_view verify_path = "/enroll/native/verify?transaction=";
// Must stay exactly 32 symbols long, because start picks one with a mask that yields 0 to 31. The
// digits 0, 1, 8 and 9 are absent.
constexpr std::string_view short_code_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The body holds nothing but the code, so error(410, "ENROLL_EXPIRED") becomes
// {"code":"ENROLL_EXPIRED"}.
[[nodiscard]] Answer error(unsigned status, std::string_view code) {
  boost::json::object body;
  body["code"] = code;
  return Answer{status, boost::json::serialize(body)};
}

[[nodiscard]] Answer invalid_request() { return error(400, "INVALID_REQUEST"); }

template <class Record>
[[nodiscard]] Answer ok(const Record& record) {
  return Answer{200, std::string(json::write(record).view())};
}

// The poll answer, carrying the authority's own record of the certificate.
struct PollAnswer {
  SecretBuffer status;
  std::int64_t interval = 0;
  // Set only with the status "issued"; the other statuses leave it empty.
  std::optional<ca::IssuedCertificate> certificate;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("status", &PollAnswer::status), field("interval", &PollAnswer::interval),
                      field("certificate", &PollAnswer::certificate)};
  }
};

// The record is copied into the answer, so the pointer needs to be valid only during this call.
[[nodiscard]] Answer result(std::string_view status, const ca::IssuedCertificate* certificate = nullptr) {
  PollAnswer out;
  out.status = status;
  out.interval = poll_interval_seconds;
  if (certificate != nullptr) out.certificate = *certificate;
  return ok(out);
}

// Title and content enter the HTML as they are, so callers must pass finished markup, as
// verify_page does when it writes &amp; in its links.
[[nodiscard]] Answer page(unsigned status, std::string_view title, std::string_view content) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  html += title;
  html += "</title></head><body><p><strong>Tarnwheel devstack</strong>: a development and test service, "
          "never for production.</p>";
  html += content;
  html += "</body></html>\n";
  return Answer{status, std::move(html), "text/html; charset=utf-8"};
}

// Gives nullopt when the generator reports failure, so no id or code is ever built from bytes that
// were not filled. The size is cast to int, which the callers' 32 and 8 fit easily.
[[nodiscard]] std::optional<SecretBuffer> random_bytes(std::size_t n) {
  SecretBuffer out;
  out.resize(n);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

// A SHA-256 digest has 32 bytes, or 256 bits, and at 6 bits a character that takes 43 characters
// of unpadded base64url. The length test is the cheap one and comes first; decoding then catches
// characters outside the alphabet.
[[nodiscard]] bool valid_challenge(std::string_view challenge) {
  if (challenge.size() != 43) return false;
  auto decoded = crypto::base64url_decode(challenge);
  return decoded && decoded->size() == 32;
}

// The switch has no default, so a compiler can warn when a new status lacks a name. The last
// return serves only values outside the enum.
[[nodiscard]] std::string_view status_name(LoginStatus status) {
  switch (status) {
    case LoginStatus::Pending: return "pending";
    case LoginStatus::Approved: return "approved";
    case LoginStatus::Denied: return "denied";
    case LoginStatus::Expired: return "expired";
    case LoginStatus::Cancelled: return "cancelled";
    case LoginStatus::Issued: return "issued";
  }
  return "unknown";
}

// An open login can still lapse or be decided. Approved counts as open because its certificate is
// not issued until the next poll, so it can still be denied or expire before then.
[[nodiscard]] bool is_open(LoginStatus status) {
  return status == LoginStatus::Pending || status == LoginStatus::Approved;
}

[[nodiscard]] boost::json::string text(const SecretBuffer& value) {
  return boost::json::string(value.view());
}

}  // namespace

// The authority is kept by reference and must outlive the registry.
Registry::Registry(const ca::Authority& authority, router_identity::client::Origins origins, Settings settings,
                   Clock clock)
    : authority_(authority), origins_(std::move(origins)), settings_(std::move(settings)), clock_(std::move(clock)) {
  // The issuer id is the digest of the intermediate certificate's DER form, computed once here for
  // renew to compare with. If the PEM does not parse it stays empty, and renew then refuses every
  // request that names an issuer.
  auto intermediate = tarnwheel::x509::certificate(authority_.intermediate_pem());
  if (intermediate) issuer_id_ = der_digest(*intermediate);
}

// ---- Enrollment service ----------------------------------------------------

Answer Registry::start(std::string_view body) {
  auto request = json::read<wire::NativeStart>(body);
  if (!request) return invalid_request();
  // Everything is checked before anything is stored, so a refused start leaves no login behind.
  // Only the S256 method is accepted, since proof_holds knows no other.
  if (request->version != wire::protocol_version || request->challenge_method.view() != "S256" ||
      !valid_challenge(request->challenge.view()) || !crypto::is_uuid_v4(request->device_id.view()) ||
      !store::is_device_kind(request->device_kind.view()) || !store::is_device_label(request->device_label.view())) {
    return invalid_request();
  }
  auto csr = inspect_csr(request->csr_pem.view());
  if (!csr) return error(400, "CSR_INVALID");
  // Logins are not erased when they end, so denied, expired and issued ones count towards the
  // limit as well.
  if (transactions_.size() >= max_transactions) return error(503, "ENROLL_CAPACITY_REACHED");

  // Both values are drawn before the transaction is built, so a failing generator leaves the map
  // untouched.
  auto id_bytes = random_bytes(32);
  auto code_bytes = random_bytes(8);
  if (!id_bytes || !code_bytes) return error(500, "RANDOM_UNAVAILABLE");
  Transaction t;
  t.id = std::string(crypto::base64url_encode(id_bytes->view()).view());
  for (std::size_t i = 0; i < code_bytes->size(); ++i) {
    // The dash goes in before the fifth symbol, so eight random bytes give a code shaped like
    // ABCD-EFGH.
    if (i == 4) t.short_code.push_back('-');
    // 32 symbols divide 256, so the mask keeps every symbol equally likely.
    t.short_code.push_back(short_code_alphabet[static_cast<unsigned char>(code_bytes->data()[i]) & 31u]);
  }
  t.challenge = std::string(request->challenge.view());
  t.device_id = std::string(request->device_id.view());
  t.csr_pem = std::string(request->csr_pem.view());
  // The digest comes from the parsed request, not from a field the device filled in, and is
  // returned below.
  t.spki_digest = csr->spki_digest;
  t.created_at = clock_();
  // The setting is read once, at the start of a login. Turning it on later leaves logins that
  // already wait pending until approve or approve_all moves them.
  t.status = settings_.auto_approve ? LoginStatus::Approved : LoginStatus::Pending;

  wire::NativeStarted started;
  started.version = wire::protocol_version;
  started.transaction.assign(t.id);
  started.verification_uri.assign(origins_.enroll + std::string(verify_path) + t.id);
  started.short_code.assign(t.short_code);
  started.expires_in = login_lifetime_seconds;
  started.interval = poll_interval_seconds;
  started.spki_digest.assign(t.spki_digest);
  // Copied first so that the map key does not depend on t, which the next call moves from. The
  // answer above is filled before that move for the same reason.
  const std::string id = t.id;
  transactions_.emplace(id, std::move(t));
  return ok(started);
}

// The order matters: the proof is checked before the status is looked at, so only a caller holding
// the verifier learns how the login stands, and refresh runs before the switch, so a lapsed login
// is not issued a certificate.
Answer Registry::poll(std::string_view body, ca::Defect defect) {
  auto proof = json::read<wire::NativeProof>(body);
  if (!proof) return invalid_request();
  // A login this service does not know (or no longer knows) is over.
  Transaction* t = find_transaction(proof->transaction.view());
  if (t == nullptr) return error(410, "ENROLL_EXPIRED");
  if (!proof_holds(*t, proof->verifier.view())) return error(403, "ENROLL_PROOF_INVALID");
  refresh(*t);
  switch (t->status) {
    case LoginStatus::Pending: return result("pending");
    // The first poll after approval does the issuing. On success the login becomes Issued, and
    // later polls return the same record instead of a new certificate. On failure it stays
    // Approved, so the next poll tries again until the login expires.
    case LoginStatus::Approved:
      if (auto failed = issue_for(*t, defect)) return *failed;
      break;
    case LoginStatus::Issued: break;
    case LoginStatus::Denied: return error(403, "ENROLL_DENIED");
    case LoginStatus::Expired: return error(410, "ENROLL_EXPIRED");
    case LoginStatus::Cancelled: return error(410, "ENROLL_CANCELLED");
  }
  // Both ways to get here have a serial, because issue_for sets it together with the Issued status
  // and stores the record under it. Entries are never erased from certificates_, so at() finds it.
  return result("issued", &certificates_.at(*t->serial).record);
}

Answer Registry::cancel(std::string_view body) {
  auto proof = json::read<wire::NativeProof>(body);
  if (!proof) return invalid_request();
  Transaction* t = find_transaction(proof->transaction.view());
  // An unknown login counts as over, and the device gets a plain 200 rather than an error, since
  // there is nothing left to cancel.
  if (t == nullptr) return result("expired");
  if (!proof_holds(*t, proof->verifier.view())) return error(403, "ENROLL_PROOF_INVALID");
  refresh(*t);
  if (t->status == LoginStatus::Expired) return result("expired");
  // A repeated cancel skips this block and gets the same answer, so the id is listed once. Denied
  // and issued logins can be cancelled too; only an expired one keeps its status.
  if (t->status != LoginStatus::Cancelled) {
    // A device cancels only logins it never installed; their certificates must not stay usable.
    if (t->serial) {
      if (auto found = certificates_.find(*t->serial); found != certificates_.end()) mark_revoked(found->second);
    }
    t->status = LoginStatus::Cancelled;
    cancelled_transactions_.push_back(t->id);
  }
  return result("cancelled");
}

// Hands out the result of a renewal whose answer the device did not receive, and never issues
// anything itself. No peer certificate is passed in, so the device proves itself with a signature
// by the old certificate's key, checked against the public key that remember stored.
Answer Registry::recover(std::string_view body) {
  auto request = json::read<wire::RenewalRequest>(body);
  if (!request || request->version != wire::protocol_version) return invalid_request();
  auto csr = inspect_csr(request->csr_pem.view());
  if (!csr) return error(400, "CSR_INVALID");
  // Without the old certificate nothing can be proven, and nothing was issued for it either.
  Certificate* old = find_certificate(request->issuer_id.view(), request->serial.view());
  if (old == nullptr) return error(409, "CERT_OPERATION_CONFLICT");
  // The text is rebuilt from the request's fields, the digest of the CSR and our own origins, and
  // must match byte for byte what the device signed.
  const auto signed_text = router_identity::client::renewal_signing_text(
      RenewalMode::Recover, request->issuer_id.view(), request->serial.view(), request->operation_id.view(),
      csr->csr_digest, request->timestamp, origins_);
  // A missing public key means the stored leaf did not parse; it is answered like a bad signature.
  if (!old->public_key || !verify_signature(*old->public_key, signed_text, request->signature.view())) {
    return error(401, "SIGNATURE_INVALID");
  }
  // The operation id, the old serial and the new key must all match the first renewal. If
  // operation x turned serial a1 into b2, asking again with x, a1 and the same key returns b2's
  // record, while another key gets the conflict.
  const auto op = operations_.find(request->operation_id.view());
  if (op == operations_.end() || op->second.old_serial != request->serial.view() ||
      op->second.new_spki_digest != csr->spki_digest) {
    return error(409, "CERT_OPERATION_CONFLICT");
  }
  return ok(certificates_.at(op->second.new_serial).record);
}

// The device signs with the key of the very certificate it gives up. Repeating the call succeeds
// again, because mark_revoked does nothing the second time.
Answer Registry::revoke(std::string_view body) {
  auto request = json::read<wire::DeviceRevokeRequest>(body);
  if (!request || request->version != wire::protocol_version) return invalid_request();
  Certificate* certificate = find_certificate(request->issuer_id.view(), request->serial.view());
  if (certificate == nullptr) return error(404, "CERT_UNKNOWN");
  const auto signed_text = router_identity::client::revoke_signing_text(
      request->issuer_id.view(), request->serial.view(), request->timestamp, origins_);
  if (!certificate->public_key ||
      !verify_signature(*certificate->public_key, signed_text, request->signature.view())) {
    return error(401, "SIGNATURE_INVALID");
  }
  mark_revoked(*certificate);
  wire::DeviceRevokeResult out;
  out.status = "revoked";
  return ok(out);
}

Answer Registry::verify_page(std::string_view transaction) {
  Transaction* t = find_transaction(transaction);
  if (t == nullptr) return page(404, "Unknown login", "<p>This login is unknown or over.</p>");
  // Brings the status up to date first, so a lapsed login shows "expired" and gets no buttons.
  refresh(*t);
  std::string content = "<p>Code: <strong>" + t->short_code + "</strong> (compare it with the one your device "
                        "shows)</p><p>Status: " + std::string(status_name(t->status)) + "</p>";
  if (is_open(t->status)) {
    // In an HTML attribute &amp; stands for a plain ampersand, so the browser posts to
    // ...&decision=approve or ...&decision=deny.
    const std::string action = "/enroll/native/verify?transaction=" + t->id + "&amp;decision=";
    content += "<form method=\"post\" action=\"" + action + "approve\"><button>Approve</button></form>";
    content += "<form method=\"post\" action=\"" + action + "deny\"><button>Deny</button></form>";
  }
  return page(200, "Approve device", content);
}

// An unknown login and a closed one both give false and therefore the same 409 page. Approving an
// approved login again succeeds, since it is still open.
Answer Registry::verify_decision(std::string_view transaction, bool approve_it) {
  const bool done = approve_it ? approve(transaction) : deny(transaction);
  if (!done) return page(409, "Not changed", "<p>This login is unknown or already decided.</p>");
  return page(200, approve_it ? "Approved" : "Denied",
              approve_it ? "<p>Approved. You can close this page.</p>" : "<p>Denied.</p>");
}

// ---- Relay -------------------------------------------------------------------

Answer Registry::renew(std::string_view body, const X509& peer, ca::Defect defect) {
  auto request = json::read<wire::RenewalRequest>(body);
  if (!request || request->version != wire::protocol_version) return invalid_request();
  // The serial is read from the certificate of the TLS connection and serves as the reference for
  // the request's own claim.
  const std::string serial = tarnwheel::x509::serial_text(peer);
  // The request must be about the certificate that authenticated the connection.
  if (request->serial != serial || request->issuer_id != issuer_id_) return invalid_request();
  auto csr = inspect_csr(request->csr_pem.view());
  if (!csr) return error(400, "CSR_INVALID");
  // This pointer is borrowed from peer and must not be freed.
  EVP_PKEY* key = X509_get0_pubkey(&peer);
  const auto signed_text = router_identity::client::renewal_signing_text(
      RenewalMode::Renew, request->issuer_id.view(), request->serial.view(), request->operation_id.view(),
      csr->csr_digest, request->timestamp, origins_);
  if (key == nullptr || !verify_signature(*key, signed_text, request->signature.view())) {
    return error(401, "SIGNATURE_INVALID");
  }
  // A connection can outlive its handshake by many requests, so a certificate revoked in the
  // meantime is turned away here.
  if (is_revoked(peer)) return error(403, "CLIENT_CERT_REJECTED");

  // A repeated renewal gets what the first one got.
  if (const auto op = operations_.find(request->operation_id.view()); op != operations_.end()) {
    // An operation id belongs to one old certificate and one new key; using it again with either
    // changed is a conflict, not a second renewal.
    if (op->second.old_serial != serial || op->second.new_spki_digest != csr->spki_digest) {
      return error(409, "CERT_OPERATION_CONFLICT");
    }
    return ok(certificates_.at(op->second.new_serial).record);
  }
  // User and device are carried over from the old certificate and not read from the request, so a
  // renewal cannot change them.
  auto identity = identity_for(peer);
  if (!identity) return error(403, "CLIENT_CERT_REJECTED");
  const std::int64_t now = clock_();
  auto issued = authority_.issue(request->csr_pem.view(), *identity, now, now + settings_.leaf_validity_seconds,
                                 defect);
  if (!issued) return error(500, "ISSUANCE_FAILED");
  const std::string operation_id(request->operation_id.view());
  // Recorded only after issuing succeeded, so a failed attempt can be repeated under the same
  // operation id.
  operations_.emplace(operation_id, Operation{serial, csr->spki_digest, std::string(issued->serial.view())});
  // The answer must be built before the next line moves the record out of issued.
  Answer answer = ok(*issued);
  remember(std::move(*issued), operation_id);
  return answer;
}

Answer Registry::echo(const Incoming& request) {
  boost::json::object out;
  out["method"] = request.method;
  out["target"] = request.target;
  boost::json::array headers;
  // Each header becomes a two-element array instead of an object key, so repeated names are all
  // kept.
  for (const auto& [name, value] : request.headers) headers.push_back(boost::json::array{name, value});
  out["headers"] = std::move(headers);
  out["body"] = request.body;
  if (request.peer != nullptr) {
    boost::json::object certificate;
    certificate["serial"] = tarnwheel::x509::serial_text(*request.peer);
    // The serial is shown in any case; user and device are added only when an identity can be
    // found.
    if (auto identity = identity_for(*request.peer)) {
      certificate["user_id"] = text(identity->user_id);
      certificate["device_id"] = text(identity->device_id);
    }
    out["certificate"] = std::move(certificate);
  }
  return Answer{200, json::write_sorted(out)};
}

// Compares serials as exact text, so entries in the list must have the form that serial_text
// produces.
bool Registry::is_revoked(const X509& leaf) const {
  const std::string serial = tarnwheel::x509::serial_text(leaf);
  return std::find(revoked_serials_.begin(), revoked_serials_.end(), serial) != revoked_serials_.end();
}

// ---- Control -----------------------------------------------------------------

bool Registry::approve(std::string_view transaction) {
  Transaction* t = find_transaction(transaction);
  if (t == nullptr) return false;
  // Without this a login past its lifetime could still be approved, because expiry is noticed only
  // when someone looks.
  refresh(*t);
  if (!is_open(t->status)) return false;
  t->status = LoginStatus::Approved;
  return true;
}

// Refreshes each login first so that lapsed ones are not revived. The count covers only those that
// changed from Pending, not those approved earlier.
std::size_t Registry::approve_all() {
  std::size_t approved = 0;
  for (auto& [id, t] : transactions_) {
    refresh(t);
    if (t.status == LoginStatus::Pending) {
      t.status = LoginStatus::Approved;
      ++approved;
    }
  }
  return approved;
}

bool Registry::deny(std::string_view transaction) { return settle(transaction, LoginStatus::Denied); }

bool Registry::expire(std::string_view transaction) { return settle(transaction, LoginStatus::Expired); }

// Takes 1 to 64 lowercase hex digits: "0a1f" passes, "0A1F" is refused because serials are
// compared as text. A serial without a record is accepted too, which also blocks certificates
// issued before this process started.
bool Registry::revoke_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > 64 ||
      !std::all_of(serial.begin(), serial.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  if (auto found = certificates_.find(serial); found != certificates_.end()) {
    mark_revoked(found->second);
  } else if (std::find(revoked_serials_.begin(), revoked_serials_.end(), serial) == revoked_serials_.end()) {
    // Reached only when the serial is not listed yet, so repeated calls add no duplicates.
    revoked_serials_.emplace_back(serial);
  }
  return true;
}

void Registry::count(std::string_view route) {
  auto found = requests_.find(route);
  // The map can be searched with a string_view, so a string is built only the first time a route
  // is seen.
  if (found == requests_.end()) found = requests_.emplace(std::string(route), 0).first;
  ++found->second;
}

// Changes nothing: being const, it works out the status of lapsed logins for display and leaves
// the stored one alone.
boost::json::value Registry::summary() const {
  boost::json::object out;
  boost::json::object settings;
  settings["auto_approve"] = settings_.auto_approve;
  settings["leaf_validity_seconds"] = settings_.leaf_validity_seconds;
  out["settings"] = std::move(settings);

  boost::json::object requests;
  for (const auto& [route, n] : requests_) requests[route] = n;
  out["requests"] = std::move(requests);

  boost::json::array transactions;
  for (const auto& [id, t] : transactions_) {
    boost::json::object o;
    o["transaction"] = id;
    o["short_code"] = t.short_code;
    o["device_id"] = t.device_id;
    o["created_at"] = t.created_at;
    // Expiry is applied lazily; the summary shows what a poll would see now.
    const bool lapsed = is_open(t.status) && clock_() >= t.created_at + login_lifetime_seconds;
    o["status"] = lapsed ? "expired" : status_name(t.status);
    if (t.serial) o["serial"] = *t.serial;
    transactions.push_back(std::move(o));
  }
  out["transactions"] = std::move(transactions);

  boost::json::array certificates;
  for (const auto& [serial, c] : certificates_) {
    boost::json::object o;
    o["serial"] = serial;
    o["user_id"] = text(c.record.identity.user_id);
    o["device_id"] = text(c.record.identity.device_id);
    o["not_before"] = c.record.not_before;
    o["not_after"] = c.record.not_after;
    o["revoked"] = c.revoked;
    // Null marks a certificate that came from a login and not from a renewal.
    o["operation_id"] = c.operation_id ? boost::json::value(*c.operation_id) : boost::json::value(nullptr);
    certificates.push_back(std::move(o));
  }
  out["certificates"] = std::move(certificates);

  boost::json::array revoked;
  for (const auto& s : revoked_serials_) revoked.emplace_back(s);
  out["revoked_serials"] = std::move(revoked);
  boost::json::array cancelled;
  for (const auto& s : cancelled_transactions_) cancelled.emplace_back(s);
  out["cancelled_transactions"] = std::move(cancelled);
  return out;
}

// ---- Internals ---------------------------------------------------------------

Registry::Transaction* Registry::find_transaction(std::string_view id) {
  auto found = transactions_.find(id);
  return found == transactions_.end() ? nullptr : &found->second;
}

// Derives the challenge from the verifier and compares it with the one given at start.
// CRYPTO_memcmp takes a single length for both sides, so the sizes must be compared first; its
// running time does not depend on where the texts differ.
bool Registry::proof_holds(const Transaction& t, std::string_view verifier) const {
  if (verifier.size() != 43) return false;
  const std::string challenge = crypto::challenge(verifier);
  return challenge.size() == t.challenge.size() &&
         CRYPTO_memcmp(challenge.data(), t.challenge.data(), challenge.size()) == 0;
}

// A login created at 1000 is still open at 1599 and expires at 1600. Only open ones lapse, so an
// issued login goes on returning its certificate after that time.
void Registry::refresh(Transaction& t) const {
  if (is_open(t.status) && clock_() >= t.created_at + login_lifetime_seconds) t.status = LoginStatus::Expired;
}

// Shared by deny and expire. It fails when the login is already closed, even if refresh closed it
// a moment ago, so expiring a lapsed login returns false.
bool Registry::settle(std::string_view transaction, LoginStatus to) {
  Transaction* t = find_transaction(transaction);
  if (t == nullptr) return false;
  refresh(*t);
  if (!is_open(t->status)) return false;
  t->status = to;
  return true;
}

// Returns an error answer on failure and nullopt on success. Only the device id comes from the
// login; the other identity fields come from the settings as they are at this moment.
std::optional<Answer> Registry::issue_for(Transaction& t, ca::Defect defect) {
  ca::Identity identity;
  identity.version = wire::protocol_version;
  identity.organization_id.assign(settings_.organization_id);
  identity.policy_epoch = settings_.policy_epoch;
  identity.user_id.assign(settings_.user_id);
  identity.device_id.assign(t.device_id);
  const std::int64_t now = clock_();
  auto issued = authority_.issue(t.csr_pem, identity, now, now + settings_.leaf_validity_seconds, defect);
  // Leaves before the login is touched, so it keeps its Approved status.
  if (!issued) return error(500, "ISSUANCE_FAILED");
  // The serial must be copied before remember takes the record.
  t.serial = std::string(issued->serial.view());
  t.status = LoginStatus::Issued;
  remember(std::move(*issued), std::nullopt);
  return std::nullopt;
}

// A known serial under another issuer id counts as unknown.
Registry::Certificate* Registry::find_certificate(std::string_view issuer_id, std::string_view serial) {
  auto found = certificates_.find(serial);
  if (found == certificates_.end() || found->second.record.issuer_id != issuer_id) return nullptr;
  return &found->second;
}

void Registry::remember(ca::IssuedCertificate record, std::optional<std::string> operation_id) {
  Certificate c;
  auto leaf = tarnwheel::x509::certificate(record.certificate_pem.view());
  // X509_get_pubkey returns a reference of its own, which public_key then owns and frees. If the
  // leaf does not parse the key stays null, and recover and revoke refuse every signature for it.
  if (leaf) c.public_key.reset(X509_get_pubkey(leaf.get()));
  c.operation_id = std::move(operation_id);
  // Copied before the record is moved, since it becomes the map key.
  const std::string serial(record.serial.view());
  c.record = std::move(record);
  certificates_.insert_or_assign(serial, std::move(c));
}

// The flag and the list must change together: is_revoked looks only at the list, while the flag is
// what summary shows and what keeps a second call from listing the serial twice.
void Registry::mark_revoked(Certificate& certificate) {
  if (certificate.revoked) return;
  certificate.revoked = true;
  revoked_serials_.emplace_back(certificate.record.serial.view());
}

std::optional<ca::Identity> Registry::identity_for(const X509& peer) {
  // The stored record comes first; the certificate itself is read only when its serial is not in
  // the map.
  if (auto found = certificates_.find(tarnwheel::x509::serial_text(peer)); found != certificates_.end()) {
    return found->second.record.identity;
  }
  // Issued before this process started, by the same authority.
  return identity_of(peer);
}

}  // namespace devstack::service::detail
