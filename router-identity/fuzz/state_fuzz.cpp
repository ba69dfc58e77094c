// Reads arbitrary bytes as the state document. Whatever decodes must encode
// back to a text that decodes to the same state, and validation must answer
// without crashing. Certificates are checked against the root named by
// TARNWHEEL_FUZZ_ROOT (the seed authority's), else the built-in client root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "router_identity/store.hpp"
#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace {

using namespace router_identity;
namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

std::optional<store::IdentityStore> fuzz_store;

std::string root_pem() {
  if (const char* path = std::getenv("TARNWHEEL_FUZZ_ROOT")) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || text.empty()) std::abort();
    return text;
  }
  return std::string(tarnwheel::build::client_root_ca_pem);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto trust = crypto::IdentityTrust::create(root_pem());
  if (!trust) std::abort();
  static const tarnwheel::testing::TempDir dir("state-fuzz");
  auto opened = store::IdentityStore::for_runtime(dir.path(), std::move(*trust));
  if (!opened) std::abort();
  fuzz_store.emplace(std::move(*opened));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = store::decode(text);
  if (!state) return 0;

  const SecretBuffer written = json::write(*state);
  if (written.size() <= store::max_state_bytes) {
    auto again = store::decode(written);
    if (!again || !(*again == *state)) std::abort();
    auto encoded = store::encode(*again);
    if (!encoded || !(*encoded == written)) std::abort();
  }

  if (fuzz_store->validate(*state) && state->pending) {
    const auto start = state->pending->request();
    if (start.challenge.size() != 43) std::abort();
  }
  return 0;
}
