#include "router_contract/redaction.hpp"

#include <boost/json/object.hpp>

namespace router_contract::redaction {

std::string request_path(std::string_view target) {
  target = target.substr(0, target.find('#'));
  target = target.substr(0, target.find('?'));
  if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view after = target.substr(scheme_end + 3);
    const auto slash = after.find('/');
    if (slash == std::string_view::npos) return "/";
    return std::string(after.substr(slash));
  }
  if (target.empty()) return "/";
  return std::string(target);
}

boost::json::value proxy_error_json(std::uint16_t status) {
  std::string_view text = "Bad Gateway";
  if (status == 504) text = "Gateway Timeout";
  if (status == 400) text = "Bad Request";
  boost::json::object body;
  body.emplace("error", text);
  return body;
}

tarnwheel::SecretBuffer AccessLogRecord::to_json() const { return tarnwheel::json::write(*this); }

}  // namespace router_contract::redaction
