#include "tuya/codec/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::literals;

struct Case {
    const char* name;
    std::string_view json;
    std::string_view expected;
};

// python3 -c 'import json; print(json.dumps(json.loads(T), separators=(",", ":"),
// ensure_ascii=True))' for each JSON text T (Python 3.11.7). Python writes floats with repr(), as
// the literal form does.
const Case CASES[] = {
    {"set_payload", R"({"devId":"abc","uid":"abc","t":"1700000000","dps":{"2":false}})",
     R"({"devId":"abc","uid":"abc","t":"1700000000","dps":{"2":false}})"},
    {"status_report", R"({"devId":"abc","dps":{"15":"Running","101":true}})",
     R"({"devId":"abc","dps":{"15":"Running","101":true}})"},
    {"insertion_order_nested", R"({"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]})",
     R"({"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]})"},
    {"integers", R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
     R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615])"},
    {"floats", R"([1.0,0.5,1e16,1E-5,-0.0,100,0.1,1e15,5e-324,1.7976931348623157e308])",
     R"([1.0,0.5,1e+16,1e-05,-0.0,100,0.1,1000000000000000.0,5e-324,1.7976931348623157e+308])"},
    {"quotes_in_keys_and_values", R"({"it's":"say \"hi\"","tab\there":"it's"})",
     R"({"it's":"say \"hi\"","tab\there":"it's"})"},
    {"non_ascii", R"({"clé":"\u00e9\u4e2d\ud83d\ude00","zw":"\u200b\u2028\ue000"})",
     R"({"cl\u00e9":"\u00e9\u4e2d\ud83d\ude00","zw":"\u200b\u2028\ue000"})"},
    {"string_escapes", R"("\"\\/\b\f\n\r\t\u0000\u001f\u007f")",
     R"("\"\\/\b\f\n\r\t\u0000\u001f\u007f")"},
    {"long_plain_runs",
     R"("abcdefgh\"ijklmnopqrstuvw\\xyz0123456789abcdef\u007fABCDEFGHIJ\u00e9KLMNOPQRSTUV\u0001WXYZabcdefghijklm/nopqrstuvwxyz01234567")",
     R"("abcdefgh\"ijklmnopqrstuvw\\xyz0123456789abcdef\u007fABCDEFGHIJ\u00e9KLMNOPQRSTUV\u0001WXYZabcdefghijklm/nopqrstuvwxyz01234567")"},
    {"empty_object", R"({})", R"({})"},
    {"empty_array", R"([])", R"([])"},
    {"nested_empties", R"([[],[[]],{"a":[{}]}])", R"([[],[[]],{"a":[{}]}])"},
    {"true", R"(true)", R"(true)"},
    {"false", R"(false)", R"(false)"},
    {"null", R"(null)", R"(null)"},
    {"text", R"("x")", R"("x")"},
    {"integer", R"(42)", R"(42)"},
    {"float", R"(2.5)", R"(2.5)"},
};

TEST(CompactJson, MatchesPythonJsonDumps) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact_json(Json::parse(c.json)), c.expected);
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
