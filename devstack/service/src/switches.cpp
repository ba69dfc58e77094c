/*
 * Keeps the failure switches set over the control port and turns them into altered answers. set
 * parses a JSON body into a Switch and stores it in the slot of one route or in the shared "all"
 * slot. For a served request, take picks the slot that applies and spends one counted use; preempt
 * may then replace the whole answer, and decorate adds the delay, extra key or header to whichever
 * answer is sent. A switch stays until it is used up, replaced or reset.
 */
#include "switches.hpp"

#include <tuple>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "tarnwheel/json.hpp"

namespace devstack::service::detail {
namespace {

namespace json = tarnwheel::json;
using json::field;
using json::Presence;

constexpr std::string_view all_name = "all";

// Only endpoint is required. Numbers are read as signed 64-bit values so that set can check them
// before narrowing: a status of -1 fails the range check instead of wrapping.
struct SwitchRecord {
  std::string endpoint;
  std::optional<std::string> code;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> delay_seconds;
  std::optional<bool> oversized;
  std::optional<bool> extra_key;
  std::optional<bool> redirect;
  std::optional<bool> reject_certificate;
  std::optional<std::string> defect;
  std::optional<std::int64_t> times;
  static constexpr auto json_fields() {
    return std::tuple{field("endpoint", &SwitchRecord::endpoint),
                      field("code", &SwitchRecord::code, Presence::Optional),
                      field("status", &SwitchRecord::status, Presence::Optional),
                      field("delay_seconds", &SwitchRecord::delay_seconds, Presence::Optional),
                      field("oversized", &SwitchRecord::oversized, Presence::Optional),
                      field("extra_key", &SwitchRecord::extra_key, Presence::Optional),
                      field("redirect", &SwitchRecord::redirect, Presence::Optional),
                      field("reject_certificate", &SwitchRecord::reject_certificate, Presence::Optional),
                      field("defect", &SwitchRecord::defect, Presence::Optional),
                      field("times", &SwitchRecord::times, Presence::Optional)};
  }
};

// Slots follow the order of all_routes, with "all" one past the last route. take indexes by the
// Route's numeric value, so all_routes has to keep enum order or a switch would hit the wrong
// endpoint.
[[nodiscard]] std::optional<std::size_t> slot_named(std::string_view text) {
  if (text == all_name) return all_routes.size();
  for (std::size_t i = 0; i < all_routes.size(); ++i) {
    if (name(all_routes[i]) == text) return i;
  }
  return std::nullopt;
}

[[nodiscard]] std::string_view slot_name(std::size_t slot) {
  return slot < all_routes.size() ? name(all_routes[slot]) : all_name;
}

// What a real service would send with each code; unknown codes get 400.
[[nodiscard]] unsigned status_for(std::string_view code) {
  if (code == "ENROLL_SLOW_DOWN") return 429;
  if (code == "ENROLL_CAPACITY_REACHED") return 503;
  if (code == "CERT_OPERATION_CONFLICT") return 409;
  if (code == "ENROLL_EXPIRED" || code == "ENROLL_CANCELLED") return 410;
  if (code == "CERT_REAUTH_REQUIRED") return 401;
  if (code == "ENROLL_DENIED" || code == "ORG_MEMBERSHIP_REQUIRED" || code == "CLIENT_CERT_REJECTED") return 403;
  return 400;
}

// Looks at the size and the two end bytes without parsing, which is enough for decorate to swap
// the closing brace for another key.
[[nodiscard]] bool is_json_object_text(std::string_view body) {
  return body.size() >= 2 && body.front() == '{' && body.back() == '}';
}

}  // namespace

// These words are the endpoint values set accepts, the keys describe prints and the names serve
// counts under, so a rename changes all three.
std::string_view name(Route route) noexcept {
  switch (route) {
    case Route::Start: return "start";
    case Route::Poll: return "poll";
    case Route::Cancel: return "cancel";
    case Route::Recover: return "recover";
    case Route::Revoke: return "revoke";
    case Route::Renew: return "renew";
    case Route::Relay: return "relay";
  }
  return "unknown";
}

// An empty result marks a value without a name, and defect_named depends on that. A new Defect
// needs a case here before set can accept it.
std::string_view defect_name(ca::Defect defect) noexcept {
  using D = ca::Defect;
  switch (defect) {
    case D::None: return "none";
    case D::LeafServerAuth: return "leaf_server_auth";
    case D::LeafExtraPurpose: return "leaf_extra_purpose";
    case D::LeafAnyPurpose: return "leaf_any_purpose";
    case D::LeafNoExtendedKeyUsage: return "leaf_no_extended_key_usage";
    case D::LeafWrongKeyUsage: return "leaf_wrong_key_usage";
    case D::LeafNoKeyUsage: return "leaf_no_key_usage";
    case D::LeafIsCa: return "leaf_is_ca";
    case D::LeafNoBasicConstraints: return "leaf_no_basic_constraints";
    case D::LeafTwoNames: return "leaf_two_names";
    case D::LeafNameNotUri: return "leaf_name_not_uri";
    case D::LeafWrongUriPrefix: return "leaf_wrong_uri_prefix";
    case D::IdentityExtraKey: return "identity_extra_key";
    case D::IdentityNotBase64url: return "identity_not_base64url";
    case D::IdentityMismatch: return "identity_mismatch";
    case D::ThirtyOneDays: return "thirty_one_days";
    case D::SerialPaddedZero: return "serial_padded_zero";
    case D::LeafSignedByOtherKey: return "leaf_signed_by_other_key";
    case D::IntermediatePathLength1: return "intermediate_path_length_1";
    case D::IntermediateNoPathLength: return "intermediate_no_path_length";
    case D::IntermediateWrongKeyUsage: return "intermediate_wrong_key_usage";
    case D::IntermediateServerAuth: return "intermediate_server_auth";
    case D::IntermediateExpiresBeforeLeaf: return "intermediate_expires_before_leaf";
    case D::RootExpiresBeforeLeaf: return "root_expires_before_leaf";
    case D::ForeignRoot: return "foreign_root";
    case D::AlteredRoot: return "altered_root";
    case D::RecordNotBefore: return "record_not_before";
    case D::RecordNotAfter: return "record_not_after";
    case D::RecordIssuerId: return "record_issuer_id";
    case D::RecordSerial: return "record_serial";
    case D::RecordSpkiDigest: return "record_spki_digest";
    case D::SerialSignByte: return "serial_sign_byte";
    case D::SerialZeroNibble: return "serial_zero_nibble";
  }
  return "";
}

std::optional<ca::Defect> defect_named(std::string_view text) noexcept {
  // Every value of the underlying type; only named defects match.
  for (int i = 0; i <= 255; ++i) {
    const auto defect = static_cast<ca::Defect>(i);
    const auto candidate = defect_name(defect);
    // Without the empty check, an empty text would match the first unnamed value.
    if (!candidate.empty() && candidate == text) return defect;
  }
  return std::nullopt;
}

// The Switch is built aside and stored last, so a refused body leaves the slot as it was. Storing
// replaces the whole slot: a code set for "poll" is gone after a later body that has just
// delay_seconds.
bool Switchboard::set(std::string_view body) {
  auto record = json::read<SwitchRecord>(body);
  if (!record) return false;
  const auto slot = slot_named(record->endpoint);
  if (!slot) return false;

  Switch sw;
  if (record->code) {
    if (record->code->empty() || record->code->size() > 128) return false;
    sw.code = *record->code;
  }
  if (record->status) {
    if (*record->status < 200 || *record->status > 599) return false;
    sw.status = static_cast<unsigned>(*record->status);
  }
  if (record->delay_seconds) {
    if (*record->delay_seconds < 0 || *record->delay_seconds > max_delay_seconds) return false;
    sw.delay = std::chrono::seconds(*record->delay_seconds);
  }
  if (record->defect) {
    const auto defect = defect_named(*record->defect);
    if (!defect) return false;
    sw.defect = *defect;
  }
  if (record->times) {
    // take decrements before it tests for zero, so a stored 0 would go to -1 and not expire.
    // Without times, the switch lasts until it is replaced or reset.
    if (*record->times < 1) return false;
    sw.remaining = *record->times;
  }
  sw.oversized = record->oversized.value_or(false);
  sw.extra_key = record->extra_key.value_or(false);
  sw.redirect = record->redirect.value_or(false);
  sw.reject_certificate = record->reject_certificate.value_or(false);

  // A body such as {"endpoint":"poll","times":3} has no effect to apply and is refused. False
  // flags, a delay of 0 and the defect "none" count as nothing too, so they cannot be used to
  // clear a slot.
  const bool asks_something = sw.code || sw.status || sw.delay.count() > 0 || sw.oversized || sw.extra_key ||
                              sw.redirect || sw.reject_certificate || sw.defect != ca::Defect::None;
  if (!asks_something) return false;
  slots_[*slot] = std::move(sw);
  return true;
}

void Switchboard::reset() noexcept {
  for (auto& slot : slots_) slot.reset();
}

std::optional<Switch> Switchboard::take(Route route) {
  // A route's own switch wins over "all", and only the slot picked is counted down. Once the own
  // slot is used up, later requests fall back to "all".
  auto& own = slots_[static_cast<std::size_t>(route)];
  auto& slot = own ? own : slots_.back();
  if (!slot) return std::nullopt;
  // Copied first because the next line may empty the slot. With times 2, the first call leaves 1
  // and the second reaches 0 and clears it.
  Switch sw = *slot;
  if (slot->remaining && --*slot->remaining == 0) slot.reset();
  return sw;
}

// Uses the field names of SwitchRecord and leaves out what is unset. times shows the uses left,
// not the number first asked for.
boost::json::value Switchboard::describe() const {
  boost::json::object out;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    const Switch& sw = *slots_[i];
    boost::json::object o;
    if (sw.code) o["code"] = *sw.code;
    if (sw.status) o["status"] = *sw.status;
    if (sw.delay.count() > 0) o["delay_seconds"] = sw.delay.count();
    if (sw.oversized) o["oversized"] = true;
    if (sw.extra_key) o["extra_key"] = true;
    if (sw.redirect) o["redirect"] = true;
    if (sw.reject_certificate) o["reject_certificate"] = true;
    if (sw.defect != ca::Defect::None) o["defect"] = defect_name(sw.defect);
    if (sw.remaining) o["times"] = *sw.remaining;
    out[slot_name(i)] = std::move(o);
  }
  return out;
}

// An empty result tells serve to run the real work. A delay, extra_key, reject_certificate or
// defect does not replace the answer by itself.
std::optional<Answer> preempt(const Switch& sw, std::string_view origin) {
  if (!sw.redirect && !sw.oversized && !sw.code) return std::nullopt;
  Answer answer;
  // A redirect decides the status ahead of the code, though the code still goes into the body.
  if (sw.redirect) {
    answer.status = 302;
    answer.headers.emplace_back("Location", std::string(origin) + "/redirected");
  } else if (sw.code) {
    answer.status = status_for(*sw.code);
  }
  if (sw.status) answer.status = *sw.status;

  std::string head = "{";
  if (sw.code) {
    boost::json::object code;
    code["code"] = *sw.code;
    head = boost::json::serialize(code);
    // Reopens the object, {"code":"X"} becoming {"code":"X", so padding can follow; the closing
    // brace is added again below.
    head.pop_back();
    if (sw.oversized) head += ",";
  }
  if (sw.oversized) {
    head += R"("padding":")";
    const std::string tail = "\"}";
    // The filler makes the body exactly oversized_bytes long. Without a code, head is the 12 bytes
    // {"padding":" and tail is 2, so the filler is oversized_bytes - 14. Head and tail must fit in
    // that size, since the subtraction is unsigned.
    answer.body = head + std::string(oversized_bytes - head.size() - tail.size(), 'x') + tail;
  } else if (sw.code) {
    answer.body = head + "}";
  } else {
    answer.body.clear();  // a bare redirect carries nothing
    answer.content_type.clear();
  }
  return answer;
}

void decorate(const Switch& sw, Answer& answer) {
  answer.delay = sw.delay;
  // Only successful JSON objects get the extra key. {"a":1} becomes {"a":1,"message":"devstack"};
  // for {} just the opening brace is left after pop_back, so no comma is added.
  if (sw.extra_key && (answer.status == 200 || answer.status == 201) && is_json_object_text(answer.body)) {
    answer.body.pop_back();
    answer.body += answer.body.size() > 1 ? R"(,"message":"devstack"})" : R"("message":"devstack"})";
  }
  if (sw.reject_certificate) answer.headers.emplace_back("x-tarnwheel-certificate-status", "rejected");
}

}  // namespace devstack::service::detail
