#include "router_core/http1.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace router_core::http1 {
namespace {

namespace http = boost::beast::http;

[[nodiscard]] HeadError error_of(const boost::beast::error_code& ec) noexcept {
  if (ec == http::error::header_limit) return HeadError::TooLarge;
  // Beast refuses these itself: Content-Length after chunked, chunked after
  // Content-Length, a second Transfer-Encoding after chunked, differing lengths.
  if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
      ec == http::error::bad_transfer_encoding)
    return HeadError::AmbiguousFraming;
  return HeadError::Malformed;
}

// A body is delimited by a length or by chunks, never both, and chunked is the
// last coding. Beast refuses a Content-Length beside chunked itself, but a
// Transfer-Encoding whose last coding is not chunked (in one value or over
// several) it takes as no coding at all: a request without a body, whose body
// would then be read as the next request, and it lets a Content-Length
// beside it pass.
template <bool isRequest>
[[nodiscard]] bool framing_unambiguous(const http::parser<isRequest, http::buffer_body>& parser) {
  return parser.get().count(http::field::transfer_encoding) == 0 || parser.chunked();
}

// A request may carry at most one Content-Length, holding one decimal
// number. Beast takes repeats of the same value (in one field or several) as
// that value; a reader behind the relay may not, so they are refused. HTTP/1.0
// has no chunked coding, so a 1.0 request with Transfer-Encoding has no
// reading at all.
[[nodiscard]] bool request_framing_unambiguous(const RequestParser& parser) {
  const auto& head = parser.get();
  if (head.version() < 11 && head.count(http::field::transfer_encoding) != 0) return false;
  const auto [first, end] = head.equal_range(http::field::content_length);
  if (first == end) return true;
  if (std::next(first) != end) return false;
  const std::string_view value = first->value();
  return !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
}

// The request line's version when it is HTTP/1.x with x above 1: such a
// request is read as the highest 1.x spoken here, 1.1. Beast refuses any
// version but 1.0 and 1.1, so it is handed a copy with the minor digit set
// to 1.
[[nodiscard]] std::optional<std::size_t> later_minor_version_at(std::string_view head) noexcept {
  const auto line_end = head.find("\r\n");
  constexpr std::string_view major = " HTTP/1.";
  if (line_end == std::string_view::npos || line_end < major.size() + 1) return std::nullopt;
  const std::size_t minor = line_end - 1;
  if (head.substr(minor - major.size(), major.size()) != major) return std::nullopt;
  const char digit = head[minor];
  if (digit < '2' || digit > '9') return std::nullopt;
  return minor;
}

template <bool isRequest>
[[nodiscard]] std::expected<void, HeadError> put_head(http::parser<isRequest, http::buffer_body>& parser,
                                                      std::string_view head) {
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec) return std::unexpected(error_of(ec));
  if (used != head.size() || !parser.is_header_done()) return std::unexpected(HeadError::Malformed);
  return {};
}

template <bool isRequest>
[[nodiscard]] std::expected<std::optional<std::size_t>, HeadError> parse_head_with(
    HeadScanner& scanner, http::parser<isRequest, http::buffer_body>& parser, std::string_view data) {
  const auto scanned = scanner.scan(data);
  if (!scanned) return std::unexpected(scanned.error());
  if (!*scanned) return std::nullopt;
  const std::size_t size = **scanned;
  const std::string_view head = data.substr(0, size);
  if constexpr (isRequest) {
    if (const auto minor = later_minor_version_at(head)) {
      std::string as_1_1(head);
      as_1_1[*minor] = '1';
      if (auto put = put_head(parser, as_1_1); !put) return std::unexpected(put.error());
    } else if (auto put = put_head(parser, head); !put) {
      return std::unexpected(put.error());
    }
    if (!request_framing_unambiguous(parser) || !framing_unambiguous(parser))
      return std::unexpected(HeadError::AmbiguousFraming);
    // Every HTTP/1.1 request names its host.
    if (parser.get().version() >= 11 && parser.get().count(http::field::host) == 0)
      return std::unexpected(HeadError::Malformed);
    return size;
  } else {
    if (auto put = put_head(parser, head); !put) return std::unexpected(put.error());
    if (!framing_unambiguous(parser)) return std::unexpected(HeadError::AmbiguousFraming);
    return size;
  }
}

template <bool isRequest>
void apply_limits_to(http::parser<isRequest, http::buffer_body>& parser) noexcept {
  // The scanner decides about the size; Beast's own limit only has to let
  // every head it passes through.
  parser.header_limit(static_cast<std::uint32_t>(head_limit));
  parser.body_limit(boost::none);
}

}  // namespace

std::expected<std::optional<std::size_t>, HeadError> HeadScanner::scan(std::string_view data) noexcept {
  while (pos_ < data.size()) {
    if (pos_ >= head_limit) return std::unexpected(HeadError::TooLarge);
    const char c = data[pos_];
    if (c == '\r') {
      if (pos_ + 1 == data.size()) break;  // its LF has not arrived yet
      if (data[pos_ + 1] != '\n') return std::unexpected(HeadError::Malformed);
      if (pos_ == line_start_) {
        if (start_line_) return std::unexpected(HeadError::Malformed);
        const std::size_t size = pos_ + 2;
        if (size > head_limit) return std::unexpected(HeadError::TooLarge);
        return size;
      }
      if (!start_line_ && !colon_seen_) return std::unexpected(HeadError::Malformed);
      pos_ += 2;
      line_start_ = pos_;
      start_line_ = false;
      colon_seen_ = false;
      continue;
    }
    if (c == '\n') return std::unexpected(HeadError::Malformed);
    if (!start_line_ && !colon_seen_) {
      // At a field line's start this is folding; later, white space in or
      // after the name, which some readers trim and others do not.
      if (c == ' ' || c == '\t') return std::unexpected(HeadError::Malformed);
      if (c == ':') colon_seen_ = true;
    }
    ++pos_;
  }
  if (pos_ >= head_limit) return std::unexpected(HeadError::TooLarge);
  return std::nullopt;
}

void apply_limits(RequestParser& parser) noexcept { apply_limits_to(parser); }
void apply_limits(ResponseParser& parser) noexcept { apply_limits_to(parser); }

std::expected<std::optional<std::size_t>, HeadError> parse_head(HeadScanner& scanner, RequestParser& parser,
                                                                std::string_view data) {
  return parse_head_with(scanner, parser, data);
}

std::expected<std::optional<std::size_t>, HeadError> parse_head(HeadScanner& scanner, ResponseParser& parser,
                                                                std::string_view data) {
  return parse_head_with(scanner, parser, data);
}

}  // namespace router_core::http1
