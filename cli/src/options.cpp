#include "options.hpp"

#include <cstdint>
#include <cstdlib>

#include <boost/asio/ip/address_v4.hpp>

#include "router_contract/cli_state.hpp"
#include "tarnwheel/port.hpp"
#include "tarnwheel/utf8.hpp"

namespace tarnwheel_router {
namespace {

std::optional<std::string> utf8_or_none(std::optional<std::string> value) {
  if (value && !tarnwheel::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// Only 127.0.0.1 with a port from 1 to 65535: the router must never be
// reachable from another host, and port 0 would publish an unknown address.
bool listen_allowed(std::string_view text) {
  // The address parser stops at a NUL, which would hide trailing bytes.
  if (text.find('\0') != std::string_view::npos) return false;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  if (const auto port = tarnwheel::parse_port(port_text); !port || *port == 0) return false;

  // A bracketed IPv6 address is well-formed but never allowed; the IPv4
  // parser refuses it along with host names and partial quads.
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(std::string(host), error);
  return !error && address == boost::asio::ip::address_v4::loopback();
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<Options, Error> options(std::span<const std::string> args, const Environment& env) {
  Options out;

  // A set but empty HOME still counts as set.
  std::optional<std::string> home = env("HOME");
  if (!home) home = env("USERPROFILE");
  const std::optional<std::string> state_home = utf8_or_none(env("XDG_STATE_HOME"));
  if (auto data_dir = env("MTLS_ROUTER_DATA_DIR")) {
    out.data_dir = std::move(*data_dir);
  } else if (home) {
    std::optional<std::filesystem::path> state_home_path;
    if (state_home) state_home_path = *state_home;
    out.data_dir = router_contract::cli_state::default_directory(*home, state_home_path);
  }
  const std::optional<std::string> listen = utf8_or_none(env("MTLS_ROUTER_LISTEN"));
  out.listen = listen ? *listen : std::string(default_listen);

  bool browser_flag = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!tarnwheel::utf8::is_valid(arg)) return std::unexpected(Error::InvalidArguments);
    if (arg == "--listen" || arg == "--data-dir") {
      if (i + 1 == args.size()) return std::unexpected(Error::InvalidArguments);
      const std::string& value = args[++i];
      if (!tarnwheel::utf8::is_valid(value)) return std::unexpected(Error::InvalidArguments);
      if (arg == "--listen") {
        out.listen = value;
      } else {
        out.data_dir = value;
      }
    } else if (arg == "--no-browser" || arg == "--no-browser=true") {
      out.no_browser = true;
      browser_flag = true;
    } else if (arg == "--no-browser=false") {
      out.no_browser = false;
      browser_flag = true;
    } else if (arg == "--version" || arg == "--help" || !arg.starts_with('-')) {
      out.words.push_back(arg);
    } else {
      return std::unexpected(Error::InvalidArguments);
    }
  }

  // The version and the usage need neither an address nor a directory, so
  // they work even in an environment where both are unusable.
  if (out.words.size() == 1 && (out.words[0] == "--version" || out.words[0] == "--help" || out.words[0] == "help")) {
    return out;
  }

  if (!listen_allowed(out.listen)) return std::unexpected(Error::InvalidArguments);
  if (out.data_dir.empty()) return std::unexpected(Error::InvalidArguments);
  const bool is_login = out.words.size() == 1 && out.words[0] == "login";
  if (browser_flag) {
    if (!is_login) return std::unexpected(Error::InvalidArguments);
    return out;
  }
  if (is_login) {
    const std::optional<std::string> no_browser = utf8_or_none(env("MTLS_ROUTER_NO_BROWSER"));
    if (!no_browser || no_browser->empty() || *no_browser == "false") {
      out.no_browser = false;
    } else if (*no_browser == "true") {
      out.no_browser = true;
    } else {
      return std::unexpected(Error::InvalidArguments);
    }
  }
  return out;
}

}  // namespace tarnwheel_router
