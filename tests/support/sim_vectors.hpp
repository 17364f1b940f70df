#pragma once

// Frames produced outside this project with /usr/bin/python3 (Debian 12, python3-cryptography 38)
// for the key "0123456789abcdef" and device id "abc123", by
//   /usr/bin/python3 tests/support/make_vectors_31_33.py
// which writes this file and test_vectors.hpp; its helpers named below are defined there:
//   dumps(), aes(), frame(), payload31().
// The expressions' inputs, defined there as:
//   INITIAL_DPS = {"1": True, "2": False, "3": "forward", "5": "auto", "15": "Charging",
//                  "101": False, "102": "Standard", "103": False, "104": 100,
//                  "106": "no_error"}
//   SET_AUTO = dumps({"devId": "abc123", "uid": "", "t": 1700000000, "dps": {"5": "auto"}})
//   RUNNING = dumps({"devId": "abc123", "dps": {"2": True, "5": "auto", "15": "Running"}})
// Each constant below names the expression that produced it;
// bytes are lowercase hex; INITIAL and RUNNING are the text parsed.

#include <string_view>

#include "tuya/codec/json.hpp"

namespace dustel::test {

// frame(1234, 10, aes(dumps({"devId": "abc123", "dps": INITIAL_DPS})), retcode=0)
inline constexpr std::string_view STATUS_REPLY_3_3 =
    "000055aa000004d20000000a000000ac00000000741252167d441cf0db09421b4017485c2125e1846bd4f824d1b2e4"
    "68c2399266cddcbe33840f5c515dfb7e52afc5cf10e221d0edef118700e861832656df3297d9985af3fe4ae3bb8449"
    "1e13e453cd36096051fc945512ebebb12097dcf53033efe55695cfcf930a08c4c2a2b020f91f93d29e80bfe238547a"
    "595d84b5b67d396cf3e1a287b5151dc5d8d018817e58216acf48f0d50aa8c4ef49f03169f0cbbc26a777170000aa5"
    "5";

// frame(1234, 10, dumps({"devId": "abc123", "dps": INITIAL_DPS}), retcode=0)
inline constexpr std::string_view STATUS_REPLY_3_1 =
    "000055aa000004d20000000a000000a6000000007b226465764964223a22616263313233222c22647073223a7b2231"
    "223a747275652c2232223a66616c73652c2233223a22666f7277617264222c2235223a226175746f222c223135223a"
    "224368617267696e67222c22313031223a66616c73652c22313032223a225374616e64617264222c22313033223a66"
    "616c73652c22313034223a3130302c22313036223a226e6f5f6572726f72227d7dccaa3d060000aa55";

// frame(77, 9, b"", retcode=0)
inline constexpr std::string_view PONG_77 =
    "000055aa0000004d000000090000000c000000004af05ad60000aa55";

// frame(42, 7, b"", retcode=0)
inline constexpr std::string_view ACK_42 =
    "000055aa0000002a000000070000000c00000000f1b25d420000aa55";

// frame(0, 8, b"3.3" + b"\0" * 12 + aes(RUNNING), retcode=0)
inline constexpr std::string_view REPORT_RUNNING_3_3 =
    "000055aa00000000000000080000005b00000000332e33000000000000000000000000741252167d441cf0db09421b"
    "4017485c201fe3c9fa53a5e8f9da4366898e6f35b14c1caf4244bbaa328a7ee84c629dee254258cc00dbd363f2c210"
    "8c635dbc319cf88ab40000aa55";

// frame(0, 8, payload31(RUNNING), retcode=0)
inline constexpr std::string_view REPORT_RUNNING_3_1 =
    "000055aa00000000000000080000007700000000332e313133353935373162303039303435306464424a53466e3145"
    "4850446243554962514264495843416634386e365536586f2b6470445a6f6d4f627a577854427976516b5337716a4b"
    "4b6675684d597033754a554a597a414462303250797768434d593132384d513d3dc33d10250000aa55";

// frame(0, 8, RUNNING, retcode=0)
inline constexpr std::string_view REPORT_RUNNING_PLAIN =
    "000055aa000000000000000800000049000000007b226465764964223a22616263313233222c22647073223a7b2232"
    "223a747275652c2235223a226175746f222c223135223a2252756e6e696e67227d7d7b02327a0000aa55";

// frame(1234, 10, aes(dumps({"gwId": "abc123", "devId": "abc123"})))
inline constexpr std::string_view QUERY_3_3 =
    "000055aa000004d20000000a00000038031c2419241e9bd23c9cec6a1401b1f63b422c507a70214e6b6b268919d445"
    "4a0efea48a0091daa595a3a780fe13bd0eb5897eaa0000aa55";

// frame(1234, 10, dumps({"gwId": "abc123", "devId": "abc123"}), crc_header=False)
inline constexpr std::string_view QUERY_3_1 =
    "000055aa000004d20000000a0000002a7b2267774964223a22616263313233222c226465764964223a226162633132"
    "33227db739f0850000aa55";

// frame(42, 7, payload31(SET_AUTO), crc_header=False)
inline constexpr std::string_view SET_AUTO_3_1 =
    "000055aa0000002a0000000700000073332e313334386538616562303562383962346564424a53466e314548504462"
    "43554962514264495843746e6a5033506159653568687375474a544f41582b694269416c5251567a66424879645244"
    "742f6e6b6e4a7176716b492f41415871462b396e4b2f3655524f773d3d9426cc920000aa55";

// dumps({"devId": "abc123", "dps": INITIAL_DPS})
inline const tuya::Json INITIAL = tuya::Json::parse(
    R"({"devId":"abc123","dps":{"1":true,"2":false,"3":"forward","5":"auto","15":"Charging",)"
    R"("101":false,"102":"Standard","103":false,"104":100,"106":"no_error"}})");

// RUNNING
inline const tuya::Json RUNNING =
    tuya::Json::parse(R"({"devId":"abc123","dps":{"2":true,"5":"auto","15":"Running"}})");

// frame(42, 7, b"3.3" + b"\0" * 12 + aes(SET_AUTO))
inline constexpr std::string_view SET_AUTO_3_3 =
    "000055aa0000002a0000000700000057332e33000000000000000000000000741252167d441cf0db09421b4017485c"
    "2b678cfdcf6987b9861b2e1894ce017fa20620254505737c11f27510edfe792726abea908fc0017a85fbd9caffa511"
    "3bd7e7e8670000aa55";

// frame(77, 9, b"")
inline constexpr std::string_view PING_77 = "000055aa0000004d00000009000000084a4ee8720000aa55";

// A client's status query that neither decrypts nor is UTF-8.
// frame(1, 10, b"\xff" * 17)
inline constexpr std::string_view UNDECODABLE_QUERY =
    "000055aa000000010000000a00000019ffffffffffffffffffffffffffffffffff53923eae0000aa55";

// frame(1234, 10, b"\xff" * 17, retcode=0)
inline constexpr std::string_view UNDECODABLE_REPLY =
    "000055aa000004d20000000a0000001d00000000ffffffffffffffffffffffffffffffffff0961b8740000aa55";

}  // namespace dustel::test
