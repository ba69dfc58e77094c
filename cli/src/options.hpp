// Options: the command line and the environment read into one record. The
// environment is read first (data directory and listen candidates), then the
// arguments left to right; everything but a lone `--version`, `--help` or
// `help` is validated here, so a command never sees an unusable listen
// address or data directory.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tarnwheel_router {

struct Options {
  std::filesystem::path data_dir;
  std::string listen;              // as given; validated, not converted
  std::vector<std::string> words;  // positional words, `--version` and `--help` included
  bool no_browser = false;         // consulted by `login` only
};

inline constexpr std::string_view default_listen = "127.0.0.1:19099";

// Looks up one environment variable: its raw bytes, or nothing when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The real process environment.
[[nodiscard]] std::optional<std::string> process_environment(const char* name);

// `args` are the program arguments without the program name. The only error
// is Error::InvalidArguments.
[[nodiscard]] std::expected<Options, Error> options(std::span<const std::string> args, const Environment& env);

}  // namespace tarnwheel_router
