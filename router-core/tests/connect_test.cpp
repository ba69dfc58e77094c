#include "router_core/connect.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace router_core::connect {
namespace {

TEST(OriginFormPath, KeepsPathAndQueryAsWritten) {
  struct Case {
    std::string_view uri;
    std::string_view target;
  };
  constexpr Case cases[] = {
      {"https://relay.example/a/b?x=1", "/a/b?x=1"},
      {"https://relay.example", "/"},
      {"https://relay.example?x=1", "/?x=1"},
      {"https://relay.example/a?", "/a?"},  // an empty query is still a query
      {"https://relay.example/a%20b?q=%2F#frag", "/a%20b?q=%2F"},
      {"https://relay.example//double", "//double"},
      {"//relay.example:443", "/"},  // authority form
      {"/only/path?k=v", "/only/path?k=v"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto uri = boost::urls::parse_uri_reference(c.uri);
    ASSERT_TRUE(uri);
    EXPECT_EQ(origin_form_path(*uri), c.target);
  }
}

TEST(UpstreamHostHeader, HostAndWrittenPortOnly) {
  struct Case {
    std::string_view uri;
    std::optional<std::string_view> host;
  };
  constexpr Case cases[] = {
      {"https://relay.example/base?q", "relay.example"},
      {"https://relay.example:443/", "relay.example:443"},
      {"https://relay.example:8443", "relay.example:8443"},
      {"https://Relay.Example:0443", "Relay.Example:443"},
      {"https://relay.example:/", "relay.example"},
      {"https://[::1]:8443/x", "[::1]:8443"},
      {"https://[::1]", "[::1]"},
      {"https://127.0.0.1:9", "127.0.0.1:9"},
      {"https://user:secret@relay.example:1/", "relay.example:1"},
      {"https://relay.example:65535", "relay.example:65535"},
      {"https://relay.example:65536", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https:///path", std::nullopt},
      {"mailto:someone@relay.example", std::nullopt},
      {"/a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto uri = boost::urls::parse_uri_reference(c.uri);
    ASSERT_TRUE(uri);
    const std::optional<std::string> expected = c.host ? std::optional<std::string>(*c.host) : std::nullopt;
    EXPECT_EQ(upstream_host_header(*uri), expected);
  }
}

}  // namespace
}  // namespace router_core::connect
