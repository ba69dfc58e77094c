// The WebSocket handshake's checks on both sides of the router.
#include "router_core/websocket.hpp"

#include <array>
#include <cstddef>
#include <iterator>

#include <boost/beast/core/string.hpp>
#include <openssl/evp.h>

#include "router_core/http1.hpp"

namespace router_core::websocket {
namespace {

namespace http = boost::beast::http;

// Fixed by the WebSocket protocol: both ends must append exactly this text, or their accept values
// differ.
constexpr std::string_view handshake_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The value of the only field named name; nothing when it is missing,
// repeated or not readable text.
[[nodiscard]] std::optional<std::string_view> single(const http::fields& fields, http::field name) {
  const auto [first, last] = fields.equal_range(name);
  // The empty range is tested first because std::next must not step past the end.
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string_view value(first->value().data(), first->value().size());
  if (!http1::is_readable_value(value)) return std::nullopt;
  return http1::trim(value);
}

// Compares the whole trimmed value, ignoring letter case; a missing or repeated field counts as
// unequal.
[[nodiscard]] bool single_equals(const http::fields& fields, http::field name, std::string_view expected) {
  const auto value = single(fields, name);
  return value && boost::beast::iequals(*value, expected);
}

// Whether any Connection field lists token (any letter case).
[[nodiscard]] bool connection_lists(const http::fields& fields, std::string_view token) {
  bool listed = false;
  // The or keeps an earlier match: pieces "Upgrade" then "keep-alive" still leave listed true.
  http1::for_each_list_element(fields, http::field::connection,
                               [&](std::string_view piece) { listed = listed || boost::beast::iequals(piece, token); });
  return listed;
}

[[nodiscard]] constexpr bool is_base64_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sixteen bytes in base64 are 22 characters and "==".
[[nodiscard]] bool is_16_bytes_base64(std::string_view key) noexcept {
  // Fifteen bytes fill 20 characters and the sixteenth takes two more plus the padding, hence 24.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (const char c : key.substr(0, 22))
    if (!is_base64_char(c)) return false;
  return true;
}

}  // namespace

// Returns the client's key only if every upgrade condition holds, and nothing at the first that
// fails. Version 11 is Beast's form of HTTP/1.1.
std::optional<std::string> handshake_key(const http::request_header<>& head) {
  if (head.method() != http::verb::get || head.version() != 11) return std::nullopt;
  if (!single_equals(head, http::field::upgrade, "websocket")) return std::nullopt;
  if (!connection_lists(head, "upgrade")) return std::nullopt;
  if (!single_equals(head, http::field::sec_websocket_version, "13")) return std::nullopt;
  const auto key = single(head, http::field::sec_websocket_key);
  if (!key || !is_16_bytes_base64(*key)) return std::nullopt;
  // Copied out because single works on a view of the header's own storage.
  return std::string(*key);
}

// Hashes key plus GUID with SHA-1 and encodes the digest in base64. The key is used as given,
// unchecked, and a failed digest yields an empty string.
std::string accept_value(std::string_view key) {
  std::string text(key);
  text += handshake_guid;
  constexpr std::size_t sha1_size = 20;
  std::array<unsigned char, sha1_size> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha1(), nullptr) != 1) return {};
  // Twenty bytes encode to 4 * (22 / 3) = 28 characters; the extra byte holds the terminating NUL
  // that EVP_EncodeBlock writes but leaves out of its returned size.
  std::array<unsigned char, 4 * ((sha1_size + 2) / 3) + 1> encoded{};
  const int size = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(size));
}

// Checks an upstream's answer by recomputing the accept value, so key must be the one sent in the
// matching request.
bool switches(const http::response_header<>& head, std::string_view key) {
  if (head.result() != http::status::switching_protocols) return false;
  if (!single_equals(head, http::field::upgrade, "websocket")) return false;
  if (!connection_lists(head, "upgrade")) return false;
  const auto accept = single(head, http::field::sec_websocket_accept);
  const std::string expected = accept_value(key);
  // The empty test stops a failed digest from matching an empty header value. Base64 is
  // case-sensitive, so this comparison is exact, unlike those above.
  return accept && !expected.empty() && *accept == expected;
}

}  // namespace router_core::websocket
