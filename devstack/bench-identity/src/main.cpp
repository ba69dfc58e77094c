// tarnwheel-bench-identity: writes the client side of the peer benchmark's
// PKI and the router's matching identity. A development tool; never installed.
#include <chrono>
#include <iostream>
#include <string_view>

#include <boost/json/object.hpp>

#include "devstack/bench_identity.hpp"
#include "tarnwheel/json.hpp"

namespace {

constexpr std::string_view usage = R"(Usage: tarnwheel-bench-identity --pki-dir DIR --data-dir DIR

Replaces the client side of a benchmark PKI (DIR holds server-root.pem) with
an identity from a fresh development client authority, and logs the same
identity in to the router data directory given with --data-dir. Prints one
JSON line with the certificate's serial and expiry.
)";

// Returns the exit status so that `main` can report and leave in one statement. Errors go to
// stderr, keeping stdout for the result line.
int fail(std::string_view message) {
  boost::json::object error;
  error["error"] = message;
  std::cerr << tarnwheel::json::write_sorted(error) << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path pki_dir;
  std::filesystem::path data_dir;
  // An option in last place has no value, fails the `i + 1 < argc` test and ends up as incomplete.
  // Whatever follows an option is taken as its value, even if it looks like another option, and a
  // repeated option keeps the last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else if (arg == "--pki-dir" && i + 1 < argc) {
      pki_dir = argv[++i];
    } else if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      return fail("unknown or incomplete option " + std::string(arg) + "; see --help");
    }
  }
  // An empty value given on the command line is treated like a missing option.
  if (pki_dir.empty() || data_dir.empty()) return fail("--pki-dir and --data-dir are required; see --help");

  // The clock is read once, so every validity time is worked out from the same second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto made = devstack::bench_identity::make(pki_dir, data_dir, now);
  if (!made) return fail(devstack::bench_identity::to_string(made.error()));
  boost::json::object line;
  line["serial"] = made->serial;
  line["not_after"] = made->not_after;
  std::cout << tarnwheel::json::write_sorted(line) << '\n';
  return 0;
}
