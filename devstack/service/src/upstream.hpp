// The relay as a test upstream: what the router forwards is recorded byte for
// byte, and the control port scripts how the next requests are answered
// (echo, a given answer, a stream, a broken or garbage answer, silence, or a
// TLS alert instead of a handshake). Everything here runs on the one
// event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

namespace devstack::service::detail {

// Bodies beyond this are counted, not kept.
inline constexpr std::size_t max_recorded_body_bytes = 1 << 20;
// The oldest records go first beyond this, so a long demo cannot grow without end.
inline constexpr std::size_t max_records = 1000;
inline constexpr std::int64_t max_frame_delay_ms = 60000;

enum class Framing : std::uint8_t { None, ContentLength, Chunked };

// One request as it reached the test upstream.
struct Received {
  std::uint64_t connection = 0;  // counts TLS connections since the last reset, from 1
  std::string tls_version;       // "TLSv1.2" or "TLSv1.3"
  bool session_reused = false;
  std::string client_serial;
  std::string head;  // request line and header lines with their final empty line, as received
  std::string body;  // at most max_recorded_body_bytes of it
  std::uint64_t body_length = 0;
  Framing framing = Framing::None;
  bool complete = false;  // false when the client went away before the end of the body
  std::string answer;     // the kind of answer it got
};

enum class Kind : std::uint8_t { Echo, Respond, Stream, Break, Hang, CertificateStatus, Alert, Raw };

[[nodiscard]] std::string_view name(Kind kind) noexcept;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer; which members count depends on kind.
struct Scripted {
  Kind kind = Kind::Echo;
  unsigned status = 200;
  HeaderList headers;
  std::string body;                 // respond, certificate_status; break: the bytes sent before closing
  std::vector<std::string> frames;  // stream
  std::chrono::milliseconds delay{0};  // stream: between two frames
  std::uint64_t content_length = 0;    // break: announced, more than body holds
  std::string certificate_status;      // certificate_status
  std::uint8_t alert = 0;              // alert
  std::string data;                    // raw: the whole answer
};

class TestUpstream {
 public:
  // Replaces the queue with the answers of one control record; false, and
  // nothing changed, when the record is malformed.
  [[nodiscard]] bool script(std::string_view body);
  // Forgets the records and the queue, and counts connections from 1 again.
  void reset() noexcept;
  [[nodiscard]] std::string describe() const;  // the records as a JSON array, oldest first

  // Asked in every handshake: the alert to refuse it with, when the queue starts with one.
  [[nodiscard]] std::optional<std::uint8_t> take_alert();
  // Asked for every request: the next scripted answer, or nullopt for the
  // default echo. An alert at the head of the queue waits for the next handshake.
  [[nodiscard]] std::optional<Scripted> take_answer();
  [[nodiscard]] std::uint64_t new_connection() noexcept { return ++connections_; }
  void record(Received received);

  // Makes ctx refuse handshakes with scripted alerts; this must outlive ctx.
  void attach(SSL_CTX& ctx);

 private:
  std::deque<Scripted> queue_;
  std::deque<Received> records_;
  std::uint64_t connections_ = 0;
};

}  // namespace devstack::service::detail
