/*
 * Builds the default data directory path and the process record, and takes the record's file away
 * again when serving ends. A record is filled from a process identity, turned into JSON for
 * writing, and parsed back when its guard is released. The guard compares that parsed copy with
 * the one it keeps and unlinks the file only if they are equal. The armed flag moves along with
 * the guard, so at most one guard acts for a record.
 */
#include "router_contract/cli_state.hpp"

#include <unistd.h>

#include <utility>

#include "router_identity/platform.hpp"
#include "tarnwheel/build_settings.hpp"

namespace router_contract::cli_state {
namespace {

// Appends one separator only when the left side is non-empty and lacks one,
// so an empty home stays a relative path.
std::filesystem::path join(const std::filesystem::path& left, std::string_view right) {
  std::string out = left.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(right);
  return out;
}

}  // namespace

std::filesystem::path default_directory(const std::filesystem::path& home,
                                        const std::optional<std::filesystem::path>& state_home) {
  // An empty state home counts as none, so it cannot turn the result into a relative path.
  const std::filesystem::path base =
      state_home && !state_home->empty() ? *state_home : join(home, ".local/state");
  return join(base, "tarnwheel-router");
}

ProcessRecord ProcessRecord::create(const process::ProcessIdentity& identity, std::string_view listen_addr,
                                    std::string_view router_version, std::string_view deployment_id) {
  ProcessRecord record;
  record.schema_version = 1;
  record.pid = identity.pid;
  record.listen_addr = listen_addr;
  record.process_started_at = identity.start_time;
  record.process_executable = identity.executable;
  record.owner = "cli";
  record.router_version = router_version;
  record.deployment_id = deployment_id;
  record.management_protocol_version = tarnwheel::build::management_protocol_version;
  record.upstream_auth = tarnwheel::build::upstream_auth;
  record.auth_protocol_version = tarnwheel::build::auth_protocol_version;
  return record;
}

// The text is copied because the view points into a temporary that ends with this statement.
std::string ProcessRecord::to_json() const { return std::string(tarnwheel::json::write(*this).view()); }

std::expected<ProcessRecord, tarnwheel::json::Error> ProcessRecord::parse(std::string_view text) {
  return tarnwheel::json::read<ProcessRecord>(text);
}

RecordGuard::RecordGuard(std::filesystem::path path, ProcessRecord record)
    : path_(std::move(path)), record_(std::move(record)) {}

RecordGuard::RecordGuard(RecordGuard&& other) noexcept
    : path_(std::move(other.path_)), record_(std::move(other.record_)), armed_(std::exchange(other.armed_, false)) {}

RecordGuard& RecordGuard::operator=(RecordGuard&& other) noexcept {
  if (this != &other) {
    // Its own record has to go first; once the path is overwritten, nothing would remove that
    // file.
    release();
    path_ = std::move(other.path_);
    record_ = std::move(other.record_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

RecordGuard::~RecordGuard() { release(); }

void RecordGuard::release() noexcept {
  // Disarms before trying, so a removal that is skipped below is not attempted again by the
  // destructor.
  if (!std::exchange(armed_, false)) return;
  try {
    // Absent, unreadable or not private: not ours to remove.
    auto bytes = router_identity::platform::read(path_);
    if (!bytes || !*bytes) return;
    auto on_disk = ProcessRecord::parse((*bytes)->view());
    // Every field counts: a record with the same address but another pid or start time belongs to
    // a different process and stays.
    if (!on_disk || *on_disk != record_) return;
    (void)::unlink(path_.c_str());
  } catch (...) {
    // Only allocation can throw here; the record then simply stays.
  }
}

}  // namespace router_contract::cli_state
