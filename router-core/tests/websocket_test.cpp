// Which requests may become WebSocket tunnels and which answers open them.
#include "router_core/websocket.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace router_core::websocket {
namespace {

namespace http = boost::beast::http;

// 24 base64 characters with two of padding decode to 16 bytes, the length a key must have; the
// accept value below belongs to this key alone.
constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455's example
constexpr std::string_view accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The baseline the cases below vary. The helpers take it by value, so no case can alter it for the
// next.
const Fields handshake_fields = {{"Host", "127.0.0.1"},
                                 {"Upgrade", "websocket"},
                                 {"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Key", std::string(key)},
                                 {"Sec-WebSocket-Version", "13"}};

http::request_header<> request(const Fields& fields, http::verb method = http::verb::get, unsigned version = 11) {
  http::request_header<> head;
  head.method(method);
  head.target("/socket");
  head.version(version);
  // insert adds a field even when the name is already present, where set would replace it. The
  // cases with repeated fields depend on that.
  for (const auto& [name, value] : fields) head.insert(name, value);
  return head;
}

Fields with(Fields fields, std::string_view name, std::optional<std::string> value) {
  // Removes every field of that name, compared with exact letter case, so name must be spelled as
  // in the list. A value is then appended at the end, while nullopt leaves the field out:
  // with(handshake_fields, "Upgrade", std::nullopt) yields four fields.
  std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  if (value) fields.emplace_back(std::string(name), *value);
  return fields;
}

// The fields with one more field of a name they may already hold.
Fields plus(Fields fields, std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
  return fields;
}

// Pins the computation to a published pair, so the other tests may rely on accept as the right
// answer for key.
TEST(WebSocket, TheAcceptValueIsTheProtocolsOwn) { EXPECT_EQ(accept_value(key), accept); }

// Checks that handshake_key returns the key for a proper upgrade request and nothing for the rest.
TEST(WebSocket, OnlyAPlainHandshakeIsForwardedAsOne) {
  struct Case {
    const char* name;
    http::request_header<> head;
    bool upgrade;
  };
  // Each rejected case departs from the baseline in one point, so a failure names the rule that
  // broke. The key lengths follow from base64: 20 characters without padding are 15 bytes, and 24
  // with one "=" are 17. The 17-byte key is thus as long in text as a valid one, and only decoding
  // or its padding tells them apart.
  const Case cases[] = {
      {"the handshake", request(handshake_fields), true},
      {"letter case and a list in Connection",
       request(with(with(handshake_fields, "Upgrade", "WebSocket"), "Connection", "keep-alive, UPGRADE")), true},
      {"Connection over two fields",
       request(plus(with(handshake_fields, "Connection", "keep-alive"), "Connection", "upgrade")), true},
      {"POST", request(handshake_fields, http::verb::post), false},
      {"HTTP/1.0", request(handshake_fields, http::verb::get, 10), false},
      {"h2c", request(with(handshake_fields, "Upgrade", "h2c")), false},
      {"two protocols offered", request(with(handshake_fields, "Upgrade", "websocket, h2c")), false},
      {"two Upgrade fields", request(plus(handshake_fields, "Upgrade", "h2c")), false},
      {"Connection without upgrade", request(with(handshake_fields, "Connection", "keep-alive")), false},
      {"no Connection", request(with(handshake_fields, "Connection", std::nullopt)), false},
      {"version 8", request(with(handshake_fields, "Sec-WebSocket-Version", "8")), false},
      {"no version", request(with(handshake_fields, "Sec-WebSocket-Version", std::nullopt)), false},
      {"no key", request(with(handshake_fields, "Sec-WebSocket-Key", std::nullopt)), false},
      {"a key of 15 bytes", request(with(handshake_fields, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j")), false},
      {"a key of 17 bytes", request(with(handshake_fields, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZXg=")), false},
      {"a key outside base64", request(with(handshake_fields, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ*==")), false},
      {"two keys", request(plus(handshake_fields, "Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA==")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = handshake_key(c.head);
    EXPECT_EQ(found.has_value(), c.upgrade);
    // EXPECT_EQ does not stop the test, so the key is read only when there is one.
    if (found) {
      EXPECT_EQ(*found, key);
    }
  }
}

// Checks that switches accepts an answer only when status, protocol, Connection and accept value
// all fit the key that was sent.
TEST(WebSocket, OnlyTheMatching101Switches) {
  const Fields good = {
      {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", std::string(accept)}};
  // Defaults to 101, so that most cases vary only the fields and the last three only the status.
  const auto response = [](const Fields& fields, http::status status = http::status::switching_protocols) {
    http::response_header<> head;
    head.result(status);
    head.version(11);
    for (const auto& [name, value] : fields) head.insert(name, value);
    return head;
  };
  struct Case {
    const char* name;
    http::response_header<> head;
    bool switched;
  };
  // The 200, 403 and 426 cases carry the full set of correct fields, which shows that good fields
  // cannot make up for another status. In the wrong accept case, everything but the value matches.
  const Case cases[] = {
      {"the matching 101", response(good), true},
      {"a wrong accept", response(with(good, "Sec-WebSocket-Accept", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=")), false},
      {"no accept", response(with(good, "Sec-WebSocket-Accept", std::nullopt)), false},
      {"another protocol", response(with(good, "Upgrade", "h2c")), false},
      {"no Upgrade", response(with(good, "Upgrade", std::nullopt)), false},
      {"Connection without upgrade", response(with(good, "Connection", "close")), false},
      {"200 with the right fields", response(good, http::status::ok), false},
      {"403", response(good, http::status::forbidden), false},
      {"426", response(good, http::status::upgrade_required), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is the one the client sent; the expected accept value has to be derived from it, not
    // taken from the response.
    EXPECT_EQ(switches(c.head, key), c.switched);
  }
}

}  // namespace
}  // namespace router_core::websocket
