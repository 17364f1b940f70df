#include "tuya/codec/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json_samples.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::literals;

TEST(CompactJson, MatchesPythonJsonDumps) {
    for (const auto& c : JSON_SAMPLES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact_json(Json::parse(c.json)), c.compact);
    }
}

// Strings are checked and copied in blocks of up to eight bytes, short ones with two loads that
// overlap: a character to escape must be found at any place in any length. The escapes are
// python3's json.dumps(s) for each piece (ensure_ascii, its default).
TEST(CompactJson, EscapesACharacterWhereverItFalls) {
    struct Piece {
        std::string_view text;
        std::string_view escaped;
    };
    const Piece pieces[] = {
        {"\"", "\\\""},      {"\\", "\\\\"},          {"\n", "\\n"},
        {"\x01", "\\u0001"}, {"\xc3\xa9", "\\u00e9"}, {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
        {"~", "~"}};
    for (std::size_t before = 0; before <= 17; ++before) {
        for (const auto& piece : pieces) {
            for (std::size_t after = 0; after <= 9; ++after) {
                const std::string text =
                    std::string(before, 'a') + std::string(piece.text) + std::string(after, 'b');
                SCOPED_TRACE(text);
                EXPECT_EQ(compact_json(text), "\"" + std::string(before, 'a') +
                                                  std::string(piece.escaped) +
                                                  std::string(after, 'b') + "\"");
            }
        }
    }
}

TEST(CompactJson, MembersInBuildingOrder) {
    Json payload = Json::object();
    payload["devId"] = "abc";
    payload["uid"] = "abc";
    payload["t"] = "1700000000";
    payload["dps"] = Json::object();
    payload["dps"]["2"] = false;
    payload["dps"]["1"] = 2.5;
    // python3 -c 'import json; print(json.dumps({"devId": "abc", "uid": "abc", "t": "1700000000",
    //   "dps": {"2": False, "1": 2.5}}, separators=(",", ":"), ensure_ascii=True))'
    EXPECT_EQ(compact_json(payload),
              R"({"devId":"abc","uid":"abc","t":"1700000000","dps":{"2":false,"1":2.5}})");
}

TEST(CompactJson, NonFiniteFloats) {
    const Json value = Json::array({std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity()});
    // python3 -c 'import json; print(json.dumps([float("nan"), float("inf"), float("-inf")],
    //   separators=(",", ":")))'
    EXPECT_EQ(compact_json(value), "[NaN,Infinity,-Infinity]");
}

TEST(CompactJson, UndecodableBytesAsSurrogateEscapes) {
    Json value = Json::object();
    value[std::string("\xe2\x82")] = std::string(
        "a\xff"
        "b\xc3");
    // python3 -c 'import json; k = b"\xe2\x82".decode("utf-8", "surrogateescape");
    //   v = b"a\xffb\xc3".decode("utf-8", "surrogateescape");
    //   print(json.dumps({k: v}, separators=(",", ":"), ensure_ascii=True))'
    EXPECT_EQ(compact_json(value), R"({"\udce2\udc82":"a\udcffb\udcc3"})");
}

TEST(CompactJson, ByteStringIsInvalidArgument) {
    struct ByteCase {
        const char* name;
        Json value;
    };
    const ByteCase cases[] = {
        {"top_level", byte_string("abc")},
        {"empty", byte_string()},
        {"in_object", Json{{"dps", Json{{"1", true}, {"2", byte_string("x")}}}}},
        {"in_array", Json::array({1, byte_string()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(compact_json(c.value), std::invalid_argument);
        std::string out = "prefix";
        EXPECT_THROW(append_compact_json(out, c.value), std::invalid_argument);
        EXPECT_EQ(out, "prefix");
    }
}

TEST(CompactJson, AppendsAfterExistingContent) {
    std::string out = "{\"a\":";
    append_compact_json(out, Json::parse(R"({"b":[1,"\u00e9"]})"));
    EXPECT_EQ(out, R"({"a":{"b":[1,"\u00e9"]})");
}

}  // namespace
}  // namespace dustel::test
