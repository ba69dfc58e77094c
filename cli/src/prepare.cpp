#include "prepare.hpp"

#include "router_identity/crypto.hpp"
#include "router_identity/platform.hpp"
#include "tarnwheel/build_settings.hpp"

namespace tarnwheel_router {

std::expected<Prepared, Error> prepare(const Options& options,
                                       std::optional<boost::asio::any_io_executor> blocking) {
  namespace identity = router_identity;
  if (auto made = identity::platform::directory(options.data_dir); !made) {
    return std::unexpected(Error::Identity(made.error()));
  }
  // The root is parsed where a certificate is first checked against it; a
  // command that finds none never needs it. A root that cannot be parsed is
  // reported there, with the same error.
  auto trust = identity::crypto::IdentityTrust::deferred(tarnwheel::build::client_root_ca_pem);
  auto store = identity::store::IdentityStore::for_runtime(options.data_dir, std::move(trust));
  if (!store) return std::unexpected(Error::Identity(store.error()));
  auto client = blocking ? identity::client::NativeClient::create(*store, tarnwheel::build::relay_root_ca_pem, *blocking)
                        : identity::client::NativeClient::create(*store, tarnwheel::build::relay_root_ca_pem);
  if (!client) return std::unexpected(Error::Identity(client.error()));
  return Prepared{std::move(*store), std::move(*client)};
}

}  // namespace tarnwheel_router
