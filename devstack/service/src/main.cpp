// tarnwheel-devstack: the development enrollment service and relay.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "devstack/service.hpp"
#include "materials.hpp"
#include "tarnwheel/json.hpp"

namespace {

namespace service = devstack::service;

// Printed as it stands by --help. The defaults and ranges are plain text here, so a change to the
// constants in service.hpp or to the checks in main() has to be repeated in it.
constexpr std::string_view usage = R"(Usage: tarnwheel-devstack --state-dir DIR [options]

A development and test tool: an enrollment service, a relay and a control
interface on 127.0.0.1 for demos and end-to-end tests of tarnwheel-router.
Never use it in production: approvals come from a control port, state lives
in memory and the certificate authority keeps its keys in plain files.

Options:
  --state-dir DIR               keeps both authorities between runs (created, mode 0700);
                                writes DIR/server-root.pem and DIR/client-root.pem
  --enroll-port N               enrollment service, HTTPS (default 18443; 0 picks one)
  --relay-port N                relay, HTTPS with client certificates (default 18444; 0 picks one)
  --control-port N              control interface, plain HTTP (default 18480; 0 picks one)
  --auto-approve                approve every login at once
  --leaf-validity-seconds N     validity of issued certificates, 1 to 2592000 (default 2592000)
  --prepare                     only create the state directory's authorities, then exit
  --help                        this text

On start it prints one JSON line with the three addresses. SIGINT or SIGTERM stops it.

Control interface:
  GET  /state                          JSON summary (logins, certificates, revocations, request counts)
  POST /approve?transaction=T          approve a login; /deny and /expire likewise
  POST /approve-all                    approve every pending login
  POST /revoke?serial=S                revoke a certificate
  POST /mode      {"endpoint": "start|poll|cancel|recover|revoke|renew|relay|all",
                   "code": "...", "status": 403, "delay_seconds": 3, "oversized": true,
                   "extra_key": true, "redirect": true, "reject_certificate": true,
                   "defect": "leaf_server_auth", "times": 1}
  POST /reset                          clear every switch
  POST /settings  {"leaf_validity_seconds": 518400, "auto_approve": true}

The relay answers every path but /enroll/renew as a test upstream:
  GET  /control/upstream/requests      what it received, oldest first
  POST /control/upstream/script   {"answers": [{"kind": "echo|respond|certificate_status|stream|break|hang|alert|raw",
                                   "status": 201, "headers": [["x-a", "1"]], "body": "...",
                                   "certificate_status": "rejected", "frames": ["a", "b"], "delay_ms": 100,
                                   "content_length": 10, "alert": 44, "data": "HTTP/1.1 ..."}]}
                                  one-shot answers in order (each kind takes only its own members)
  POST /control/upstream/reset         forget what it received and the script
)";

// Accepts a whole decimal number within low and high and writes out only on success. from_chars
// skips no spaces and takes no plus sign. For a port, "8080x" fails because parsing stops before
// the end, "70000" because it is above 65535, and an empty text because it has no digits.
[[nodiscard]] bool parse_number(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& out) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

// Errors go to stderr as one JSON line, which leaves stdout to the line with the addresses.
// Returning the exit status lets main() write "return fail(...)".
int fail(std::string_view message) {
  boost::json::object error;
  error["error"] = message;
  std::cerr << tarnwheel::json::write_sorted(error) << '\n';
  return 1;
}

}  // namespace

// Options are read from left to right and the first bad one ends the program, so --help works only
// if nothing before it was refused. When an option is repeated, the last value wins.
int main(int argc, char** argv) {
  service::Options options;
  options.stop_on_signals = true;
  bool have_state_dir = false;
  bool prepare_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A value option given as the last argument matches no branch that needs a value and falls
    // through to the final error, which is why that says "incomplete".
    const bool has_value = i + 1 < argc;
    std::int64_t number = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else if (arg == "--prepare") {
      prepare_only = true;
    } else if (arg == "--auto-approve") {
      options.auto_approve = true;
    } else if (arg == "--state-dir" && has_value) {
      // Advancing i consumes the value, so the loop does not read it as an option. An empty value
      // counts as no directory and is reported after the loop.
      options.state_dir = argv[++i];
      have_state_dir = !options.state_dir.empty();
    } else if ((arg == "--enroll-port" || arg == "--relay-port" || arg == "--control-port") && has_value) {
      if (!parse_number(argv[++i], 0, 65535, number)) return fail(std::string(arg) + " needs a port from 0 to 65535");
      // A reference to the chosen member lets one branch serve all three ports. The range check
      // above makes the narrowing to 16 bits lossless, and 0 passes on purpose as "pick a free
      // port".
      auto& port = arg == "--enroll-port" ? options.enroll_port
                   : arg == "--relay-port" ? options.relay_port
                                           : options.control_port;
      port = static_cast<std::uint16_t>(number);
    } else if (arg == "--leaf-validity-seconds" && has_value) {
      // 2592000 seconds are 30 days (30 * 86400), the same as the default.
      if (!parse_number(argv[++i], 1, 2592000, number)) return fail("--leaf-validity-seconds needs 1 to 2592000");
      options.leaf_validity_seconds = number;
    } else {
      return fail("unknown or incomplete option " + std::string(arg) + "; see --help");
    }
  }
  // Checked after the loop because the option may stand anywhere on the command line.
  if (!have_state_dir) return fail("--state-dir is required; see --help");

  boost::json::object line;
  // Both paths are only joined here, not opened. The line is printed after prepare_state() or
  // create() has succeeded, never for a failed start.
  line["server_root"] = (options.state_dir / service::detail::server_root_file).string();
  line["client_root"] = (options.state_dir / service::detail::client_root_file).string();
  // Binds no port and prints the two root paths without any URL; port and approval options are
  // still parsed but have no effect.
  if (prepare_only) {
    if (auto prepared = service::prepare_state(options.state_dir); !prepared) {
      return fail(service::to_string(prepared.error()));
    }
    std::cout << tarnwheel::json::write_sorted(line) << '\n' << std::flush;
    return 0;
  }

  auto stack = service::Devstack::create(options);
  if (!stack) return fail(service::to_string(stack.error()));
  // Read from the stack and not from options, because a port given as 0 is known only once
  // create() has bound it.
  const auto& addresses = (*stack)->addresses();
  line["enroll_url"] = addresses.enroll_url;
  line["relay_url"] = addresses.relay_url;
  line["control_url"] = addresses.control_url;
  // The flush matters: stdout to a pipe is buffered and run() blocks, so a parent process waiting
  // for the addresses would otherwise not see them until exit.
  std::cout << tarnwheel::json::write_sorted(line) << '\n' << std::flush;

  (*stack)->run();
  // Reached once run() has returned, so a stop by SIGINT or SIGTERM counts as success.
  return 0;
}
