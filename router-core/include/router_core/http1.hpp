// The strict reading of an HTTP/1.1 head, for the requests local programs
// send the router and for the answers the upstream sends back. Beast's parser
// does the parsing; in front of it a scanner refuses what Beast would let
// through (obsolete line folding) or only notice late (a bare CR or LF,
// white space before a colon), and behind it a check refuses every framing
// that two readers could take differently. A message that passes is framed
// exactly one way, so nothing can be smuggled past the router or into it.
// A request of a later HTTP/1.x than 1.1 is read as 1.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace router_core::http1 {

// Longer heads are refused; Beast's default (8 KiB) is too small for the
// cookies and tokens real clients send.
inline constexpr std::size_t head_limit = 64 * 1024;

enum class HeadError : std::uint8_t {
  Malformed,         // not an HTTP/1.x head, one with a forbidden byte or line, or an HTTP/1.1 request without Host
  TooLarge,          // no end within head_limit bytes
  AmbiguousFraming,  // Content-Length with Transfer-Encoding, a request's Content-Length other than one number,
                     // an HTTP/1.0 request with Transfer-Encoding, or a last coding other than chunked
};

// Finds the end of a head in the bytes received so far, refusing on the way
// a CR not followed by LF, an LF not preceded by CR, a field line starting
// with white space (obsolete folding), an empty first line, white space
// before a field name's colon and a field line without one.
class HeadScanner {
 public:
  // data holds every byte received so far from the head's first on; a call
  // resumes where the last one stopped. The head's size (its final empty
  // line included) once it is complete, nullopt while more is needed.
  [[nodiscard]] std::expected<std::optional<std::size_t>, HeadError> scan(std::string_view data) noexcept;

 private:
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  bool start_line_ = true;
  bool colon_seen_ = false;
};

// A value the router reads for meaning (a list of names, a media type, the
// Host it sets): tabs and visible ASCII only. Anything else is passed on as
// it came, or not sent, but never interpreted.
[[nodiscard]] constexpr bool is_readable_value(std::string_view value) noexcept {
  for (const char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

// s without the optional white space (spaces and tabs) around it.
[[nodiscard]] constexpr std::string_view trim(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Calls element(std::string_view) for each element, trimmed, of the
// comma-separated lists in the fields named name, in order. Values that are
// not readable text are skipped.
template <class Element>
void for_each_list_element(const boost::beast::http::fields& fields, boost::beast::http::field name, Element element) {
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    if (!is_readable_value(rest)) continue;
    for (;;) {
      const auto comma = rest.find(',');
      element(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// Bodies are streamed a piece at a time through a caller's buffer.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// A parser for one message with the router's limits: heads up to
// head_limit, bodies of any length.
void apply_limits(RequestParser& parser) noexcept;
void apply_limits(ResponseParser& parser) noexcept;

// Scans data (as HeadScanner::scan) and, once the head is complete, hands
// exactly its bytes to parser and checks its framing. The head's size then
// (the caller consumes that many bytes; what follows is body or the next
// message), nullopt while more is needed. The parser is fresh on the first
// call and must not be used again after an error.
[[nodiscard]] std::expected<std::optional<std::size_t>, HeadError> parse_head(HeadScanner& scanner,
                                                                              RequestParser& parser,
                                                                              std::string_view data);
[[nodiscard]] std::expected<std::optional<std::size_t>, HeadError> parse_head(HeadScanner& scanner,
                                                                              ResponseParser& parser,
                                                                              std::string_view data);

}  // namespace router_core::http1
