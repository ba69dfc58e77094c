// The common preparation of every command but --version: a private data
// directory, the certificate trust from the compiled-in client root (parsed
// when first used), the identity store and the enrollment client, whose
// store operations run in place on the command's own thread, or on blocking
// when given (serve, whose loop must stay free for its other tasks).
#pragma once

#include <expected>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "error.hpp"
#include "options.hpp"
#include "router_identity/client.hpp"
#include "router_identity/store.hpp"

namespace tarnwheel_router {

struct Prepared {
  router_identity::store::IdentityStore store;
  router_identity::client::NativeClient client;
};

[[nodiscard]] std::expected<Prepared, Error> prepare(const Options& options,
                                                     std::optional<boost::asio::any_io_executor> blocking = std::nullopt);

}  // namespace tarnwheel_router
