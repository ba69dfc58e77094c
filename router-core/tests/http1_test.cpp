#include "router_core/http1.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace router_core::http1 {
namespace {

using Result = std::expected<std::optional<std::size_t>, HeadError>;

const char* name(const Result& r) {
  if (r) return *r ? "complete" : "need more";
  switch (r.error()) {
    case HeadError::Malformed: return "malformed";
    case HeadError::TooLarge: return "too large";
    case HeadError::AmbiguousFraming: return "ambiguous framing";
  }
  return "?";
}

// The head handed over all at once, and again one more byte per call as a
// slow peer would send it: both must end the same way.
template <class Parser>
void expect_head(std::string_view bytes, const Result& expected) {
  {
    SCOPED_TRACE("whole");
    Parser parser;
    apply_limits(parser);
    HeadScanner scanner;
    const Result got = parse_head(scanner, parser, bytes);
    EXPECT_STREQ(name(got), name(expected));
    if (got && expected) {
      EXPECT_EQ(*got, *expected);
    }
  }
  {
    SCOPED_TRACE("byte by byte");
    Parser parser;
    apply_limits(parser);
    HeadScanner scanner;
    Result got = std::optional<std::size_t>{};
    for (std::size_t n = 1; n <= bytes.size() && got && !*got; ++n) got = parse_head(scanner, parser, bytes.substr(0, n));
    EXPECT_STREQ(name(got), name(expected));
    if (got && expected) {
      EXPECT_EQ(*got, *expected);
    }
  }
}

constexpr std::optional<std::size_t> incomplete = std::nullopt;

TEST(ParseHead, RequestsFramedExactlyOneWay) {
  struct Case {
    std::string_view head;
    Result expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next", 27},  // what follows stays unread
      {"POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 48},
      {"POST /u HTTP/1.1\r\nHost: a\r\nContent-Length:  05 \r\n\r\n", 51},
      {"POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", 57},
      {"POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 82},
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n", 38},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", 27},  // read as 1.1
      {"GET / HTTP/1.9\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n", incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", incomplete},
      {"", incomplete},
      // Framing two readers could take differently.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip, chunked\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      // Lines some readers join, split or trim differently.
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n folded\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\tX-B: 2\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\nX-B: 2\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\rX-B: 2\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/2.0\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {std::string_view("GET / HTTP/1.1\r\nHost: a\r\nX-A: a\0b\r\n\r\n", 37), std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      // Repeats of one length, which other readers may take as a list.
      {"POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 5,\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      // HTTP/1.0 knows no chunked coding.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      // Every HTTP/1.1 request names its host; other versions are not HTTP/1.x.
      {"GET / HTTP/1.1\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET http://a/ HTTP/1.2\r\nX-A: 1\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/0.9\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"GET / HTTP/3.0\r\nHost: a\r\n\r\n", std::unexpected(HeadError::Malformed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.head << '"');
    expect_head<RequestParser>(c.head, c.expected);
  }
}

TEST(ParseHead, AnswersFramedExactlyOneWay) {
  struct Case {
    std::string_view head;
    Result expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 38},
      {"HTTP/1.1 200 OK\r\n\r\n", 19},  // delimited by the end of the connection
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::unexpected(HeadError::AmbiguousFraming)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n",
       std::unexpected(HeadError::AmbiguousFraming)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", std::unexpected(HeadError::AmbiguousFraming)},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\n\r\n", std::unexpected(HeadError::Malformed)},
      {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", std::unexpected(HeadError::Malformed)},
      {"garbage\r\n\r\n", std::unexpected(HeadError::Malformed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.head << '"');
    expect_head<ResponseParser>(c.head, c.expected);
  }
}

TEST(ParseHead, LaterMinorVersionsAreReadAsHttp11AndAnswersKeepTheirs) {
  RequestParser parser;
  apply_limits(parser);
  HeadScanner scanner;
  constexpr std::string_view head = "GET /a HTTP/1.7\r\nHost: a\r\n\r\n";
  ASSERT_EQ(parse_head(scanner, parser, head), Result(head.size()));
  EXPECT_EQ(parser.get().version(), 11u);
  EXPECT_TRUE(parser.keep_alive());
  EXPECT_EQ(parser.get().target(), "/a");

  // An answer may carry repeats of one length: the router re-frames it.
  ResponseParser response;
  apply_limits(response);
  HeadScanner response_scanner;
  constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(parse_head(response_scanner, response, answer), Result(answer.size()));
}

TEST(ReadableValue, TabsAndVisibleAsciiOnly) {
  struct Case {
    std::string_view value;
    bool readable;
  };
  const Case cases[] = {
      {"", true},           {"text/plain; q=1", true}, {"a\tb", true},       {"~ !", true},
      {"caf\xc3\xa9", false}, {"\xff", false},          {"a\rb", false},      {"a\nb", false},
      {std::string_view("a\0b", 3), false},            {"\x1f", false},       {"\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.value << '"');
    EXPECT_EQ(is_readable_value(c.value), c.readable);
  }
}

// The limit counts the whole head, its final empty line included.
TEST(ParseHead, HeadLimitIsExact) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::size_t pad = head_limit - start.size() - 4;
  const std::string at_limit = start + std::string(pad, 'a') + "\r\n\r\n";
  const std::string over_limit = start + std::string(pad + 1, 'a') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), head_limit);
  expect_head<RequestParser>(at_limit, head_limit);
  expect_head<RequestParser>(over_limit, std::unexpected(HeadError::TooLarge));
  // A peer that never ends its head is refused once the limit is reached.
  expect_head<RequestParser>(start + std::string(head_limit, 'a'), std::unexpected(HeadError::TooLarge));
}

}  // namespace
}  // namespace router_core::http1
