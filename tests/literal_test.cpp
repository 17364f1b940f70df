#include "tuya/codec/literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "support/json_samples.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::literals;

// Python's repr() of str, bytes, float, int, bool, None, dict and list is the literal form, so
// every expected value below is Python's output (Python 3.11.7, Unicode 14.0.0). Text inputs
// that are not valid UTF-8 are decoded with errors="surrogateescape" first, which turns each
// undecodable byte into the lone surrogate U+DC80..U+DCFF.

// A row of the tables below: an input and Python's repr() of it.
template <typename Input>
struct ReprCase {
    const char* name;
    Input input;
    std::string_view expected;
};

// For each input, with its bytes on standard input:
//   python3 -c 'import sys; b = sys.stdin.buffer.read()
//   print(repr(b.decode("utf-8", "surrogateescape")))'
const ReprCase<std::string_view> TEXT_CASES[] = {
    {"empty", ""sv, R"('')"},
    {"plain", "abc"sv, R"('abc')"},
    {"space_is_printable", "a b"sv, R"('a b')"},
    {"single_quote_only", "it's"sv, R"("it's")"},
    {"double_quote_only", "say \"hi\""sv, R"('say "hi"')"},
    {"both_quotes", "it's \"x\""sv, R"('it\'s "x"')"},
    {"backslash", "a\\b"sv, R"('a\\b')"},
    {"tab_newline_return", "\t\n\r"sv, R"('\t\n\r')"},
    {"other_controls", "\x00\x01\x1b\x1f\x7f"sv, R"('\x00\x01\x1b\x1f\x7f')"},
    {"printable_latin", "café ü"sv, R"('café ü')"},
    {"printable_cjk", "中文"sv, R"('中文')"},
    {"nbsp_zs_latin1", "\xc2\xa0"sv, R"('\xa0')"},
    {"soft_hyphen_cf_latin1", "\xc2\xad"sv, R"('\xad')"},
    {"c1_control", "\xc2\x85"sv, R"('\x85')"},
    {"zero_width_space_cf",
     "a\xe2\x80\x8b"
     "b"sv,
     R"('a\u200bb')"},
    {"line_separator_zl", "\xe2\x80\xa8"sv, R"('\u2028')"},
    {"paragraph_separator_zp", "\xe2\x80\xa9"sv, R"('\u2029')"},
    {"ideographic_space_zs", "\xe3\x80\x80"sv, R"('\u3000')"},
    {"bom_cf", "\xef\xbb\xbf"sv, R"('\ufeff')"},
    {"private_use_co", "\xee\x80\x80"sv, R"('\ue000')"},
    {"unassigned_cn", "\xcd\xb8"sv, R"('\u0378')"},
    {"emoji_printable", "😀"sv, R"('😀')"},
    {"language_tag_cf_astral", "\xf3\xa0\x80\x81"sv, R"('\U000e0001')"},
    {"private_use_astral", "\xf3\xb0\x80\x80"sv, R"('\U000f0000')"},
    {"last_code_point", "\xf4\x8f\xbf\xbf"sv, R"('\U0010ffff')"},
    {"quote_choice_with_non_ascii", "it's é"sv, R"("it's é")"},
    {"invalid_lead_ff", "\xff"sv, R"('\udcff')"},
    {"lone_continuation",
     "a\x80"
     "b"sv,
     R"('a\udc80b')"},
    {"truncated_at_end", "\xe2\x82"sv, R"('\udce2\udc82')"},
    {"truncated_before_ascii",
     "\xe2\x82"
     "A"sv,
     R"('\udce2\udc82A')"},
    {"overlong_slash", "\xc0\xaf"sv, R"('\udcc0\udcaf')"},
    {"encoded_surrogate", "\xed\xa0\x80"sv, R"('\udced\udca0\udc80')"},
    {"above_10ffff", "\xf4\x90\x80\x80"sv, R"('\udcf4\udc90\udc80\udc80')"},
    {"valid_after_invalid", "\xffé"sv, R"('\udcffé')"},
    {"truncated_four_byte", "\xf0\x9f\x98"sv, R"('\udcf0\udc9f\udc98')"},
};

TEST(LiteralText, MatchesPythonRepr) {
    for (const auto& c : TEXT_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(literal_text(c.input), c.expected);
        // A JSON string holds a lone surrogate from a \ud800 escape in the three bytes that,
        // read as raw bytes, are undecodable; there they are that one character.
        if (std::string_view(c.name) != "encoded_surrogate") {
            EXPECT_EQ(literal(Json(std::string(c.input))), c.expected);
        }
    }
    EXPECT_EQ(literal(Json(std::string("\xed\xa0\x80"))), R"('\ud800')");
}

// Without the quotes, there is nothing to tell a quote from the quote around the text: quotes
// are themselves, and every other character as between the quotes of the literal form.
TEST(LiteralText, PrintableTextIsTheLiteralFormWithoutItsQuotes) {
    for (const auto& c : TEXT_CASES) {
        SCOPED_TRACE(c.name);
        if (c.input.find_first_of("'\"") != std::string_view::npos) continue;
        EXPECT_EQ(printable_text(c.input), c.expected.substr(1, c.expected.size() - 2));
    }
    EXPECT_EQ(printable_text("it's \"x\"\x1b[2J"), R"(it's "x"\x1b[2J)");
}

TEST(LiteralText, AppendsAfterExistingContent) {
    std::string out = "dps=";
    append_literal_text(out, "it's");
    append_literal_text(out, "\xff"sv);
    EXPECT_EQ(out, R"(dps="it's"'\udcff')");
}

// python3 -c 'print(repr(B))' for each byte string B.
const ReprCase<std::string_view> BYTES_CASES[] = {
    {"empty", ""sv, R"(b'')"},
    {"ascii", "abc"sv, R"(b'abc')"},
    {"single_quote_only", "it's"sv, R"(b"it's")"},
    {"both_quotes", "it's \"x\""sv, R"(b'it\'s "x"')"},
    {"escapes", "\x00\x09\x0a\x0d\x1f\x7f\x80\xff\\"sv, R"(b'\x00\t\n\r\x1f\x7f\x80\xff\\')"},
    {"utf8_is_not_decoded", "\xc3\xa9"sv, R"(b'\xc3\xa9')"},
};

TEST(LiteralBytes, MatchesPythonRepr) {
    for (const auto& c : BYTES_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(literal_bytes(c.input), c.expected);
        EXPECT_EQ(literal(byte_string(c.input)), c.expected);
    }
}

// python3 -c 'print(repr(X))' for each expression X given as the name; float("inf") and
// float("nan") for the last rows.
const ReprCase<double> FLOAT_CASES[] = {
    {"0.0", 0.0, "0.0"},
    {"-0.0", -0.0, "-0.0"},
    {"1.0", 1.0, "1.0"},
    {"100.0", 100.0, "100.0"},
    {"0.1", 0.1, "0.1"},
    {"-1.5", -1.5, "-1.5"},
    {"0.1+0.2", 0.1 + 0.2, "0.30000000000000004"},
    {"12345.678", 12345.678, "12345.678"},
    {"0.0001", 0.0001, "0.0001"},
    {"0.00012345", 0.00012345, "0.00012345"},
    {"0.00001", 0.00001, "1e-05"},
    {"0.000012345", 0.000012345, "1.2345e-05"},
    {"1e15", 1e15, "1000000000000000.0"},
    {"9999999999999998.0", 9999999999999998.0, "9999999999999998.0"},
    {"1e16", 1e16, "1e+16"},
    {"123456789012345680.0", 123456789012345680.0, "1.2345678901234568e+17"},
    {"1e22", 1e22, "1e+22"},
    {"1.5e300", 1.5e300, "1.5e+300"},
    {"5e-324", 5e-324, "5e-324"},
    {"2.2250738585072014e-308", 2.2250738585072014e-308, "2.2250738585072014e-308"},
    {"1.7976931348623157e308", 1.7976931348623157e308, "1.7976931348623157e+308"},
    {"-2.5e-10", -2.5e-10, "-2.5e-10"},
    {"inf", std::numeric_limits<double>::infinity(), "inf"},
    {"-inf", -std::numeric_limits<double>::infinity(), "-inf"},
    {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
    {"-nan", -std::numeric_limits<double>::quiet_NaN(), "nan"},
};

TEST(LiteralFloat, MatchesPythonRepr) {
    for (const auto& c : FLOAT_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(literal_float(c.input), c.expected);
        EXPECT_EQ(literal(Json(c.input)), c.expected);
    }
}

TEST(Literal, ParsedValuesMatchPythonRepr) {
    for (const auto& c : JSON_SAMPLES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(literal(Json::parse(c.json)), c.literal);
    }
}

TEST(Literal, MapsKeepTheirBuildingOrder) {
    Json dps = Json::object();
    dps["101"] = true;
    dps["2"] = false;
    dps["15"] = "standby";
    dps["2"] = true;  // a later value replaces the old one in place
    // python3 -c "print(repr({'101': True, '2': True, '15': 'standby'}))"
    EXPECT_EQ(literal(dps), R"({'101': True, '2': True, '15': 'standby'})");
}

TEST(Literal, ByteStringsInsideValues) {
    Json value = Json::object();
    value["payload"] = byte_string("\x00\xff"sv);
    value["list"] = Json::array({byte_string(), byte_string("it's")});
    value["n"] = nullptr;
    // python3 -c "print(repr({'payload': b'\x00\xff', 'list': [b'', b\"it's\"], 'n': None}))"
    EXPECT_EQ(literal(value), R"({'payload': b'\x00\xff', 'list': [b'', b"it's"], 'n': None})");
}

TEST(Literal, UndecodableBytesInKeys) {
    Json value = Json::object();
    value[std::string("\xe2\x82")] = std::string(
        "a\xff"
        "b\xc3");
    // python3 -c 'k = b"\xe2\x82".decode("utf-8", "surrogateescape");
    //   v = b"a\xffb\xc3".decode("utf-8", "surrogateescape"); print(repr({k: v}))'
    EXPECT_EQ(literal(value), R"({'\udce2\udc82': 'a\udcffb\udcc3'})");
}

TEST(Literal, AppendsAfterExistingContent) {
    std::string out = "Message(0x7, ";
    append_literal(out, byte_string());
    append_literal_bytes(out, "\n");
    append_literal_float(out, 1e16);
    EXPECT_EQ(out, R"(Message(0x7, b''b'\n'1e+16)");
}

TEST(IsPrintable, TableEdges) {
    struct Case {
        char32_t code_point;
        bool printable;
    };
    // python3 -c 'print(chr(C).isprintable())' for each code point C; U+110000 is no code point.
    const Case cases[] = {
        {0x0000, false}, {0x001f, false},  {0x0020, true},    {0x007e, true},
        {0x007f, false}, {0x00a0, false},  {0x00a1, true},    {0x00ad, false},
        {0x0378, false}, {0x2028, false},  {0xe000, false},   {0xfffd, true},
        {0x1f600, true}, {0xe0001, false}, {0x10ffff, false}, {0x110000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        EXPECT_EQ(is_printable(c.code_point), c.printable);
    }
}

}  // namespace
}  // namespace dustel::test
