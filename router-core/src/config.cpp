#include "router_core/config.hpp"

#include <bit>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "tarnwheel/port.hpp"

namespace router_core::config {
namespace {

constexpr std::uint64_t max_nanoseconds = std::numeric_limits<std::uint64_t>::max();

// The Unicode White_Space set in UTF-8.
constexpr std::string_view white_space[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view text) {
  for (bool cut = true; cut;) {
    cut = false;
    for (const std::string_view space : white_space) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        cut = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        cut = true;
      }
    }
  }
  return text;
}

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// Two-letter units first, so "ms" is never read as minutes followed by "s".
constexpr Unit units[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at - from;
}

// Cuts a number ("12", "1.5", "1.", ".5") off the front of text; empty when
// the text does not begin with one.
std::string_view take_number(std::string_view& text) {
  const std::size_t whole = count_digits(text, 0);
  std::size_t length = whole;
  std::size_t fraction = 0;
  if (length < text.size() && text[length] == '.') {
    fraction = count_digits(text, length + 1);
    length += 1 + fraction;
  }
  if (whole == 0 && fraction == 0) return {};
  const std::string_view number = text.substr(0, length);
  text.remove_prefix(length);
  return number;
}

std::optional<std::uint64_t> take_unit(std::string_view& text) {
  for (const Unit& unit : units) {
    if (text.starts_with(unit.name)) {
      text.remove_prefix(unit.name.size());
      return unit.nanoseconds;
    }
  }
  return std::nullopt;
}

__extension__ using uint128 = unsigned __int128;

// value × unit, rounded to the nearest nanosecond with halves away from zero,
// or nothing above the limit. The product is taken exactly from the binary64
// value rather than in floating point, so no second rounding can move a
// result across a half or past the limit (a 53-bit mantissa times a unit
// below 2^42 fits 128 bits).
std::optional<std::uint64_t> scale(double value, std::uint64_t unit) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased_exponent = static_cast<int>(bits >> 52);  // the sign bit is clear
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;  // subnormal
  if (biased_exponent != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased_exponent - 1075;
  }
  const uint128 product = uint128{mantissa} * unit;
  if (product == 0) return 0;
  if (exponent >= 0) {
    if (exponent >= 64 || product > (uint128{max_nanoseconds} >> exponent)) return std::nullopt;
    return static_cast<std::uint64_t>(product << exponent);
  }
  const int shift = -exponent;
  if (shift >= 127) return 0;  // the product is below 2^95, so the value is below 2^-32
  const uint128 whole = product >> shift;
  const uint128 rest = product - (whole << shift);
  const uint128 rounded = whole + (rest >= (uint128{1} << (shift - 1)) ? 1 : 0);
  if (rounded > max_nanoseconds) return std::nullopt;
  return static_cast<std::uint64_t>(rounded);
}

// The number text is already known to be digits with at most one ".".
std::optional<std::uint64_t> component_nanoseconds(std::string_view number, std::uint64_t unit) {
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::fixed);
  if (end != number.data() + number.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large for a binary64 value is far past the limit; too small rounds
    // to zero nanoseconds whatever the unit.
    const bool at_least_one = number.find_first_not_of("0.") < number.find('.');
    if (at_least_one) return std::nullopt;
    return 0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return scale(value, unit);
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono_saturated() const noexcept {
  constexpr auto max = std::chrono::nanoseconds::max().count();
  constexpr auto max_seconds = static_cast<std::uint64_t>(max / 1'000'000'000);
  constexpr auto max_rest = static_cast<std::uint32_t>(max % 1'000'000'000);
  if (seconds > max_seconds || (seconds == max_seconds && nanoseconds > max_rest)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds)) + std::chrono::nanoseconds(nanoseconds);
}

RouterDefaults RouterDefaults::make_default() {
  return {
      .listen = "127.0.0.1:19099",
      .upstream = "",
      .tls_min_version = "tls1.2",
      .probe_timeout = {.seconds = 10, .nanoseconds = 0},
      .refuse_start = false,
  };
}

std::expected<RouterConfig, ConfigError> load_router_config(RouterDefaults defaults, const RouterEnv& env,
                                                            const RouterFlags& flags) {
  RouterConfig config{
      .listen = std::move(defaults.listen),
      .upstream = std::move(defaults.upstream),
      .tls_min_version = std::move(defaults.tls_min_version),
      .probe_timeout = defaults.probe_timeout,
      .tls13_only = false,
      .refuse_start = defaults.refuse_start,
  };

  // The environment may be stale or shared with other programs: an empty
  // value or one that does not parse is passed over.
  const auto env_text = [](const std::optional<std::string>& value, std::string& field) {
    if (value && !value->empty()) field = *value;
  };
  env_text(env.listen, config.listen);
  env_text(env.upstream, config.upstream);
  env_text(env.tls_min_version, config.tls_min_version);
  if (env.probe_timeout && !env.probe_timeout->empty()) {
    if (auto timeout = parse_go_duration(*env.probe_timeout)) config.probe_timeout = *timeout;
  }
  if (env.refuse_start && !env.refuse_start->empty()) {
    if (auto refuse = parse_go_bool(*env.refuse_start)) config.refuse_start = *refuse;
  }

  // A flag was typed for this run: it always counts, and a bad one is an error.
  if (flags.listen) config.listen = *flags.listen;
  if (flags.upstream) config.upstream = *flags.upstream;
  if (flags.tls_min_version) config.tls_min_version = *flags.tls_min_version;
  if (flags.probe_timeout) {
    auto timeout = parse_go_duration(*flags.probe_timeout);
    if (!timeout) return std::unexpected{timeout.error()};
    config.probe_timeout = *timeout;
  }
  if (flags.refuse_start) config.refuse_start = *flags.refuse_start;

  if (auto upstream = validate_upstream_url(config.upstream); !upstream) {
    return std::unexpected{upstream.error()};
  }
  if (config.tls_min_version == "tls1.3") {
    config.tls13_only = true;
  } else if (!config.tls_min_version.empty() && config.tls_min_version != "tls1.2") {
    return std::unexpected{ConfigError::Invalid};
  }
  return config;
}

std::expected<bool, ConfigError> parse_go_bool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::unexpected{ConfigError::Invalid};
}

std::expected<Duration, ConfigError> parse_go_duration(std::string_view text) {
  constexpr auto invalid = std::unexpected{ConfigError::Invalid};
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return invalid;
  if (text == "0") return Duration{};

  std::uint64_t total = 0;
  while (!text.empty()) {
    const std::string_view number = take_number(text);
    if (number.empty()) return invalid;
    const auto unit = take_unit(text);
    if (!unit) return invalid;
    const auto value = component_nanoseconds(number, *unit);
    if (!value || *value > max_nanoseconds - total) return invalid;
    total += *value;
  }
  return Duration::from_nanoseconds(total);
}

std::expected<boost::urls::url, ConfigError> validate_upstream_url(std::string_view text) {
  constexpr auto invalid = std::unexpected{ConfigError::Invalid};
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return invalid;
  if (parsed->scheme_id() != boost::urls::scheme::https) return invalid;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return invalid;
  // Boost.URL 1.81 lets a path without a leading "/" follow the authority, so
  // "https://host:port" would read as host, an empty port and the path "port".
  if (const auto path = parsed->encoded_path(); !path.empty() && !path.starts_with('/')) return invalid;
  // The grammar allows any run of digits; a TCP port must fit 16 bits.
  if (const auto port = parsed->port(); !port.empty() && !tarnwheel::parse_port(port)) return invalid;
  return boost::urls::url(*parsed);
}

}  // namespace router_core::config
