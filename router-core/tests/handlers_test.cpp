#include "router_core/handlers.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace router_core::handlers {
namespace {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono;

Headers listed(const http::fields& fields) {
  Headers out;
  for (const auto& field : fields) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

Headers json_headers(std::string_view body, bool allow_get) {
  Headers headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  if (allow_get) headers.emplace_back("Allow", "GET");
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return headers;
}

class FixedInfo : public InfoProvider {
 public:
  explicit FixedInfo(boost::json::object facts) : facts_(std::move(facts)) {}
  boost::json::object info() const override { return facts_; }

 private:
  boost::json::object facts_;
};

const std::string pid = std::to_string(::getpid());

BuildInfo serve_build(bool upstream_auth) {
  BuildInfo build = BuildInfo::make("0.6.0", "1db9923", "unknown", "tarnwheel-production");
  build.upstream_auth = upstream_auth;
  return build;
}

TEST(JsonResponse, CompactSortedOneLineNeverCached) {
  // Inserted out of order, nested, with text that needs escaping.
  const boost::json::value value = boost::json::parse(R"({"z":[{"b":1,"a":"\"q\""}],"a":{"y":true,"x":null}})");
  const std::string body = "{\"a\":{\"x\":null,\"y\":true},\"z\":[{\"a\":\"\\\"q\\\"\",\"b\":1}]}\n";
  for (const bool allow_get : {false, true}) {
    SCOPED_TRACE(allow_get);
    const Response response = json_response(http::status::accepted, value, allow_get);
    EXPECT_EQ(response.result(), http::status::accepted);
    EXPECT_EQ(response.body(), body);
    EXPECT_EQ(listed(response.base()), json_headers(body, allow_get));
  }
}

TEST(MethodNotAllowed, FixedAnswerWithAllowGet) {
  const Response response = method_not_allowed();
  const std::string body = "{\"error\":\"method not allowed\"}\n";
  EXPECT_EQ(response.result(), http::status::method_not_allowed);
  EXPECT_EQ(response.body(), body);
  EXPECT_EQ(listed(response.base()), json_headers(body, true));
}

TEST(HandleVersion, ServeBuildWithItsStartTime) {
  const FixedInfo started(boost::json::object{{"started_at", "2026-12-14T18:35:00Z"}});
  const Response response = handle_version(http::verb::get, serve_build(true), &started);
  const std::string body =
      "{\"auth_protocol_version\":\"1\",\"build_date\":\"unknown\",\"commit\":\"1db9923\","
      "\"deployment_id\":\"tarnwheel-production\",\"management_protocol_version\":\"4\",\"pid\":" +
      pid +
      ",\"started_at\":\"2026-12-14T18:35:00Z\",\"upstream_auth\":\"per_user_mtls\",\"version\":\"0.6.0\"}\n";
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), body);
  EXPECT_EQ(listed(response.base()), json_headers(body, false));
}

TEST(HandleVersion, ProviderAddsFactsButCannotReplaceTheBuildsOrClaimAuthentication) {
  const FixedInfo pushy(boost::json::object{{"started_at", "then"},
                                            {"version", "9.9.9"},
                                            {"commit", "bad"},
                                            {"build_date", "bad"},
                                            {"deployment_id", "bad"},
                                            {"management_protocol_version", "0"},
                                            {"pid", "1"},
                                            {"upstream_auth", "none"},
                                            {"auth_protocol_version", "0"},
                                            {"extra", true}});
  struct Case {
    bool upstream_auth;
    std::string_view upstream_auth_entry;  // as written, when present
  };
  constexpr Case cases[] = {
      {false, ""},
      {true, "\"upstream_auth\":\"per_user_mtls\","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream_auth);
    const Response response = handle_version(http::verb::get, serve_build(c.upstream_auth), &pushy);
    const std::string body =
        std::string(c.upstream_auth ? "{\"auth_protocol_version\":\"1\"," : "{") +
        "\"build_date\":\"unknown\",\"commit\":\"1db9923\",\"deployment_id\":\"tarnwheel-production\","
        "\"extra\":true,\"management_protocol_version\":\"4\",\"pid\":" +
        pid + ",\"started_at\":\"then\"," + std::string(c.upstream_auth_entry) + "\"version\":\"0.6.0\"}\n";
    EXPECT_EQ(response.body(), body);
  }
}

TEST(HandleVersion, WithoutProviderStartedAtIsNow) {
  const std::string before = rfc3339_utc(system_clock::now());
  const Response response = handle_version(http::verb::get, serve_build(false), nullptr);
  const std::string after = rfc3339_utc(system_clock::now());

  const boost::json::value value = boost::json::parse(response.body());
  const boost::json::object& object = value.as_object();
  EXPECT_EQ(object.size(), 7u);
  EXPECT_FALSE(object.contains("upstream_auth"));
  EXPECT_FALSE(object.contains("auth_protocol_version"));
  ASSERT_TRUE(object.at("pid").is_number());
  EXPECT_EQ(object.at("pid").to_number<long long>(), ::getpid());
  const std::string started(object.at("started_at").as_string());
  // The same fixed-width form, so text order is time order.
  EXPECT_EQ(started.size(), before.size());
  EXPECT_LE(before, started);
  EXPECT_LE(started, after);
}

TEST(HandleVersion, OnlyGet) {
  const FixedInfo started(boost::json::object{{"started_at", "2026-12-14T18:35:00Z"}});
  for (const auto method : {http::verb::post, http::verb::head, http::verb::put, http::verb::delete_,
                            http::verb::options, http::verb::unknown}) {
    SCOPED_TRACE(http::to_string(method));
    const Response response = handle_version(method, serve_build(true), &started);
    EXPECT_EQ(response.result(), http::status::method_not_allowed);
    EXPECT_EQ(response.body(), method_not_allowed().body());
    EXPECT_EQ(response[http::field::allow], "GET");
  }
}

TEST(HealthResponse, TwoFixedBodiesBothOk) {
  struct Case {
    bool reachable;
    std::string_view body;
  };
  constexpr Case cases[] = {
      {true, "{\"status\":\"ok\",\"upstream\":\"reachable\"}\n"},
      {false, "{\"error\":\"upstream probe failed\",\"status\":\"degraded\",\"upstream\":\"unreachable\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reachable);
    const Response response = health_response(c.reachable);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(listed(response.base()), json_headers(c.body, false));
  }
}

TEST(Rfc3339Utc, WholeSecondsInUtc) {
  struct Case {
    system_clock::time_point when;
    std::string_view text;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{2026y / December / 14} + 18h + 35min + 999ms, "2026-12-14T18:35:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59Z"},
      {sys_days{1900y / March / 1} + 1h + 2min + 3s, "1900-03-01T01:02:03Z"},
      {sys_days{2262y / January / 1}, "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_utc(c.when), c.text);
  }
}

}  // namespace
}  // namespace router_core::handlers
