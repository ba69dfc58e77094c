// What the router publishes about itself to other local programs: where its
// data directory is by default, and the process record "router-state.json"
// that names the serving process while `serve` runs. The record is written
// whole through the storage platform's atomic write, so readers never see a
// half-written one, and a RecordGuard removes it again only while it is still
// this process's own record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "router_contract/process.hpp"
#include "tarnwheel/json.hpp"

namespace router_contract::cli_state {

inline constexpr std::string_view record_file_name = "router-state.json";

// <state home>/tarnwheel-router when a non-empty state home is given,
// otherwise <home>/.local/state/tarnwheel-router. Touches no file.
[[nodiscard]] std::filesystem::path default_directory(const std::filesystem::path& home,
                                                      const std::optional<std::filesystem::path>& state_home);

struct ProcessRecord {
  std::uint32_t schema_version = 1;
  std::int32_t pid = 0;
  std::string listen_addr;
  std::string process_started_at;
  std::string process_executable;
  std::string owner;
  std::string router_version;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string upstream_auth;
  std::string auth_protocol_version;

  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("schema_version", &ProcessRecord::schema_version),
                      field("pid", &ProcessRecord::pid),
                      field("listen_addr", &ProcessRecord::listen_addr),
                      field("process_started_at", &ProcessRecord::process_started_at),
                      field("process_executable", &ProcessRecord::process_executable),
                      field("owner", &ProcessRecord::owner),
                      field("router_version", &ProcessRecord::router_version),
                      field("deployment_id", &ProcessRecord::deployment_id),
                      field("management_protocol_version", &ProcessRecord::management_protocol_version),
                      field("upstream_auth", &ProcessRecord::upstream_auth),
                      field("auth_protocol_version", &ProcessRecord::auth_protocol_version)};
  }

  // The identity's three values, the given texts, and the fixed values of
  // this build.
  [[nodiscard]] static ProcessRecord create(const process::ProcessIdentity& identity, std::string_view listen_addr,
                                            std::string_view router_version, std::string_view deployment_id);

  // Compact, keys in the order above, no trailing line feed.
  [[nodiscard]] std::string to_json() const;
  // Strict: every key required, no other key, no repeated key, exact types.
  [[nodiscard]] static std::expected<ProcessRecord, tarnwheel::json::Error> parse(std::string_view text);

  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

// Removes the record file on release, but only while it is still a private
// file holding exactly the record this process wrote; a record replaced or
// edited by someone else stays. Release never fails and never prints.
class RecordGuard {
 public:
  RecordGuard(std::filesystem::path path, ProcessRecord record);
  RecordGuard(RecordGuard&& other) noexcept;
  RecordGuard& operator=(RecordGuard&& other) noexcept;
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
  ~RecordGuard();

  // Runs the removal now; later calls and the destructor do nothing.
  void release() noexcept;

 private:
  std::filesystem::path path_;
  ProcessRecord record_;
  bool armed_ = true;
};

}  // namespace router_contract::cli_state
