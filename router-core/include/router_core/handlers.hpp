// The two requests the router answers itself: "/version", which tells a
// local program which build it talks to, since when and in which process,
// and "/health", whose probe result arrives here as a plain yes or no. Every
// answer is JSON with sorted keys, one line, never cached.
#pragma once

#include <chrono>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace router_core::handlers {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string build_date;
  std::string deployment_id;
  // Whether the router authenticates to the upstream per user with mutual
  // TLS; make() leaves it false and the caller decides.
  bool upstream_auth = false;

  [[nodiscard]] static BuildInfo make(std::string version, std::string commit, std::string build_date,
                                      std::string deployment_id);
};

// Extra facts for "/version" (the started router supplies "started_at").
class InfoProvider {
 public:
  virtual ~InfoProvider() = default;
  [[nodiscard]] virtual boost::json::object info() const = 0;
};

// The one way the router writes a JSON body: compact, keys in ascending byte
// order, then "\n".
[[nodiscard]] std::string json_body(const boost::json::value& value);

// An error answer of the router's own: status, Content-Type
// "application/json", Content-Length and body (made by json_body), nothing
// else.
[[nodiscard]] Response error_response(boost::beast::http::status status, std::string body);
// error_response with {"error": the status's reason phrase}.
[[nodiscard]] Response status_error_response(boost::beast::http::status status);

// The value compact with keys in ascending byte order plus "\n";
// Content-Type "application/json; charset=utf-8", Cache-Control "no-store",
// Allow "GET" when allow_get, and Content-Length.
[[nodiscard]] Response json_response(boost::beast::http::status status, const boost::json::value& value,
                                     bool allow_get);

// 405 {"error":"method not allowed"} with Allow "GET".
[[nodiscard]] Response method_not_allowed();

// GET only (HEAD too is refused). "started_at" is the provider's when it
// gives one, else now; the provider's other entries are kept, but it cannot
// replace the build's fields or "pid", nor add "upstream_auth" or
// "auth_protocol_version", which appear exactly when build.upstream_auth.
[[nodiscard]] Response handle_version(boost::beast::http::verb method, const BuildInfo& build,
                                      const InfoProvider* provider);

// 200 either way; a monitoring client reads "status".
[[nodiscard]] Response health_response(bool reachable);

// "2026-12-14T18:35:00Z": UTC, fractions of a second dropped.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace router_core::handlers
