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
