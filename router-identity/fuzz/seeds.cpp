// Writes the seed corpora of the fuzz targets into one directory:
//   ca/                  the development authority whose root the state target trusts
//   state/               state documents made by real store operations
//   <record>/            answer records, one directory per wire target
// Usage: store_fuzz_seeds <directory>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "devstack/ca.hpp"
#include "router_identity/platform.hpp"
#include "router_identity/store.hpp"
#include "router_identity/testing/sample_identity.hpp"

namespace {

namespace fs = std::filesystem;
using namespace router_identity;
namespace json = tarnwheel::json;

// Returns 1 so that main can report a failure and exit with its status in one return statement.
int fail(std::string_view what) {
  // The precision bounds the output because a string_view need not end in a null byte.
  std::fprintf(stderr, "store_fuzz_seeds: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

bool put(const fs::path& file, std::string_view bytes) {
  // The error is not tested here: without the directory the file cannot open, and the stream's
  // state then makes put return false.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Copies the store's current document into the state corpus.
bool keep_state(const store::IdentityStore& identity, const fs::path& out, std::string_view name) {
  // The result has two layers, a failed read and a read that found no document; either one gives
  // false, so a missing state stops the run.
  auto bytes = platform::read(identity.dir() / "state.json");
  if (!bytes || !*bytes) return false;
  return put(out / "state" / name, **bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: store_fuzz_seeds <directory>");
  const fs::path out = argv[1];
  // One reading of the clock serves every step, so the certificate's validity and the times given
  // to the store agree.
  const std::int64_t now = testing::real_now();

  std::error_code made;
  fs::create_directories(out, made);
  if (made) return fail("cannot create the output directory");
  if (!testing::authority().save(out / "ca")) return fail("cannot save the authority");
  if (!devstack::ca::write_seed_corpus(out / "ca-seeds")) return fail("cannot write the authority's seeds");
  // Sort the authority's answer seeds into the directories of their targets.
  for (const auto& entry : fs::directory_iterator(out / "ca-seeds")) {
    const std::string name = entry.path().filename().string();
    // A name starting with native_result goes to that one directory whatever follows the prefix;
    // for the others the stem is the target, so identity.json goes to identity/.
    std::string target = name.starts_with("native_result") ? "native_result" : entry.path().stem().string();
    std::error_code ec;
    fs::create_directories(out / target, ec);
    // The copy resets ec, so the test below also covers a directory that could not be made;
    // overwriting lets the tool run again on the same output.
    fs::copy_file(entry.path(), out / target / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy a seed");
  }
  fs::remove_all(out / "ca-seeds");

  const fs::path work = out / "work";
  // A run that failed midway leaves its store here, and the sequence below must start from an
  // empty one.
  fs::remove_all(work);
  auto identity = store::IdentityStore::for_runtime(work, testing::trust());
  if (!identity) return fail("cannot open the store");

  auto empty = store::encode(store::State{});
  if (!empty || !put(out / "state" / "empty.json", *empty)) return fail("cannot write the empty state");

  auto login = identity->begin_login(store::linux_cli_kind, "seed device", now);
  if (!login || !keep_state(*identity, out, "login_begun.json")) return fail("begin_login");
  // The answer is built from the pending key's own digest, which ties it to this login.
  const auto started = testing::started_for(login->pending.key.spki_digest);
  if (!identity->record_started(login->generation, started) || !keep_state(*identity, out, "login_started.json")) {
    return fail("record_started");
  }
  if (!put(out / "native_started" / "recorded.json", json::write(started))) return fail("native_started seed");

  const auto who = testing::identity_for(login->pending.device_id);
  // Valid from 60 seconds before now until six days after it, so activation at now falls inside
  // the window.
  const auto issued = testing::issue(login->pending.key, who, now - 60, now + 6 * testing::day);
  if (!identity->activate_login(login->generation, issued, now) || !keep_state(*identity, out, "active.json")) {
    return fail("activate_login");
  }
  if (!put(out / "identity" / "identity.json", json::write(who))) return fail("identity seed");

  // Renewal needs the identity activated above, so this step cannot move earlier.
  if (!identity->begin_renewal(now) || !keep_state(*identity, out, "renewing.json")) return fail("begin_renewal");

  // A second login retires the renewing identity; logging out then queues the started login.
  auto second = identity->begin_login(store::desktop_kind, "seed device two", now);
  // The order of the tests matters: second is dereferenced only once it is known to hold a login.
  if (!second ||
      !identity->record_started(second->generation, testing::started_for(second->pending.key.spki_digest)) ||
      !keep_state(*identity, out, "queued_revocation.json")) {
    return fail("second login");
  }
  if (!identity->disable_local() || !keep_state(*identity, out, "queued_both.json")) return fail("disable_local");

  if (!put(out / "device_revoke_result" / "revoked.json", R"({"status":"revoked"})") ||
      !put(out / "device_revoke_result" / "other.json", R"({"status":"not_found"})")) {
    return fail("device_revoke_result seeds");
  }
  fs::remove_all(work);
  return 0;
}
