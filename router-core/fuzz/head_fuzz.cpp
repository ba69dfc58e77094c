// Heads as a peer may send them, through the scanner and Beast's parser as
// the router reads requests and answers. Whatever the bytes: no crash, the
// same verdict whether they arrive at once or in pieces, and a head that is
// accepted is within the limit, ends its lines with CRLF only, folds none and
// frames its body exactly one way (a request's with one plain length at
// most, never a coding in HTTP/1.0, and named its host in HTTP/1.1). The body after an accepted head is then
// read through one small buffer as the proxy reads bodies.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "router_core/http1.hpp"

namespace {

namespace http = boost::beast::http;
using router_core::http1::HeadError;
using Result = std::expected<std::optional<std::size_t>, HeadError>;

void check(bool condition) {
  if (!condition) std::abort();
}

[[nodiscard]] bool same(const Result& a, const Result& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

// What an accepted head must be, checked without the scanner's own logic.
void check_accepted(std::string_view head) {
  check(head.size() <= router_core::http1::head_limit);
  check(head.ends_with("\r\n\r\n"));
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') check(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') check(i > 0 && head[i - 1] == '\r');
    if (i > 0 && head[i - 1] == '\n' && i + 2 < head.size()) check(head[i] != ' ' && head[i] != '\t');
  }
}

template <class Parser>
void check_framing(const Parser& parser) {
  const auto& fields = parser.get();
  const bool length = fields.count(http::field::content_length) > 0;
  const bool coded = fields.count(http::field::transfer_encoding) > 0;
  check(!(length && coded));
  if (coded) check(parser.chunked());
  if constexpr (Parser::is_request::value) {
    // One length of digits only, no coding in HTTP/1.0, a Host in HTTP/1.1.
    check(fields.count(http::field::content_length) <= 1);
    if (length) {
      const std::string_view value = fields[http::field::content_length];
      check(!value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }));
    }
    check(fields.version() == 10 || fields.version() == 11);
    if (fields.version() == 10) check(!coded);
    if (fields.version() == 11) check(fields.count(http::field::host) > 0);
  }
}

// The body after the head, a few bytes of buffer at a time.
template <class Parser>
void read_body(Parser& parser, std::string_view rest) {
  std::array<char, 7> piece{};
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    check(used <= rest.size());
    rest.remove_prefix(used);
    if (ec == http::error::need_buffer) continue;
    if (ec) return;  // need_more included: the input has ended
    if (used == 0) return;
  }
}

template <class Parser>
void run(std::string_view bytes, std::size_t step) {
  Parser whole;
  router_core::http1::apply_limits(whole);
  router_core::http1::HeadScanner whole_scanner;
  const Result at_once = router_core::http1::parse_head(whole_scanner, whole, bytes);

  Parser pieces;
  router_core::http1::apply_limits(pieces);
  router_core::http1::HeadScanner piece_scanner;
  Result in_pieces = std::optional<std::size_t>{};
  for (std::size_t n = std::min(step, bytes.size()); in_pieces && !*in_pieces; n = std::min(n + step, bytes.size())) {
    in_pieces = router_core::http1::parse_head(piece_scanner, pieces, bytes.substr(0, n));
    if (n == bytes.size()) break;
  }
  check(same(at_once, in_pieces));

  if (at_once && *at_once) {
    const std::size_t size = **at_once;
    check_accepted(bytes.substr(0, size));
    check(whole.is_header_done());
    check_framing(whole);
    read_body(whole, bytes.substr(size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest arrives: its step, and whether it is
  // read as a request or as an answer.
  const std::size_t step = (data[0] & 0x3f) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 0x40) == 0) {
    run<router_core::http1::RequestParser>(bytes, step);
  } else {
    run<router_core::http1::ResponseParser>(bytes, step);
  }
  return 0;
}
