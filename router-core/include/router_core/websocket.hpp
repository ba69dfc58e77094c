// When a request may become a WebSocket tunnel, and when the relay's answer
// really switched. A connection that became a tunnel carries raw bytes the
// router no longer reads, so both sides are checked strictly: a request
// that is not plainly a WebSocket handshake is forwarded as an ordinary one,
// and an answer that is not the matching 101 never opens the tunnel (else a
// client's next bytes would reach the relay unread: no caller check, no
// identity headers stripped, no access line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace router_core::websocket {

// The request's Sec-WebSocket-Key when the request is a WebSocket handshake
// the router may forward as one: GET over HTTP/1.1, one Upgrade field whose
// value is "websocket" (any letter case), Connection listing "upgrade", one
// Sec-WebSocket-Key that is 16 bytes in base64, and one Sec-WebSocket-Version
// of 13. Nothing otherwise.
[[nodiscard]] std::optional<std::string> handshake_key(const boost::beast::http::request_header<>& head);

// The Sec-WebSocket-Accept that answers key: base64 of the SHA-1 of the key
// followed by the protocol's fixed GUID; empty if OpenSSL cannot hash.
[[nodiscard]] std::string accept_value(std::string_view key);

// Whether the relay's answer to a handshake with key switches protocols: a
// 101 with one Upgrade field of "websocket" (any letter case), Connection
// listing "upgrade", and one Sec-WebSocket-Accept equal to accept_value(key).
[[nodiscard]] bool switches(const boost::beast::http::response_header<>& head, std::string_view key);

}  // namespace router_core::websocket
