/*
 * Turns control-port JSON into a queue of scripted answers and gives that queue out, one entry at
 * a time, to handshakes and requests. script() checks a whole record against the rules table and
 * installs the new queue only when every answer passed. Handshakes take an alert from the head
 * through the callback that attach() installs, and requests take the other kinds through
 * take_answer(), so the script's order also decides which side goes next. What record() receives
 * collects in a bounded list that describe() writes as JSON, until reset() empties both.
 */
#include "upstream.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/beast/core/string.hpp>
#include <boost/json/value.hpp>

#include "router_identity/crypto.hpp"
#include "tarnwheel/json.hpp"

namespace devstack::service::detail {
namespace {

namespace json = tarnwheel::json;
using json::field;
using json::Presence;

// One answer as the control port sends it, before any checking. Everything but kind is optional,
// so members_of() can tell a member that was left out from one given as zero or as an empty
// string. Numbers stay 64-bit and signed here, so scripted_of() can check the range before it
// narrows them.
struct AnswerRecord {
  std::string kind;
  std::optional<std::int64_t> status;
  std::optional<std::vector<std::vector<std::string>>> headers;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> frames;
  std::optional<std::int64_t> delay_ms;
  std::optional<std::int64_t> content_length;
  std::optional<std::string> certificate_status;
  std::optional<std::int64_t> alert;
  std::optional<std::string> data;
  static constexpr auto json_fields() {
    return std::tuple{field("kind", &AnswerRecord::kind),
                      field("status", &AnswerRecord::status, Presence::Optional),
                      field("headers", &AnswerRecord::headers, Presence::Optional),
                      field("body", &AnswerRecord::body, Presence::Optional),
                      field("frames", &AnswerRecord::frames, Presence::Optional),
                      field("delay_ms", &AnswerRecord::delay_ms, Presence::Optional),
                      field("content_length", &AnswerRecord::content_length, Presence::Optional),
                      field("certificate_status", &AnswerRecord::certificate_status, Presence::Optional),
                      field("alert", &AnswerRecord::alert, Presence::Optional),
                      field("data", &AnswerRecord::data, Presence::Optional)};
  }
};

struct ScriptRecord {
  std::vector<AnswerRecord> answers;
  static constexpr auto json_fields() { return std::tuple{field("answers", &ScriptRecord::answers)}; }
};

// The JSON form of Received. describe() fills it by position, so the order of the members here has
// to match the order of the values there.
struct ReceivedRecord {
  std::uint64_t connection = 0;
  std::string tls_version;
  bool session_reused = false;
  std::string client_serial;
  std::string head_base64url;
  std::string body_base64url;
  std::uint64_t body_length = 0;
  std::string framing;
  bool complete = false;
  std::string answer;
  static constexpr auto json_fields() {
    return std::tuple{field("connection", &ReceivedRecord::connection),
                      field("tls_version", &ReceivedRecord::tls_version),
                      field("session_reused", &ReceivedRecord::session_reused),
                      field("client_serial", &ReceivedRecord::client_serial),
                      field("head_base64url", &ReceivedRecord::head_base64url),
                      field("body_base64url", &ReceivedRecord::body_base64url),
                      field("body_length", &ReceivedRecord::body_length),
                      field("framing", &ReceivedRecord::framing),
                      field("complete", &ReceivedRecord::complete),
                      field("answer", &ReceivedRecord::answer)};
  }
};

// Which members of an answer record each kind takes; any other present member is an error.
enum Member : unsigned {
  // Each member has its own bit, so a set of members fits in one unsigned: status, headers and
  // body together are 1 + 2 + 4 = 7.
  Status = 1u << 0,
  Headers = 1u << 1,
  Body = 1u << 2,
  Frames = 1u << 3,
  DelayMs = 1u << 4,
  ContentLength = 1u << 5,
  CertificateStatus = 1u << 6,
  Alert = 1u << 7,
  Data = 1u << 8,
};

// required has to be a subset of allowed, otherwise no answer of that kind could pass both tests
// in scripted_of().
struct Rule {
  std::string_view name;
  Kind kind;
  unsigned allowed;
  unsigned required;
};

// A new kind needs a row here as well as a case in name(); without the row scripted_of() refuses
// it as unknown.
constexpr Rule rules[] = {
    {"echo", Kind::Echo, 0, 0},
    {"respond", Kind::Respond, Status | Headers | Body, 0},
    {"stream", Kind::Stream, Status | Headers | Frames | DelayMs, Frames},
    {"break", Kind::Break, Status | Headers | Body | ContentLength, ContentLength},
    {"hang", Kind::Hang, 0, 0},
    {"certificate_status", Kind::CertificateStatus, Status | Headers | Body | CertificateStatus, CertificateStatus},
    {"alert", Kind::Alert, Alert, Alert},
    {"raw", Kind::Raw, Data, Data},
};

// Alerts a server may send while refusing a handshake. OpenSSL sends nothing
// for a number it does not know, which would look like a dropped connection.
constexpr std::array<std::uint8_t, 23> handshake_alerts = {10, 20, 22, 40, 42, 43, 44, 45, 46, 47, 48, 49,
                                                           50, 51, 70, 71, 80, 86, 109, 112, 115, 116, 120};

// Tests presence, not content: a body given as an empty string still sets Body, and so is still an
// error for a kind that takes none.
[[nodiscard]] unsigned members_of(const AnswerRecord& r) {
  unsigned present = 0;
  if (r.status) present |= Status;
  if (r.headers) present |= Headers;
  if (r.body) present |= Body;
  if (r.frames) present |= Frames;
  if (r.delay_ms) present |= DelayMs;
  if (r.content_length) present |= ContentLength;
  if (r.certificate_status) present |= CertificateStatus;
  if (r.alert) present |= Alert;
  if (r.data) present |= Data;
  return present;
}

// The characters HTTP permits in a header name. An empty name is refused separately, because
// all_of() is true for an empty range.
[[nodiscard]] bool is_token(std::string_view text) {
  static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           marks.find(c) != std::string_view::npos;
  });
}

// Anything but what would end the line: odd values are what some tests need.
[[nodiscard]] bool is_field_value(std::string_view text) {
  // The length 3 is given explicitly because the set itself contains a NUL, at which a plain
  // literal would be cut short.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Keeps order and repeated names, since both can matter to the receiver. One bad pair refuses the
// whole list; an empty list is fine.
[[nodiscard]] std::optional<HeaderList> headers_of(const std::vector<std::vector<std::string>>& pairs) {
  HeaderList out;
  for (const auto& pair : pairs) {
    if (pair.size() != 2 || !is_token(pair[0]) || !is_field_value(pair[1])) return std::nullopt;
    // The kind decides the framing; answers with other framing are written with raw.
    if (boost::beast::iequals(pair[0], "content-length") || boost::beast::iequals(pair[0], "transfer-encoding")) {
      return std::nullopt;
    }
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

[[nodiscard]] bool bodiless(unsigned status) { return status == 204 || status == 304; }

// Validates one record and converts it, or gives nullopt at the first rule it breaks. Members left
// out keep the defaults of Scripted, such as status 200. The body has to be set before
// content_length is checked, because that check compares the two.
[[nodiscard]] std::optional<Scripted> scripted_of(const AnswerRecord& r) {
  const auto* rule = std::find_if(std::begin(rules), std::end(rules), [&](const Rule& x) { return x.name == r.kind; });
  if (rule == std::end(rules)) return std::nullopt;
  const unsigned present = members_of(r);
  // The first half finds members the kind does not take, the second finds missing ones. A stream
  // with only a body has present = 4 and allowed = 1 + 2 + 8 + 16 = 27, so 4 & ~27 leaves 4 and it
  // is refused; it would also fail for lack of frames.
  if ((present & ~rule->allowed) != 0 || (present & rule->required) != rule->required) return std::nullopt;

  Scripted s;
  s.kind = rule->kind;
  if (r.status) {
    // Interim 1xx statuses are excluded, as a final answer would still have to follow them.
    if (*r.status < 200 || *r.status > 599) return std::nullopt;
    s.status = static_cast<unsigned>(*r.status);
  }
  if (r.headers) {
    auto headers = headers_of(*r.headers);
    if (!headers) return std::nullopt;
    s.headers = std::move(*headers);
  }
  s.body = r.body.value_or("");
  // HTTP gives 204 and 304 no body, so bytes sent after the head would be taken for the start of
  // the next response.
  if ((s.kind == Kind::Respond || s.kind == Kind::CertificateStatus) && bodiless(s.status) && !s.body.empty()) {
    return std::nullopt;
  }
  if (r.frames) {
    // An empty chunk would end the body early.
    if (std::any_of(r.frames->begin(), r.frames->end(), [](const std::string& f) { return f.empty(); })) {
      return std::nullopt;
    }
    s.frames = *r.frames;
  }
  if (r.delay_ms) {
    if (*r.delay_ms < 0 || *r.delay_ms > max_frame_delay_ms) return std::nullopt;
    s.delay = std::chrono::milliseconds(*r.delay_ms);
  }
  if (r.content_length) {
    // The announced length has to exceed what is sent, or the answer would be complete and nothing
    // would be broken. With the body "abc" 3 is refused and 4 accepted; without a body the
    // smallest accepted value is 1.
    if (*r.content_length < 0 || static_cast<std::uint64_t>(*r.content_length) <= s.body.size()) return std::nullopt;
    s.content_length = static_cast<std::uint64_t>(*r.content_length);
  }
  if (r.certificate_status) {
    if (!is_field_value(*r.certificate_status)) return std::nullopt;
    s.certificate_status = *r.certificate_status;
  }
  if (r.alert) {
    // The comparison is made on the wide value, before narrowing, so 296 does not wrap round to
    // the listed 40.
    const auto* known = std::find(handshake_alerts.begin(), handshake_alerts.end(), *r.alert);
    if (known == handshake_alerts.end()) return std::nullopt;
    s.alert = *known;
  }
  if (r.data) {
    if (r.data->empty()) return std::nullopt;
    s.data = *r.data;
  }
  return s;
}

[[nodiscard]] std::string_view framing_name(Framing framing) {
  switch (framing) {
    case Framing::None: return "none";
    case Framing::ContentLength: return "content-length";
    case Framing::Chunked: return "chunked";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

// Recorded bytes can be anything, while a JSON string has to be valid text, so head and body
// travel encoded.
[[nodiscard]] std::string base64url(std::string_view bytes) {
  return std::string(router_identity::crypto::base64url_encode(bytes).view());
}

// The server-name callback is the first one that runs after the version is
// chosen, so a TLS 1.3 handshake is refused with TLS 1.3 alerts such as
// certificate_required; from the client-hello callback OpenSSL would send
// those as handshake_failure. It runs whether or not the client sent a name.
int refuse_scripted(SSL* /*ssl*/, int* alert, void* arg) {
  // arg is the pointer that attach() registered.
  auto* upstream = static_cast<TestUpstream*>(arg);
  if (auto scripted = upstream->take_alert()) {
    *alert = *scripted;
    // The alert has left the queue by now, so it refuses this one handshake and the next one sees
    // the following entry.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_NOACK;  // as without a callback
}

}  // namespace

std::string_view name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Echo: return "echo";
    case Kind::Respond: return "respond";
    case Kind::Stream: return "stream";
    case Kind::Break: return "break";
    case Kind::Hang: return "hang";
    case Kind::CertificateStatus: return "certificate_status";
    case Kind::Alert: return "alert";
    case Kind::Raw: return "raw";
  }
  return "unknown";
}

bool TestUpstream::script(std::string_view body) {
  auto record = json::read<ScriptRecord>(body);
  if (!record) return false;
  std::deque<Scripted> queue;
  for (const auto& answer : record->answers) {
    auto scripted = scripted_of(answer);
    if (!scripted) return false;
    queue.push_back(std::move(*scripted));
  }
  // Reached only when all answers were valid. This replaces what was still queued rather than
  // adding to it.
  queue_ = std::move(queue);
  return true;
}

void TestUpstream::reset() noexcept {
  queue_.clear();
  records_.clear();
  // new_connection() increments before it returns, so the next connection is number 1.
  connections_ = 0;
}

std::string TestUpstream::describe() const {
  std::vector<ReceivedRecord> out;
  out.reserve(records_.size());
  for (const auto& r : records_) {
    // body_length is passed on as recorded, not taken from body, which may hold only the first
    // part of a long one.
    out.push_back(ReceivedRecord{r.connection, r.tls_version, r.session_reused, r.client_serial, base64url(r.head),
                                 base64url(r.body), r.body_length, std::string(framing_name(r.framing)), r.complete,
                                 r.answer});
  }
  return json::write_sorted(json::to_value(out));
}

// Leaves the queue alone unless an alert is at its head; an alert further back waits until the
// requests before it have taken their answers.
std::optional<std::uint8_t> TestUpstream::take_alert() {
  if (queue_.empty() || queue_.front().kind != Kind::Alert) return std::nullopt;
  const std::uint8_t alert = queue_.front().alert;
  queue_.pop_front();
  return alert;
}

// With the queue respond, alert, raw, the first request gets respond. A second request on the same
// connection gets nullopt, and raw stays out of reach until a new handshake has used up the alert.
std::optional<Scripted> TestUpstream::take_answer() {
  if (queue_.empty() || queue_.front().kind == Kind::Alert) return std::nullopt;
  Scripted next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void TestUpstream::record(Received received) {
  // Makes room first, so the list never holds more than max_records.
  if (records_.size() == max_records) records_.pop_front();
  records_.push_back(std::move(received));
}

void TestUpstream::attach(SSL_CTX& ctx) {
  // SSL_CTX_set_tlsext_servername_callback, without the C cast its macro
  // hides; OpenSSL calls the function with its own type again.
  SSL_CTX_callback_ctrl(&ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(&refuse_scripted));
  // OpenSSL keeps the bare address, so this object must not be moved or copied elsewhere while ctx
  // is in use.
  SSL_CTX_set_tlsext_servername_arg(&ctx, this);
}

}  // namespace devstack::service::detail
