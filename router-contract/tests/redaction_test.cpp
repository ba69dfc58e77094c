#include "router_contract/redaction.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace router_contract::redaction {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(RequestPath, KeepsOnlyThePath) {
  struct Case {
    std::string_view target;
    std::string_view path;
  };
  constexpr Case cases[] = {
      {"/a/b?token=x#frag", "/a/b"},
      {"/a/b", "/a/b"},
      {"https://user:secret@relay.example:8443/p?q=1", "/p"},
      {"https://relay.example", "/"},
      {"https://relay.example?x=/y", "/"},
      {"https://relay.example#/frag", "/"},
      {"", "/"},
      {"?only=query", "/"},
      {"#only-fragment", "/"},
      {"*", "*"},
      {"/a?x=#y", "/a"},
      {"/a#x?y", "/a"},
      {"/r/http://h/x", "/x"},
      {"relay.example:443", "relay.example:443"},
      {"/caf\xC3\xA9/\xE2\x82\xAC?q", "/caf\xC3\xA9/\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(request_path(c.target), c.path);
  }
}

TEST(ProxyErrorJson, NamesOnlyTheThreeGenericAnswers) {
  struct Case {
    std::uint16_t status;
    std::string_view text;
  };
  constexpr Case cases[] = {
      {504, "Gateway Timeout"}, {400, "Bad Request"}, {502, "Bad Gateway"},
      {503, "Bad Gateway"},     {200, "Bad Gateway"}, {0, "Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const boost::json::value body = proxy_error_json(c.status);
    EXPECT_EQ(tarnwheel::json::write_sorted(body), R"({"error":")" + std::string(c.text) + R"("})");
  }
}

TEST(LatencyMs, CountsWholeMillisecondsAndSaturates) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    std::uint64_t ms;
  };
  constexpr Case cases[] = {
      {0, 0, 0},
      {0, 999'999, 0},
      {1, 999'999'999, 1999},
      {u64_max / 1000, 615'000'000, u64_max},  // exactly the largest value, no saturation
      {u64_max / 1000, 614'999'999, u64_max - 1},
      {u64_max / 1000 + 1, 0, u64_max},
      {u64_max, 999'999'999, u64_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << "s " << c.nanoseconds << "ns");
    EXPECT_EQ(latency_ms(c.seconds, c.nanoseconds), c.ms);
  }

  EXPECT_EQ(latency_ms(std::chrono::nanoseconds(1'234'567'891)), 1234u);
  EXPECT_EQ(latency_ms(std::chrono::microseconds(-5)), 0u);
  EXPECT_EQ(latency_ms(std::chrono::steady_clock::duration::max()),
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max())
                    .count()));
  EXPECT_EQ(latency_ms(std::chrono::duration<std::uint64_t>(u64_max)), u64_max);
}

TEST(AccessLogRecord, WritesCompactlyInItsKeyOrder) {
  AccessLogRecord record{"GET", "/a/\"b\"", 200, 12, 7};
  EXPECT_EQ(record.to_json().view(), R"({"method":"GET","path":"/a/\"b\"","status":200,"bytes":12,"latency":7})");

  record = AccessLogRecord{"POST", "/", 502, u64_max, latency_ms(u64_max / 1000 + 1, 0)};
  EXPECT_EQ(record.to_json().view(),
            R"({"method":"POST","path":"/","status":502,"bytes":18446744073709551615,)"
            R"("latency":18446744073709551615})");
}

}  // namespace
}  // namespace router_contract::redaction
