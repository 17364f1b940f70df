#pragma once

// Frames produced outside this project with /usr/bin/python3 (Debian 12, python3-cryptography 38)
// for the key "0123456789abcdef" and device id "abc123", by
//   /usr/bin/python3 tests/support/make_vectors_31_33.py
// which writes this file and sim_vectors.hpp; its helpers named below are defined there:
//   dumps(), aes(), frame(), payload31().
// The expressions' inputs, defined there as:
//   REPORT = dumps({"devId": "abc123", "dps": {"15": "Running", "104": 87}})
// Each constant below names the expression that produced it;
// bytes are lowercase hex; KEY, DEVICE_ID, SET_PLAIN and PAYLOAD_3_1 are the text itself.

#include <string>
#include <string_view>

namespace dustel::test {

inline std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// b"0123456789abcdef"
inline constexpr std::string_view KEY = "0123456789abcdef";

// b"abc123"
inline constexpr std::string_view DEVICE_ID = "abc123";

// frame(0, 9, b"")
inline constexpr std::string_view PING_3_3 = "000055aa00000000000000090000000865930c220000aa55";

// frame(0, 9, b"", crc_header=False)
inline constexpr std::string_view PING_NO_DEVICE =
    "000055aa000000000000000900000008000000000000aa55";

// dumps({"devId": "abc123", "uid": "", "t": 1700000000, "dps": {"2": False}})
inline constexpr std::string_view SET_PLAIN =
    R"({"devId":"abc123","uid":"","t":1700000000,"dps":{"2":false}})";

// frame(42, 7, b"3.3" + b"\0" * 12 + aes(SET_PLAIN))
inline constexpr std::string_view SET_3_3 =
    "000055aa0000002a0000000700000057332e33000000000000000000000000741252167d441cf0db09421b4017485c"
    "2b678cfdcf6987b9861b2e1894ce017fa20620254505737c11f27510edfe7927e1917903a81e571af45edf6b1d0c7e"
    "62aea101740000aa55";

// frame(7, 8, b"3.3" + b"\x01" * 12 + aes(REPORT), retcode=0)
inline constexpr std::string_view REPORT_3_3 =
    "000055aa00000007000000080000005b00000000332e33010101010101010101010101741252167d441cf0db09421b"
    "4017485c1b3398fcaa6e99ead32e0a3fb5f684315f5b680629cd867179eef42eabf83ff264215f365b0dad6b2ac8fa"
    "b15b1d40bdcd3cb1bc0000aa55";

// frame(1234, 10, aes(dumps({"devId": "abc123", "dps": {"1": True, "5": "auto"}})), retcode=0)
inline constexpr std::string_view STATUS_3_3 =
    "000055aa000004d20000000a0000003c00000000741252167d441cf0db09421b4017485c2125e1846bd4f824d1b2e4"
    "68c239926651d791a99556c6d1a0e39914c70779652301e8a80000aa55";

// A data-point refresh (command 18), encrypted without the version prefix as the status query.
// frame(77, 18, aes(dumps({"dpId": [1, 2, 3, 5, 15, 101, 102, 103, 104, 106]})))
inline constexpr std::string_view UPDATE_DPS_3_3 =
    "000055aa0000004d0000001200000038fe36ac2c8ab13adf724a18cc62c0268f45935ce9b341fa317cf9a7769227f3"
    "d724ddba3e5801bc5a5956fe8819d02f2803cc41570000aa55";

// frame(42, 7, b"", retcode=0)
inline constexpr std::string_view ACK_3_3 =
    "000055aa0000002a000000070000000c00000000f1b25d420000aa55";

// The command refused.
// frame(42, 7, b"", retcode=1)
inline constexpr std::string_view REFUSED_3_3 =
    "000055aa0000002a000000070000000c0000000186b56dd40000aa55";

// REPORT_3_3 at sequence 43605, whose bytes are the suffix's.
// frame(43605, 8, b"3.3" + b"\x01" * 12 + aes(REPORT), retcode=0)
inline constexpr std::string_view REPORT_3_3_AT_43605 =
    "000055aa0000aa55000000080000005b00000000332e33010101010101010101010101741252167d441cf0db09421b"
    "4017485c1b3398fcaa6e99ead32e0a3fb5f684315f5b680629cd867179eef42eabf83ff264215f365b0dad6b2ac8fa"
    "b15b1d40bd76d203660000aa55";

// payload31(SET_PLAIN)
inline constexpr std::string_view PAYLOAD_3_1 =
    "3.1913a5d130cc9cdacdBJSFn1EHPDbCUIbQBdIXCtnjP3PaYe5hhsuGJTOAX+iBiAlRQVzfBHydRDt/nkn4ZF5A6geVxr"
    "0Xt9rHQx+Yg==";

// frame(42, 7, PAYLOAD_3_1, crc_header=False)
inline constexpr std::string_view SET_3_1 =
    "000055aa0000002a0000000700000073332e313931336135643133306363396364616364424a53466e314548504462"
    "43554962514264495843746e6a5033506159653568687375474a544f41582b694269416c5251567a66424879645244"
    "742f6e6b6e345a46354136676556787230587439724851782b59673d3d123fe05f0000aa55";

}  // namespace dustel::test
