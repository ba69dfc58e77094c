// Strict reading of one enrollment answer record, chosen at build time.
// Whatever is read must be written back to a text that reads to the same
// record and writes identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "router_identity/store.hpp"
#include "router_identity/wire.hpp"

namespace {
namespace wire = router_identity::wire;
#if defined(FUZZ_RECORD_native_started)
using Record = wire::NativeStarted;
#elif defined(FUZZ_RECORD_native_result)
using Record = wire::NativeResult;
#elif defined(FUZZ_RECORD_issued_certificate)
using Record = wire::IssuedCertificate;
#elif defined(FUZZ_RECORD_identity)
using Record = wire::Identity;
#elif defined(FUZZ_RECORD_device_revoke_result)
using Record = wire::DeviceRevokeResult;
#else
#error "define FUZZ_RECORD_<record>"
#endif

template <class R>
void check_meaning(const R& record) {
  if constexpr (std::is_same_v<R, wire::NativeStarted>) {
    // The check a recorded start answer must pass; only its verdict matters here.
    (void)router_identity::store::PendingIdentity::validate_started(record.spki_digest, record);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tarnwheel::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = json::read<Record>(text);
  if (!record) return 0;

  const auto written = json::write(*record);
  auto again = json::read<Record>(written);
  if (!again || !(json::write(*again) == written)) std::abort();
  check_meaning(*record);
  return 0;
}
