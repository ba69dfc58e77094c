// What the proxy reads from a request target and which headers cross it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "router_contract/redaction.hpp"
#include "router_core/connect.hpp"
#include "router_core/proxy.hpp"

namespace router_core::proxy {
namespace http = boost::beast::http;

namespace {

// RFC 9110 token characters.
[[nodiscard]] constexpr bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

[[nodiscard]] bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Every value goes. The x-tarnwheel- names carry what the
// relay learned from the certificate; only the relay may set them. Readers
// that turn "_" into "-" (CGI's among them) would take the underscore names
// for framing fields.
constexpr std::array<std::string_view, 18> hop_by_hop_headers = {
    "connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
    "transfer-encoding", "upgrade", "content_length", "transfer_encoding",
    "x-tarnwheel-user", "x-tarnwheel-device", "x-tarnwheel-issuer", "x-tarnwheel-serial", "x-tarnwheel-session",
    "x-tarnwheel-client-verify", "x-tarnwheel-client-cert",
};

// The query and fragment go; the text they were cut from is wiped.
[[nodiscard]] tarnwheel::SecretBuffer redacted(std::string_view target) {
  std::string text = router_contract::redaction::request_path(target);
  tarnwheel::SecretBuffer out(text);
  tarnwheel::wipe(text.data(), text.size());
  return out;
}

}  // namespace

RequestTarget read_target(std::string_view target) {
  RequestTarget read;
  const std::string_view bare = target.substr(0, target.find('#'));
  std::optional<boost::urls::url_view> uri;
  if (target.starts_with('/')) {
    if (auto origin = boost::urls::parse_origin_form(bare)) uri = *origin;
  } else if (auto absolute = boost::urls::parse_absolute_uri(bare); absolute && absolute->has_authority()) {
    // "host:443" is also an absolute URI (scheme "host", path "443"); only
    // one with an authority is the absolute form.
    uri = *absolute;
  } else if (bare != "*" && boost::urls::parse_authority(bare)) {
    // CONNECT's authority form is forwarded as "/". The asterisk form
    // (OPTIONS *) asks about the server as a whole, which has no path to
    // carry over; "*" is also a valid host, so it is refused here.
    read.upstream = "/";
  }
  if (uri) {
    const auto path = uri->encoded_path();
    read.route = path.empty() ? std::string("/") : std::string(path.data(), path.size());
    read.upstream = connect::origin_form_path(*uri);
  }
  // The log keeps the target as the client wrote it, but an absolute target
  // loses its scheme and authority and anything else is "/".
  std::string_view logged = "/";
  if (target.starts_with('/') || target == "*") {
    logged = target;
  } else if (uri) {
    logged = *read.upstream;
  }
  read.logged = redacted(logged);
  return read;
}

void strip_hop_by_hop(http::fields& headers) {
  // Collected first: a Connection value may name Connection itself.
  std::vector<std::string> named;
  http1::for_each_list_element(headers, http::field::connection, [&](std::string_view piece) {
    if (is_token(piece)) named.emplace_back(piece);
  });
  for (const auto& name : named) headers.erase(name);
  for (const std::string_view name : hop_by_hop_headers) headers.erase(name);
}

void normalize_sse_headers(http::fields& headers) {
  // Beast keeps values of one name together in arrival order.
  const auto [first, end] = headers.equal_range(http::field::content_type);
  if (first == end) return;
  const std::string_view value = first->value();
  if (!http1::is_readable_value(value)) return;
  const std::string_view media_type = http1::trim(value.substr(0, value.find(';')));
  if (!boost::beast::iequals(media_type, "text/event-stream")) return;
  headers.set(http::field::content_type, "text/event-stream");
  headers.set(http::field::cache_control, "no-cache");
  headers.set("x-accel-buffering", "no");
}

}  // namespace router_core::proxy
