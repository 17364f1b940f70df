#pragma once
// JSON texts and what Python makes of them, shared by the tests of the JSON writer and of the
// literal form (Python 3.11.7), for each JSON text T:
//   compact: python3 -c 'import json; print(json.dumps(json.loads(T), separators=(",", ":"),
//            ensure_ascii=True))'
//   literal: python3 -c 'import json; print(repr(json.loads(T)))'
// Python writes floats with repr(), as the literal form does, and its dict keeps the order of
// the text, as the ordered JSON type does.
#include <string_view>

namespace dustel::test {

struct JsonSample {
    const char* name;
    std::string_view json;
    std::string_view compact;
    std::string_view literal;
};

inline constexpr JsonSample JSON_SAMPLES[] = {
    {"set_payload", R"({"devId":"abc","uid":"abc","t":"1700000000","dps":{"2":false}})",
     R"({"devId":"abc","uid":"abc","t":"1700000000","dps":{"2":false}})",
     R"({'devId': 'abc', 'uid': 'abc', 't': '1700000000', 'dps': {'2': False}})"},
    {"status_report", R"({"devId":"abc","dps":{"15":"Running","101":true}})",
     R"({"devId":"abc","dps":{"15":"Running","101":true}})",
     R"({'devId': 'abc', 'dps': {'15': 'Running', '101': True}})"},
    {"insertion_order_nested", R"({"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]})",
     R"({"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]})",
     R"({'z': 1, 'a': {'y': [1, 2.5, 'x', None, True], 'b': {}}, 'm': []})"},
    {"integers", R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
     R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
     R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])"},
    {"floats", R"([1.0,0.5,1e16,1E-5,-0.0,100,0.1,1e15,5e-324,1.7976931348623157e308])",
     R"([1.0,0.5,1e+16,1e-05,-0.0,100,0.1,1000000000000000.0,5e-324,1.7976931348623157e+308])",
     R"([1.0, 0.5, 1e+16, 1e-05, -0.0, 100, 0.1, 1000000000000000.0, 5e-324, 1.7976931348623157e+308])"},
    {"quotes_in_keys_and_values", R"({"it's":"say \"hi\"","tab\there":"it's"})",
     R"({"it's":"say \"hi\"","tab\there":"it's"})", R"({"it's": 'say "hi"', 'tab\there': "it's"})"},
    {"non_ascii", R"({"clé":"\u00e9\u4e2d\ud83d\ude00","zw":"\u200b\u2028\ue000"})",
     R"({"cl\u00e9":"\u00e9\u4e2d\ud83d\ude00","zw":"\u200b\u2028\ue000"})",
     R"({'clé': 'é中😀', 'zw': '\u200b\u2028\ue000'})"},
    {"string_escapes", R"("\"\\/\b\f\n\r\t\u0000\u001f\u007f")",
     R"("\"\\/\b\f\n\r\t\u0000\u001f\u007f")", R"('"\\/\x08\x0c\n\r\t\x00\x1f\x7f')"},
    {"long_plain_runs",
     R"("abcdefgh\"ijklmnopqrstuvw\\xyz0123456789abcdef\u007fABCDEFGHIJ\u00e9KLMNOPQRSTUV\u0001WXYZabcdefghijklm/nopqrstuvwxyz01234567")",
     R"("abcdefgh\"ijklmnopqrstuvw\\xyz0123456789abcdef\u007fABCDEFGHIJ\u00e9KLMNOPQRSTUV\u0001WXYZabcdefghijklm/nopqrstuvwxyz01234567")",
     R"('abcdefgh"ijklmnopqrstuvw\\xyz0123456789abcdef\x7fABCDEFGHIJéKLMNOPQRSTUV\x01WXYZabcdefghijklm/nopqrstuvwxyz01234567')"},
    {"empty_object", R"({})", R"({})", R"({})"},
    {"empty_array", R"([])", R"([])", R"([])"},
    {"nested_empties", R"([[],[[]],{"a":[{}]}])", R"([[],[[]],{"a":[{}]}])",
     R"([[], [[]], {'a': [{}]}])"},
    {"true", R"(true)", R"(true)", R"(True)"},
    {"false", R"(false)", R"(false)", R"(False)"},
    {"null", R"(null)", R"(null)", R"(None)"},
    {"text", R"("x")", R"("x")", R"('x')"},
    {"integer", R"(42)", R"(42)", R"(42)"},
    {"float", R"(2.5)", R"(2.5)", R"(2.5)"},
};

}  // namespace dustel::test
