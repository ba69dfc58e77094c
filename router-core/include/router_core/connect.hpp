// Opening a connection to the upstream, and the two texts a request to it
// takes from its URI: the request-target on the request line and the Host
// header. The text functions do no I/O.
#pragma once

#include <optional>
#include <string>

#include <boost/url/url_view.hpp>

namespace router_core::connect {

// The request-target for the request line: the URI's path ("/" when empty)
// and its query, both as written in the URI. An authority-only reference
// ("//host:443", how a CONNECT target is held) gives "/".
[[nodiscard]] std::string origin_form_path(boost::urls::url_view uri);

// The Host header for an absolute URI: the host as written in the URI (an
// IPv6 literal inside one pair of brackets) and, when the URI names a port,
// a colon and the port in decimal; 443 is kept when written. User
// information never appears. Nothing without an authority, with an empty
// host, or with a port outside 0-65535.
[[nodiscard]] std::optional<std::string> upstream_host_header(boost::urls::url_view uri);

}  // namespace router_core::connect
