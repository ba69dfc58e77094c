/*
 * Serves one TLS connection of the relay: a handshake, then one request after another until
 * something ends it. exchange reads a request and sends a renewal straight to the handler; other
 * requests are recorded in the TestUpstream and get its next scripted answer or, when there is
 * none, the handler's echo. The functions that write an answer return whether the connection may
 * carry another request, and relay_session stops at the first false. They share one deadline on
 * the lowest stream layer, so each phase has to set it anew.
 */
#include "relay.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "certificates.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/x509.hpp"

namespace devstack::service::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

// Operations complete with a tuple that begins with the error code and do not throw, which is why
// results are unpacked as [ec, n].
constexpr auto token = asio::as_tuple(asio::use_awaitable);
// A longer head makes the parser fail, which read_head reports as Malformed.
constexpr std::size_t header_limit = 16384;
constexpr std::size_t read_size = 16384;
constexpr std::string_view renew_path = "/enroll/renew";

// Keeps the first max_recorded_body_bytes of a body and counts all of it, so
// a large upload is measured without being held.
struct RecordedBody {
  struct value_type {
    // If the limit were 10 and two pieces of 6 bytes arrived, kept would hold 6 and then 4 more,
    // while length would reach 12.
    std::string kept;
    std::uint64_t length = 0;
  };

  // Beast calls init, then put for each piece of the body, then finish.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

    // The announced length is ignored, so a client cannot make us reserve memory by declaring a
    // large body.
    void init(const boost::optional<std::uint64_t>& /*length*/, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        // The inner min keeps this unsigned subtraction from wrapping below zero.
        const std::size_t room = max_recorded_body_bytes - std::min(max_recorded_body_bytes, body_.kept.size());
        body_.kept.append(static_cast<const char*>(buffer.data()), std::min(room, buffer.size()));
        n += buffer.size();
      }
      body_.length += n;
      // Reports all bytes as taken, including those dropped, so that the parser moves on through
      // the body.
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<RecordedBody>;

// What every request on one connection shares.
struct Connection {
  std::uint64_t number = 0;
  std::string tls_version;
  bool session_reused = false;
  std::string client_serial;
  // Borrowed from the SSL object, so it is valid only while the stream exists.
  const X509* peer = nullptr;
};

// Closed covers every read error, a timeout included, and gets no reply; Malformed is answered
// with a 400.
enum class Head : std::uint8_t { Read, Closed, Malformed };

// Feeds the parser until the head is complete and keeps exactly the bytes it
// took for the head; Beast's own read would consume them unseen.
asio::awaitable<Head> read_head(Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::string& head) {
  for (;;) {
    // The buffer is tried before the socket because the previous exchange may have left the start
    // of the next request in it.
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      // Copying has to come before consume, which gives up these bytes. Body bytes that arrived
      // with the head are not part of used and stay in the buffer for the body read.
      head.append(static_cast<const char*>(buffer.data().data()), used);
      buffer.consume(used);
      if (parser.is_header_done()) co_return Head::Read;
      // need_more only says that the head is not complete yet, so the loop reads on; any other
      // error is final.
      if (ec != http::error::need_more) co_return Head::Malformed;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(read_size), token);
    if (ec) co_return Head::Closed;
    buffer.commit(n);
  }
}

[[nodiscard]] Framing framing_of(const Parser& parser) {
  if (parser.chunked()) return Framing::Chunked;
  if (parser.content_length()) return Framing::ContentLength;
  return Framing::None;
}

// Compares the decoded path without the query, so /enroll/renew?x=1 matches and /enroll/renewal
// does not. A target that is not in origin form is no renewal.
[[nodiscard]] bool is_renewal(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  return url && url->path() == renew_path;
}

[[nodiscard]] Incoming incoming_of(const http::request<RecordedBody>& request, const X509* peer) {
  Incoming in;
  in.method = std::string(request.method_string());
  in.target = std::string(request.target());
  for (const auto& field : request) {
    in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // For a long upload this is only the beginning of the body.
  in.body = request.body().kept;
  in.peer = peer;
  return in;
}

template <class Fields>
void add_headers(Fields& fields, const HeaderList& headers) {
  // insert adds a field where set would replace it, so a name that is listed twice is sent twice.
  for (const auto& [name, value] : headers) fields.insert(name, value);
}

// Writes a handler's answer after its delay; true when the connection stays open.
asio::awaitable<bool> write_answer(Stream& stream, Answer answer, unsigned version, bool keep_alive) {
  auto& lowest = beast::get_lowest_layer(stream);
  if (answer.delay.count() > 0) {
    // The deadline is off during the wait and set afresh for the write, so a delay longer than
    // io_timeout does no harm.
    lowest.expires_never();
    co_await tarnwheel::async::sleep_for(answer.delay);
  }
  auto response = response_of(std::move(answer), version, keep_alive);
  lowest.expires_after(io_timeout);
  auto [ec, n] = co_await http::async_write(stream, response, token);
  co_return !ec && keep_alive;
}

asio::awaitable<bool> write_complete(Stream& stream, const Scripted& s, bool keep_alive) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(s.status);
  add_headers(response, s.headers);
  // This kind differs from a plain response only by this header.
  if (s.kind == Kind::CertificateStatus) response.insert("x-tarnwheel-certificate-status", s.certificate_status);
  response.body() = s.body;
  // No length at all on answers that never have a body.
  if (s.status != 204 && s.status != 304) response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(io_timeout);
  auto [ec, n] = co_await http::async_write(stream, response, token);
  // The scripted headers may announce the close themselves.
  co_return !ec && keep_alive && response.keep_alive();
}

asio::awaitable<bool> write_stream(Stream& stream, const Scripted& s, bool keep_alive) {
  auto& lowest = beast::get_lowest_layer(stream);
  http::response<http::empty_body> response;
  response.version(11);
  response.result(s.status);
  add_headers(response, s.headers);
  // The body has no announced length, so each frame is sent as a chunk of its own and the last
  // chunk marks the end.
  response.chunked(true);
  http::response_serializer<http::empty_body> serializer(response);
  lowest.expires_after(io_timeout);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, token); ec) co_return false;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    // The pause falls between frames and not before the first: three frames with a delay of 2
    // seconds take about 4 seconds.
    if (i > 0 && s.delay.count() > 0) co_await tarnwheel::async::sleep_for(s.delay);
    lowest.expires_after(io_timeout);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(s.frames[i])), token);
    if (ec) co_return false;
  }
  lowest.expires_after(io_timeout);
  // Sent only when all frames went out, so a client can tell a finished body from one that broke
  // off.
  auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), token);
  co_return !ec && keep_alive && response.keep_alive();
}

// A head announcing more than follows; the connection then closes.
asio::awaitable<bool> write_broken(Stream& stream, const Scripted& s) {
  http::response<http::empty_body> response;
  response.version(11);
  response.result(s.status);
  add_headers(response, s.headers);
  // With a content_length of 100 and a body of 20 bytes, the client still waits for 80 bytes when
  // the connection closes.
  response.content_length(s.content_length);
  http::response_serializer<http::empty_body> serializer(response);
  beast::get_lowest_layer(stream).expires_after(io_timeout);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, token); ec) co_return false;
  // The result is ignored because the connection ends either way.
  co_await asio::async_write(stream, asio::buffer(s.body), token);
  co_return false;
}

// Silence until the client goes away; whatever else it sends is dropped.
asio::awaitable<bool> hang(Stream& stream) {
  // Without this the io_timeout set for the request would end the silence.
  beast::get_lowest_layer(stream).expires_never();
  std::array<char, 4096> sink{};
  for (;;) {
    // Reading is how the client's departure is noticed; without a read in progress this would wait
    // for ever.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), token);
    if (ec) co_return false;
  }
}

// True when the connection may carry another request.
asio::awaitable<bool> answer_scripted(Stream& stream, const Scripted& s, bool keep_alive) {
  switch (s.kind) {
    case Kind::Respond:
    case Kind::CertificateStatus: co_return co_await write_complete(stream, s, keep_alive);
    case Kind::Stream: co_return co_await write_stream(stream, s, keep_alive);
    case Kind::Break: co_return co_await write_broken(stream, s);
    case Kind::Hang: co_return co_await hang(stream);
    // The bytes go into the TLS stream without HTTP framing, so nothing tells where a next answer
    // would begin and the connection has to close.
    case Kind::Raw: {
      beast::get_lowest_layer(stream).expires_after(io_timeout);
      co_await asio::async_write(stream, asio::buffer(s.data), token);
      co_return false;
    }
    case Kind::Echo:
    case Kind::Alert: break;  // the caller echoes; alerts never reach a request
  }
  co_return false;
}

// An exception derived from std::exception costs the client one 500 answer instead of ending the
// session.
[[nodiscard]] Answer handle(const Handler& handler, const Incoming& in) {
  try {
    return handler(in);
  } catch (const std::exception&) {
    return Answer{500, R"({"code":"INTERNAL_ERROR"})"};
  }
}

// One request; true when the connection may carry another.
asio::awaitable<bool> exchange(Stream& stream, beast::flat_buffer& buffer, const Connection& connection,
                               TestUpstream& upstream, const Handler& handler) {
  // A parser serves one message, so each request gets a new one, while the buffer lives on with
  // bytes already read for the next request.
  Parser parser;
  parser.header_limit(header_limit);
  // There is no limit because long uploads are to be measured in full; RecordedBody bounds the
  // memory they take.
  parser.body_limit(boost::none);
  std::string head;
  // This one deadline covers the head, the 100-continue reply and the whole body.
  beast::get_lowest_layer(stream).expires_after(io_timeout);
  switch (co_await read_head(stream, buffer, parser, head)) {
    case Head::Read: break;
    case Head::Closed: co_return false;
    case Head::Malformed:
      co_await write_answer(stream, Answer{400, R"({"code":"INVALID_REQUEST"})"}, 11, false);
      co_return false;
  }
  const Framing framing = framing_of(parser);
  // Clients that ask wait for this before they send the body.
  if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    if (auto [ec, n] = co_await http::async_write(stream, go_on, token); ec) co_return false;
  }
  // False means that the body broke off, by an error or the deadline.
  bool complete = true;
  if (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, token);
    complete = !ec;
  }

  const auto& request = parser.get();
  // After a broken body nobody knows where the next request would start, so the connection cannot
  // be kept.
  const bool keep_alive = complete && request.keep_alive();
  // Renewals are neither recorded nor given a scripted answer, so they do not disturb a test's
  // script.
  if (is_renewal(request.target())) {
    if (!complete) co_return false;
    // Uses the full counted length, not the size of the kept part.
    if (request.body().length > max_request_bytes) {
      co_return co_await write_answer(stream, Answer{413, R"({"code":"REQUEST_TOO_LARGE"})"}, 11, false);
    }
    co_return co_await write_answer(stream, handle(handler, incoming_of(request, connection.peer)),
                                    request.version(), keep_alive);
  }

  Received received{connection.number, connection.tls_version, connection.session_reused, connection.client_serial,
                    std::move(head), request.body().kept, request.body().length, framing, complete, "none"};
  // A broken request is recorded with the answer "none" and takes nothing from the script, so the
  // next scripted answer waits for a complete request.
  if (!complete) {
    upstream.record(std::move(received));
    co_return false;
  }
  auto scripted = upstream.take_answer();
  const Kind kind = scripted ? scripted->kind : Kind::Echo;
  received.answer = std::string(name(kind));
  // Recorded before the answer is written, so a client that has seen the reply finds its request
  // on record, and a Hang shows up at once.
  upstream.record(std::move(received));
  if (kind == Kind::Echo) {
    co_return co_await write_answer(stream, handle(handler, incoming_of(request, connection.peer)),
                                    request.version(), keep_alive);
  }
  // scripted holds a value here, because an empty one counts as Echo and has returned above.
  co_return co_await answer_scripted(stream, *scripted, keep_alive);
}

}  // namespace

// The context, the upstream and the handler are held by reference across every suspension, so they
// must outlive the session.
asio::awaitable<void> relay_session(tcp::socket socket, asio::ssl::context& tls, TestUpstream& upstream,
                                    const Handler& handler) {
  Stream stream(std::move(socket), tls);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(io_timeout);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, token);
  // A failed handshake ends here before new_connection is called, so it gets no connection number.
  if (handshake_error) co_return;

  SSL* ssl = stream.native_handle();
  Connection connection;
  connection.number = upstream.new_connection();
  connection.tls_version = SSL_get_version(ssl);
  connection.session_reused = SSL_session_reused(ssl) == 1;
  // The handshake demanded a verified client certificate; a resumed session keeps it.
  connection.peer = SSL_get0_peer_certificate(ssl);
  if (connection.peer != nullptr) connection.client_serial = tarnwheel::x509::serial_text(*connection.peer);

  beast::flat_buffer buffer;
  while (co_await exchange(stream, buffer, connection, upstream, handler)) {
  }
  // The closing handshake needs the client's part as well, so it gets a short deadline of its own,
  // and its result no longer matters.
  lowest.expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(token);
}

}  // namespace devstack::service::detail
