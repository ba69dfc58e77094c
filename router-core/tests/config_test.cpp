#include "router_core/config.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace router_core::config {

void PrintTo(const Duration& d, std::ostream* out) { *out << d.seconds << "s+" << d.nanoseconds << "ns"; }

void PrintTo(const RouterConfig& c, std::ostream* out) {
  *out << "{listen '" << c.listen << "', upstream '" << c.upstream << "', tls_min_version '" << c.tls_min_version
       << "', probe_timeout ";
  PrintTo(c.probe_timeout, out);
  *out << ", tls13_only " << c.tls13_only << ", refuse_start " << c.refuse_start << "}";
}

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(ParseGoDuration, AcceptsComponentSequences) {
  struct Case {
    std::string_view text;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
  };
  constexpr Case cases[] = {
      {"10s", 10, 0},
      {"1h30m", 5'400, 0},
      {"1.5h", 5'400, 0},
      {"250ms", 0, 250'000'000},
      {".5s", 0, 500'000'000},
      {"5.s", 5, 0},
      {"1ns1ns", 0, 2},
      {"1h1m1s1ms1us1ns", 3'661, 1'001'001},
      {"1ms", 0, 1'000'000},  // milliseconds, not a minute and a stray "s"
      {"1us", 0, 1'000},
      {"1\xC2\xB5s", 0, 1'000},  // U+00B5
      {"1\xCE\xBCs", 0, 1'000},  // U+03BC
      {"0.000001h", 0, 3'600'000},
      {"00000000000000000000001s", 1, 0},
      {"+5s", 5, 0},
      {"0", 0, 0},
      {"+0", 0, 0},
      {"0s", 0, 0},
      {"00s", 0, 0},
      {"0.0h", 0, 0},
      // Surrounding white space, ASCII and beyond.
      {" 2m ", 120, 0},
      {"\t\n\v\f\r2m\r\n", 120, 0},
      {"\xC2\xA0" "2m" "\xE3\x80\x80", 120, 0},  // no-break space, ideographic space
      {"\xE2\x80\xA8\xC2\x85 +1s \xE2\x81\x9F\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF", 1, 0},
      {" 0 ", 0, 0},
      // Rounding to the nearest nanosecond, halves away from zero.
      {"0.4ns", 0, 0},
      {"0.5ns", 0, 1},
      {"1.5ns", 0, 2},
      {"2.5ns", 0, 3},
      {"1.0000000005s", 1, 1},
      // The number is a binary64 value: 1.5e-9 is stored just below the
      // half, 0.49999999999999999 is stored as 0.5, 2^53 + 1 as 2^53.
      {"0.0000000015s", 0, 1},
      {"0.49999999999999999ns", 0, 1},
      {"9007199254740993ns", 9'007'199, 254'740'992},
      // Up to the largest unsigned 64-bit count of nanoseconds.
      {"5124095h", 18'446'742'000, 0},
      {"5124095h2073709551615ns", 18'446'744'073, 709'551'615},
      {"18446744073709549568ns", 18'446'744'073, 709'549'568},  // largest binary64 below 2^64
      {"18446744073709550591ns", 18'446'744'073, 709'549'568},  // reads as the one above
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_go_duration(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (Duration{c.seconds, c.nanoseconds}));
  }
}

TEST(ParseGoDuration, RejectsEverythingElse) {
  constexpr std::string_view cases[] = {
      "",
      " \t\xE3\x80\x80",
      "+",
      " + ",
      "++1s",
      "-1s",
      "-0",
      "+-1s",
      "5",  // a unit is required
      "00",
      "1h30",
      "1h 30m",
      "1h-30m",
      "1h+30m",
      "1d",
      "5S",
      "1H",
      "1MS",
      "1Ns",
      "1mss",
      "1\xC2\xB5",
      "1\xCE\xBC",
      "1\xC2",
      "1e3s",
      "1E3s",
      "1,5s",
      "1_000s",
      "0x10s",
      "infs",
      "NaNs",
      ".s",
      ".",
      "s",
      "1.2.3s",
      "1..2s",
      std::string_view{"1s\0", 3},
      "\xE2\x80\x8B" "1s",  // zero-width space is not white space
      "\xE1\xA0\x8E" "1s",  // nor the Mongolian vowel separator any more
      "\xEF\xBC\x91s",      // full-width digit one
      // Above 2^64 - 1 nanoseconds.
      "5124096h",
      "5124095h1h",
      "5124095h2073709551616ns",
      "18446744073709551615ns",  // the limit itself reads as 2^64
      "18446744073709550592ns",  // halfway, rounds to the even 2^64
      "18446744074s",
      "307445735m",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(parse_go_duration(text).has_value());
  }
}

TEST(ParseGoDuration, ReadsNumbersOfAnyLength) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::optional<Duration> expected;
  };
  const Case cases[] = {
      {"1" + zeros + "ns", std::nullopt},  // beyond binary64
      {"0." + zeros + "1h", Duration{}},   // below the smallest binary64
      {"1." + zeros + "1s", Duration{1, 0}},
      {zeros + "7ms", Duration{0, 7'000'000}},
      {std::string(20'000, '1') + "h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    const auto parsed = parse_go_duration(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed && c.expected) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(Duration, ConvertsToChronoSaturating) {
  constexpr auto max = std::chrono::nanoseconds::max();
  struct Case {
    Duration duration;
    std::chrono::nanoseconds expected;
  };
  constexpr Case cases[] = {
      {{0, 0}, std::chrono::nanoseconds(0)},
      {{1, 5}, std::chrono::nanoseconds(1'000'000'005)},
      {{9'223'372'036, 854'775'806}, max - std::chrono::nanoseconds(1)},
      {{9'223'372'036, 854'775'807}, max},
      {{9'223'372'036, 854'775'808}, max},
      {{9'223'372'037, 0}, max},
      {Duration::from_nanoseconds(u64_max), max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.duration));
    EXPECT_EQ(c.duration.to_chrono_saturated(), c.expected);
  }
  EXPECT_EQ(Duration::from_nanoseconds(u64_max), (Duration{18'446'744'073, 709'551'615}));
}

TEST(ParseGoBool, AcceptsExactlyTheTwelveSpellings) {
  struct Case {
    std::string_view text;
    bool value;
  };
  constexpr Case accepted[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_go_bool(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.value);
  }

  constexpr std::string_view rejected[] = {
      "", "tRue", "tRUE", "fALSE", " true", "true ", "true\n", "yes", "no", "on", "off", "2", "01", "-1", "tr", "Truee",
  };
  for (const auto text : rejected) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(parse_go_bool(text).has_value());
  }
}

TEST(ValidateUpstreamUrl, AcceptsHttpsWithAHost) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::string_view port;
    std::string_view path;
    std::string_view query;
  };
  constexpr Case cases[] = {
      {"https://relay.example", "relay.example", "", "", ""},
      {"https://relay.example:8443/base/path?x=1&y", "relay.example", "8443", "/base/path", "x=1&y"},
      {"https://[::1]:65535/", "[::1]", "65535", "/", ""},
      {"https://127.0.0.1", "127.0.0.1", "", "", ""},
      {"https://user@relay.example", "relay.example", "", "", ""},
      {"https://relay.example:/", "relay.example", "", "/", ""},
      {"HTTPS://Relay.Example", "Relay.Example", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = validate_upstream_url(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->encoded_host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->encoded_path(), c.path);
    EXPECT_EQ(url->encoded_query(), c.query);
  }
}

TEST(ValidateUpstreamUrl, RejectsOtherSchemesMissingHostsAndNonUris) {
  constexpr std::string_view cases[] = {
      "",
      "http://relay.example",
      "wss://relay.example",
      "httpss://relay.example",
      "relay.example",
      "relay.example:443",
      "//relay.example",
      "https://",
      "https:///path",
      "https:relay.example",
      "https://:443",
      "https://user@",
      "https://relay.example#fragment",
      "https://relay example",
      " https://relay.example",
      "https://relay.example\n",
      "https://relay.example:port",
      "https://relay.example:443x/",
      "https://user:secret@relay.example:a",
      "https://relay.example:65536",
      "https://relay.example:99999999999999999999",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(validate_upstream_url(text).has_value());
  }
}

// Defaults with a usable upstream, and the configuration they give alone.
class LoadRouterConfig : public testing::Test {
 protected:
  static RouterDefaults defaults() {
    RouterDefaults d = RouterDefaults::make_default();
    d.upstream = "https://relay.example";
    return d;
  }
  static RouterConfig defaults_alone() {
    return {
        .listen = "127.0.0.1:19099",
        .upstream = "https://relay.example",
        .tls_min_version = "tls1.2",
        .probe_timeout = {10, 0},
        .tls13_only = false,
        .refuse_start = false,
    };
  }
};

TEST_F(LoadRouterConfig, DefaultsAloneNeedAnUpstream) {
  EXPECT_EQ(load_router_config(RouterDefaults::make_default(), {}, {}), std::unexpected{ConfigError::Invalid});
  EXPECT_EQ(load_router_config(defaults(), {}, {}), defaults_alone());
}

TEST_F(LoadRouterConfig, FlagsOverEnvironmentOverDefaults) {
  struct Case {
    std::string_view name;
    void (*layer)(RouterDefaults&, RouterEnv&, RouterFlags&);
    void (*expect)(RouterConfig&);  // null: the configuration error
  };
  constexpr Case cases[] = {
      // The environment: applied when set and usable, otherwise passed over.
      {"env listen", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.listen = " 127.0.0.1:1 "; },
       [](RouterConfig& c) { c.listen = " 127.0.0.1:1 "; }},
      {"empty env listen", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.listen = ""; },
       [](RouterConfig&) {}},
      {"env upstream",
       [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.upstream = "https://env.example:8443/r"; },
       [](RouterConfig& c) { c.upstream = "https://env.example:8443/r"; }},
      {"empty env upstream", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.upstream = ""; },
       [](RouterConfig&) {}},
      {"env upstream over an empty default",
       [](RouterDefaults& d, RouterEnv& e, RouterFlags&) {
         d.upstream = "";
         e.upstream = "https://env.example";
       },
       [](RouterConfig& c) { c.upstream = "https://env.example"; }},
      {"env http upstream", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.upstream = "http://env.example"; },
       nullptr},
      {"env tls1.3", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.tls_min_version = "tls1.3"; },
       [](RouterConfig& c) {
         c.tls_min_version = "tls1.3";
         c.tls13_only = true;
       }},
      {"empty env tls", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.tls_min_version = ""; },
       [](RouterConfig&) {}},
      {"env unknown tls", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.tls_min_version = "TLS1.3"; },
       nullptr},
      {"env probe", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.probe_timeout = " 1m30.5s "; },
       [](RouterConfig& c) { c.probe_timeout = {90, 500'000'000}; }},
      {"env zero probe", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.probe_timeout = "0"; },
       [](RouterConfig& c) { c.probe_timeout = {}; }},
      {"garbage env probe", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.probe_timeout = "soon"; },
       [](RouterConfig&) {}},
      {"garbage env probe keeps a custom default",
       [](RouterDefaults& d, RouterEnv& e, RouterFlags&) {
         d.probe_timeout = {3, 7};
         e.probe_timeout = "5";
       },
       [](RouterConfig& c) { c.probe_timeout = {3, 7}; }},
      {"empty env probe", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.probe_timeout = ""; },
       [](RouterConfig&) {}},
      {"env refuse", [](RouterDefaults&, RouterEnv& e, RouterFlags&) { e.refuse_start = "T"; },
       [](RouterConfig& c) { c.refuse_start = true; }},
      {"env refuse false over a true default",
       [](RouterDefaults& d, RouterEnv& e, RouterFlags&) {
         d.refuse_start = true;
         e.refuse_start = "0";
       },
       [](RouterConfig& c) { c.refuse_start = false; }},
      {"garbage env refuse keeps a true default",
       [](RouterDefaults& d, RouterEnv& e, RouterFlags&) {
         d.refuse_start = true;
         e.refuse_start = "yes";
       },
       [](RouterConfig& c) { c.refuse_start = true; }},
      {"empty env refuse keeps a true default",
       [](RouterDefaults& d, RouterEnv& e, RouterFlags&) {
         d.refuse_start = true;
         e.refuse_start = "";
       },
       [](RouterConfig& c) { c.refuse_start = true; }},

      // Flags: a present one always replaces, even when empty.
      {"flag listen over env",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.listen = "127.0.0.1:1";
         f.listen = "127.0.0.1:2";
       },
       [](RouterConfig& c) { c.listen = "127.0.0.1:2"; }},
      {"empty flag listen",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.listen = "127.0.0.1:1";
         f.listen = "";
       },
       [](RouterConfig& c) { c.listen = ""; }},
      {"flag upstream over a bad env upstream",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.upstream = "http://env.example";
         f.upstream = "https://flag.example";
       },
       [](RouterConfig& c) { c.upstream = "https://flag.example"; }},
      {"empty flag upstream", [](RouterDefaults&, RouterEnv&, RouterFlags& f) { f.upstream = ""; }, nullptr},
      {"flag tls over env",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.tls_min_version = "tls1.2";
         f.tls_min_version = "tls1.3";
       },
       [](RouterConfig& c) {
         c.tls_min_version = "tls1.3";
         c.tls13_only = true;
       }},
      {"empty flag tls over env tls1.3",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.tls_min_version = "tls1.3";
         f.tls_min_version = "";
       },
       [](RouterConfig& c) { c.tls_min_version = ""; }},
      {"flag probe over env",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.probe_timeout = "5s";
         f.probe_timeout = "+7ms";
       },
       [](RouterConfig& c) { c.probe_timeout = {0, 7'000'000}; }},
      {"zero flag probe", [](RouterDefaults&, RouterEnv&, RouterFlags& f) { f.probe_timeout = "0s"; },
       [](RouterConfig& c) { c.probe_timeout = {}; }},
      {"garbage flag probe", [](RouterDefaults&, RouterEnv&, RouterFlags& f) { f.probe_timeout = "soon"; },
       nullptr},
      {"empty flag probe", [](RouterDefaults&, RouterEnv&, RouterFlags& f) { f.probe_timeout = ""; }, nullptr},
      {"garbage flag probe despite a good env probe",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.probe_timeout = "5s";
         f.probe_timeout = "5";
       },
       nullptr},
      {"flag refuse false over env true",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.refuse_start = "true";
         f.refuse_start = false;
       },
       [](RouterConfig&) {}},
      {"flag refuse true over env false",
       [](RouterDefaults&, RouterEnv& e, RouterFlags& f) {
         e.refuse_start = "false";
         f.refuse_start = true;
       },
       [](RouterConfig& c) { c.refuse_start = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterDefaults d = defaults();
    RouterEnv env;
    RouterFlags flags;
    c.layer(d, env, flags);
    const auto config = load_router_config(std::move(d), env, flags);
    if (c.expect == nullptr) {
      EXPECT_EQ(config, std::unexpected{ConfigError::Invalid});
      continue;
    }
    RouterConfig expected = defaults_alone();
    c.expect(expected);
    EXPECT_EQ(config, expected);
  }
}

TEST_F(LoadRouterConfig, MinimumTlsVersionIsMatchedExactly) {
  struct Case {
    std::string_view text;
    bool accepted;
    bool tls13_only;
  };
  constexpr Case cases[] = {
      {"", true, false},        {"tls1.2", true, false},   {"tls1.3", true, true},    {"TLS1.3", false, false},
      {"Tls1.2", false, false}, {" tls1.3", false, false}, {"tls1.3 ", false, false}, {"tls1.1", false, false},
      {"1.3", false, false},    {"tls13", false, false},   {"tls1.4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RouterFlags flags;
    flags.tls_min_version = std::string(c.text);
    const auto config = load_router_config(defaults(), {}, flags);
    ASSERT_EQ(config.has_value(), c.accepted);
    if (!config) continue;
    EXPECT_EQ(config->tls_min_version, c.text);
    EXPECT_EQ(config->tls13_only, c.tls13_only);
  }
}

}  // namespace
}  // namespace router_core::config
