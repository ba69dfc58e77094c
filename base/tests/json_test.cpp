/*
 * Tests the mapping between JSON text and structs that list their keys and members in json_fields.
 * Records are written with write and read back with read, which returns either the record or the
 * kind of error; parse and write_sorted are tested on values without a fixed shape. One record
 * holds the other both as an optional and in a vector, so the rules are also tested below the top
 * level.
 */
#include "tarnwheel/json.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwheel::json {
namespace {

struct Inner {
  SecretBuffer name;
  std::int64_t count = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("name", &Inner::name), field("count", &Inner::count)};
  }
};

// Presence::Optional lets a key be absent, while std::optional lets its value be null. The two are
// separate: interval may be left out but not be null.
struct Outer {
  std::uint32_t schema = 0;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::int64_t interval = 0;
  std::optional<std::string> note;
  static constexpr auto json_fields() {
    return std::tuple{field("schema", &Outer::schema), field("inner", &Outer::inner, Presence::Optional),
                      field("items", &Outer::items), field("interval", &Outer::interval, Presence::Optional),
                      field("note", &Outer::note, Presence::Optional)};
  }
};

// An unset optional is written as null and a default number as 0; neither key is left out.
TEST(JsonRecord, WritesCompactlyInDeclaredOrder) {
  Outer o;
  o.schema = 1;
  o.inner = Inner{"a\"b\n", -3};
  o.items.push_back(Inner{"x", 7});
  EXPECT_EQ(write(o).view(),
            R"({"schema":1,"inner":{"name":"a\"b\n","count":-3},"items":[{"name":"x","count":7}],)"
            R"("interval":0,"note":null})");
}

// The numbers are the largest uint32 and the smallest int64. The text has no spaces and keeps the
// declared key order, so writing must reproduce it byte for byte.
TEST(JsonRecord, RoundTrips) {
  const std::string text = R"({"schema":4294967295,"inner":null,"items":[],"interval":-9223372036854775808,"note":"n"})";
  auto o = read<Outer>(text);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->schema, 4294967295u);
  EXPECT_FALSE(o->inner);
  EXPECT_EQ(o->interval, INT64_MIN);
  EXPECT_EQ(write(*o).view(), text);
}

// Keys may also come in another order than declared, with spaces around the object.
TEST(JsonRecord, OptionalKeysMayBeAbsent) {
  auto o = read<Outer>(R"( {"items":[],"schema":1} )");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->interval, 0);
  EXPECT_FALSE(o->note);
}

// Syntax means the text is not exactly one JSON value, Schema that the value does not fit the
// record. 4294967296 is one past the uint32 range, and 1.0 is refused although it is whole.
TEST(JsonRecord, RejectsEverythingButTheExactRecord) {
  struct Case {
    const char* name;
    const char* text;
    Error error;
  };
  const Case cases[] = {
      {"unknown key", R"({"schema":1,"items":[],"extra":1})", Error::Schema},
      {"unknown nested key", R"({"schema":1,"items":[{"name":"x","count":1,"e":0}]})", Error::Schema},
      {"duplicate key", R"({"schema":1,"schema":1,"items":[]})", Error::DuplicateKey},
      {"duplicate nested key", R"({"schema":1,"items":[{"name":"x","name":"y","count":1}]})", Error::DuplicateKey},
      {"missing required", R"({"schema":1})", Error::Schema},
      {"missing nested required", R"({"schema":1,"items":[{"name":"x"}]})", Error::Schema},
      {"string for integer", R"({"schema":"1","items":[]})", Error::Schema},
      {"fraction", R"({"schema":1.0,"items":[]})", Error::Schema},
      {"exponent", R"({"schema":1e0,"items":[]})", Error::Schema},
      {"negative unsigned", R"({"schema":-1,"items":[]})", Error::Schema},
      {"u32 overflow", R"({"schema":4294967296,"items":[]})", Error::Schema},
      {"i64 overflow", R"({"schema":1,"items":[],"interval":9223372036854775808})", Error::Schema},
      {"null for non-nullable optional", R"({"schema":1,"items":[],"interval":null})", Error::Schema},
      {"null for required", R"({"schema":null,"items":[]})", Error::Schema},
      {"not an object", R"([1])", Error::Schema},
      {"trailing text", R"({"schema":1,"items":[]} x)", Error::Syntax},
      {"two values", R"({"schema":1,"items":[]}{})", Error::Syntax},
      {"truncated", R"({"schema":1,"items":[)", Error::Syntax},
      {"empty", "", Error::Syntax},
      {"comment", R"({"schema":1,"items":[]}/**/)", Error::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = read<Outer>(c.text);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), c.error);
  }
}

// Byte order puts A (0x41) before a (0x61). Array elements keep their places; only keys move.
TEST(JsonSorted, OrdersKeysByBytesAtEveryDepth) {
  auto v = parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"A":"\u0001"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_sorted(*v), R"({"A":"\u0001","a":{"B":null,"z":[{"x":2,"y":1}]},"b":1})");
}

TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep));
}

}  // namespace
}  // namespace tarnwheel::json
