#include "tuya/codec/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

// Accepted and rejected texts as python3's json.loads treats them (python3 -c 'import json;
// print(repr(json.loads(case)))' for each case); the rejections' wording is our own, the
// positions are Python's.
TEST(JsonReader, ReadsWhatPythonReads) {
    const Json dup = read_json(R"({"b":1,"a":2,"b":3})");
    EXPECT_EQ(dup.dump(), R"({"b":3,"a":2})");  // first place, last value

    const Json numbers = read_json(
        "[1,-0,2.5,1e400,-1e400,1e-400,18446744073709551615,-9223372036854775808,"
        "123456789012345678901234567890]");
    EXPECT_TRUE(numbers[0].is_number_integer());
    EXPECT_EQ(numbers[1], 0);
    EXPECT_EQ(numbers[2], 2.5);
    EXPECT_TRUE(std::isinf(numbers[3].get<double>()) && numbers[3].get<double>() > 0);
    EXPECT_TRUE(std::isinf(numbers[4].get<double>()) && numbers[4].get<double>() < 0);
    EXPECT_EQ(numbers[5].get<double>(), 0.0);
    EXPECT_EQ(numbers[6].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(numbers[7].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(is_big_integer(numbers[8]));  // beyond 64 bits: kept exact, see below

    EXPECT_EQ(read_json(R"("\ud83d\ude00\u00e9\/")").get<std::string>(),
              "\xf0\x9f\x98\x80\xc3\xa9/");
    EXPECT_EQ(read_json(" {\"x\" : [ true , false , null ] } ").dump(),
              R"({"x":[true,false,null]})");
    EXPECT_TRUE(std::isnan(read_json("NaN").get<double>()));
    EXPECT_EQ(read_json("-Infinity").get<double>(), -INFINITY);
}

// Received values that only Python's arbitrary-size integers and surrogate-holding strings
// represent exactly; each shown and written again as Python does:
//   python3 -c 'import json; v = json.loads(TEXT)
//   print(repr(v), json.dumps(v, separators=(",", ":")))'
TEST(JsonReader, KeepsBigIntegersAndLoneSurrogatesAsSent) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view literal;
        std::string_view json;
    };
    const Case cases[] = {
        {"big integer", "123456789012345678901234567890", "123456789012345678901234567890",
         "123456789012345678901234567890"},
        {"big negative integer", "-123456789012345678901234567890",
         "-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"just beyond 64 bits", "[18446744073709551616,-9223372036854775809]",
         "[18446744073709551616, -9223372036854775809]",
         "[18446744073709551616,-9223372036854775809]"},
        {"lone high surrogate", R"("\ud800")", R"('\ud800')", R"("\ud800")"},
        {"lone low surrogate", R"("\udc00x")", R"('\udc00x')", R"("\udc00x")"},
        {"high surrogate before a letter", R"("\ud83dA")", R"('\ud83dA')", R"("\ud83dA")"},
        {"high surrogate before a pair", R"("\ud83d\ud83d\ude00")", "'\\ud83d\xf0\x9f\x98\x80'",
         R"("\ud83d\ud83d\ude00")"},
        {"in a key", R"({"\ud800":1})", R"({'\ud800': 1})", R"({"\ud800":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json value = read_json(c.text);
        EXPECT_EQ(literal(value), c.literal);
        EXPECT_EQ(compact_json(value), c.json);
    }
}

TEST(JsonReader, RejectsWhatPythonRejects) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "Expecting value at position 0"},
        {"{", "Expecting property name enclosed in double quotes at position 1"},
        {R"({"a"})", "Expecting ':' delimiter at position 4"},
        {"[1,]", "Expecting value at position 3"},
        {"01", "Extra data at position 1"},
        {"1.", "Extra data at position 1"},
        {".5", "Expecting value at position 0"},
        {R"("\x")", "Invalid \\escape at position 2"},
        {"\"a\tb\"", "Invalid control character at position 2"},
        {"tru", "Expecting value at position 0"},
        {"1 2", "Extra data at position 2"},
        {"-", "Expecting value at position 1"},
        {"[1]]", "Extra data at position 3"},
        {R"({"a":1,})", "Expecting property name enclosed in double quotes at position 7"},
        {R"("\u12g4")", "Invalid \\uXXXX escape at position 3"},
        {std::string_view("3.3\0\0", 5), "Extra data at position 3"},  // NUL is no end of text
        {R"("abc)", "Unterminated string at position 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        try {
            read_json(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// Strings are scanned eight bytes at a time: a quote, an escape or a control character must be
// found at every place in such a block, after plain and after multi-byte characters alike, and
// with text of any length after the string. nlohmann's own parser is the independent reference.
TEST(JsonReader, FindsEveryStringEndAndEscapeWhereverItFalls) {
    const std::string_view pieces[] = {
        "\\\"", "\\n", "\\u00e9", "\\\\", "\xc3\xa9", "\xf0\x9f\x98\x80", "~", "\x7f", " "};
    for (std::size_t before = 0; before <= 17; ++before) {
        for (const auto piece : pieces) {
            for (const std::string_view after : {"", "x", "abcdefghijklmnop"}) {
                std::string inner(before, 'a');
                inner.append(piece).append(after);
                const std::string text = "[\"" + inner + "\",\"" + inner + "\"]";
                SCOPED_TRACE(text);
                const Json expected = nlohmann::ordered_json::parse(text);
                EXPECT_EQ(read_json(text), expected);
                EXPECT_EQ(read_json(text.substr(1, text.size() / 2 - 1)), expected[0]);
            }
        }
        // A raw control character is an error at its own place.
        for (const char control : {'\x01', '\x1f'}) {
            const std::string text = "\"" + std::string(before, 'a') + control + "abcdefgh\"";
            try {
                read_json(text);
                ADD_FAILURE() << "accepted a control character after " << before;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(),
                          "Invalid control character at position " + std::to_string(before + 1));
            }
        }
    }
}

TEST(JsonReader, LimitsNesting) {
    const std::string ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    EXPECT_NO_THROW(read_json(ok));
    const std::string deep(100000, '[');
    EXPECT_THROW(read_json(deep), std::invalid_argument);
    std::string objects;
    for (int i = 0; i < 1000; ++i) objects += R"({"a":)";
    EXPECT_THROW(read_json(objects), std::invalid_argument);
}

TEST(JsonReader, ManyMembersKeepOrderAndReplaceInPlace) {
    std::string text = "{";
    for (int i = 0; i < 1000; ++i) {
        const std::string number = std::to_string(i);
        text.append(1, '"').append(number).append("\":").append(number).append(1, ',');
    }
    text += R"("500":"again","7":"seven"})";
    const Json value = read_json(text);
    ASSERT_EQ(value.size(), 1000u);
    EXPECT_EQ(value.begin().key(), "0");
    EXPECT_EQ(value["500"], "again");
    EXPECT_EQ(value["7"], "seven");
    EXPECT_EQ(std::next(value.begin(), 500).key(), "500");
}

}  // namespace
}  // namespace dustel::test
