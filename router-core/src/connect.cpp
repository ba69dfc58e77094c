#include "router_core/connect.hpp"

#include <charconv>
#include <cstdint>


namespace router_core::connect {

std::string origin_form_path(boost::urls::url_view uri) {
  if (!uri.has_scheme() && uri.has_authority()) return "/";
  const auto path = uri.encoded_path();
  std::string target = path.empty() ? std::string("/") : std::string(path.data(), path.size());
  if (uri.has_query()) {
    const auto query = uri.encoded_query();
    target.push_back('?');
    target.append(query.data(), query.size());
  }
  return target;
}

std::optional<std::string> upstream_host_header(boost::urls::url_view uri) {
  if (!uri.has_authority()) return std::nullopt;
  const auto host = uri.encoded_host();
  if (host.empty()) return std::nullopt;

  // The encoded host of an IP literal keeps its one pair of brackets.
  std::string value(host.data(), host.size());

  // "host:" names no port. A written port is re-spelled in decimal, so
  // leading zeros go, but a default port is never dropped.
  const auto port = uri.port();
  if (uri.has_port() && !port.empty()) {
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
    value.push_back(':');
    value.append(std::to_string(number));
  }
  return value;
}

}  // namespace router_core::connect
