/*
 * Builds the router's small HTTP/1.1 JSON responses: version, health, wrong method and plain
 * errors. A JSON value is turned into text by json_body, then put in a response whose length is
 * fixed last. error_response takes finished text, which lets the proxy's failure code reuse cached
 * bodies, while json_response serializes the value itself and forbids caching. The functions keep
 * no state between calls.
 */
#include "router_core/handlers.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "tarnwheel/json.hpp"
#include "tarnwheel/build_settings.hpp"

namespace router_core::handlers {
namespace http = boost::beast::http;

namespace {

// The result only borrows the characters. Assigning it to a JSON value copies them, which is why a
// temporary string may be passed within one statement.
[[nodiscard]] boost::json::string_view json_text(std::string_view s) noexcept { return {s.data(), s.size()}; }

}  // namespace

// The last field, upstream_auth, starts false, so handle_version leaves out the two auth entries
// until it is set on the result.
BuildInfo BuildInfo::make(std::string version, std::string commit, std::string build_date,
                          std::string deployment_id) {
  return BuildInfo{std::move(version), std::move(commit), std::move(build_date), std::move(deployment_id), false};
}

// The newline is part of the body and so counts in Content-Length and in the logged size.
std::string json_body(const boost::json::value& value) {
  std::string body = tarnwheel::json::write_sorted(value);
  body.push_back('\n');
  return body;
}

// The body must already be serialized JSON; it is sent as given, with no newline added.
Response error_response(http::status status, std::string body) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  // Sets Content-Length from the body's present size, so it has to follow the assignment of the
  // body.
  response.prepare_payload();
  return response;
}

// The error text is the standard reason phrase: status 404 gives "Not Found".
Response status_error_response(http::status status) {
  boost::json::object body;
  const auto reason = http::obsolete_reason(status);
  body["error"] = json_text(std::string_view(reason.data(), reason.size()));
  return error_response(status, json_body(body));
}

// With allow_get the response names GET in an Allow header, which HTTP requires of a 405 answer.
Response json_response(http::status status, const boost::json::value& value, bool allow_get) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  if (allow_get) response.set(http::field::allow, "GET");
  response.body() = json_body(value);
  response.prepare_payload();
  return response;
}

Response method_not_allowed() {
  boost::json::object body;
  body.emplace("error", "method not allowed");
  return json_response(http::status::method_not_allowed, body, true);
}

// Anything but GET, HEAD included, gets the 405 answer. The order of assignments sets precedence,
// since a later one replaces an entry of the same key.
Response handle_version(http::verb method, const BuildInfo& build, const InfoProvider* provider) {
  if (method != http::verb::get) return method_not_allowed();

  boost::json::object body;
  body["started_at"] = json_text(rfc3339_utc(std::chrono::system_clock::now()));
  if (provider != nullptr) {
    // A provider may replace started_at, set above, but not the build fields or pid, which are
    // written after this loop.
    for (const auto& entry : provider->info()) body[entry.key()] = entry.value();
  }
  body["version"] = json_text(build.version);
  body["commit"] = json_text(build.commit);
  body["build_date"] = json_text(build.build_date);
  body["deployment_id"] = json_text(build.deployment_id);
  body["management_protocol_version"] = json_text(tarnwheel::build::management_protocol_version);
  body["pid"] = static_cast<std::uint64_t>(::getpid());
  // Drops provider entries with these two names, so they appear only when the build's own flag is
  // set.
  body.erase("upstream_auth");
  body.erase("auth_protocol_version");
  if (build.upstream_auth) {
    body["upstream_auth"] = json_text(tarnwheel::build::upstream_auth);
    body["auth_protocol_version"] = json_text(tarnwheel::build::auth_protocol_version);
  }
  return json_response(http::status::ok, body, false);
}

// The HTTP status is 200 in both cases; a caller learns of an unreachable upstream only from the
// body.
Response health_response(bool reachable) {
  boost::json::object body;
  if (reachable) {
    body.emplace("status", "ok");
    body.emplace("upstream", "reachable");
  } else {
    body.emplace("error", "upstream probe failed");
    body.emplace("status", "degraded");
    body.emplace("upstream", "unreachable");
  }
  return json_response(http::status::ok, body, false);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps times before 1970 right: half a second before the
  // epoch becomes second -1, then day -1 and 86399 seconds, giving 1969-12-31T23:59:59Z.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  // A four-digit year needs 20 characters and the terminating null; snprintf never writes past the
  // size given.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u" "T" "%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace router_core::handlers
