#pragma once

// Frames produced outside this project with /usr/bin/python3 (Debian 12, python3-cryptography 38)
// for the key "0123456789abcdef" and device id "abc123", by
//   /usr/bin/python3 tests/support/make_vectors_34_35.py
// which writes this file; its helpers named below are defined there:
//   dumps(), be32(), iv(), aes_ecb(), pad(), pad_block(), hmac256(), frame34(), frame35(),
//   session_key_35().
// Each constant below names the expression that produced it;
// bytes are lowercase hex, *_JSON / *_TEXT / DEVICE_ID are the text itself.

#include <string_view>

namespace dustel::test::sealed {

// ---- keys and nonces ----

// b"0123456789abcdef"
inline constexpr std::string_view KEY_TEXT = "0123456789abcdef";

// b"0123456789abcdef"
inline constexpr std::string_view KEY = "30313233343536373839616263646566";

// bytes.fromhex("000102030405060708090a0b0c0d0e0f")
inline constexpr std::string_view CLIENT_NONCE = "000102030405060708090a0b0c0d0e0f";

// bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f")
inline constexpr std::string_view DEVICE_NONCE = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// hmac256(KEY, CLIENT_NONCE)
inline constexpr std::string_view CLIENT_NONCE_HMAC =
    "b0785c289e34be92fa9f340daa07c0e0839c9bb8b2fdb1d4c119d9462e8aed4c";

// hmac256(KEY, DEVICE_NONCE)
inline constexpr std::string_view DEVICE_NONCE_HMAC =
    "cdc81f2a79495d9effbfaf4e0e1ea180119e2991b1d572709a14d0837ae58bb0";

// bytes(a ^ b for a, b in zip(CLIENT_NONCE, DEVICE_NONCE))
inline constexpr std::string_view NONCE_XOR = "f0e0d0c0b0a090807060504030201000";

// aes_ecb(KEY, NONCE_XOR)
inline constexpr std::string_view SESSION_KEY_34 = "bd4af75c3d0c64605cd08200205b7c7c";

// session_key_35(KEY, CLIENT_NONCE, NONCE_XOR)
inline constexpr std::string_view SESSION_KEY_35 = "0ddf14ddaed4abb69846575af0bba02d";

// ---- fixed GCM IVs, one per 3.5 frame ----

// iv("1")
inline constexpr std::string_view IV_1 = "101112131415161718191a1b";

// iv("2")
inline constexpr std::string_view IV_2 = "202122232425262728292a2b";

// iv("3")
inline constexpr std::string_view IV_3 = "303132333435363738393a3b";

// iv("4")
inline constexpr std::string_view IV_4 = "404142434445464748494a4b";

// iv("5")
inline constexpr std::string_view IV_5 = "505152535455565758595a5b";

// iv("6")
inline constexpr std::string_view IV_6 = "606162636465666768696a6b";

// iv("7")
inline constexpr std::string_view IV_7 = "707172737475767778797a7b";

// iv("8")
inline constexpr std::string_view IV_8 = "808182838485868788898a8b";

// iv("9")
inline constexpr std::string_view IV_9 = "909192939495969798999a9b";

// iv("a")
inline constexpr std::string_view IV_A = "a0a1a2a3a4a5a6a7a8a9aaab";

// iv("b")
inline constexpr std::string_view IV_B = "b0b1b2b3b4b5b6b7b8b9babb";

// iv("e")
inline constexpr std::string_view IV_E = "e0e1e2e3e4e5e6e7e8e9eaeb";

// iv("f")
inline constexpr std::string_view IV_F = "f0f1f2f3f4f5f6f7f8f9fafb";

// ---- session-key negotiation, under the local key ----

// frame34(1, 3, KEY, CLIENT_NONCE)
inline constexpr std::string_view NEGOTIATE_START_34 =
    "000055aa000000010000000300000044a07999f0e2bfbe16f99593e984a449b7377222e061a924c591cd9c27"
    "ea163ed484a896dcb29647fa6e5c5024c9533704640e90001c9f4d52f8b4480cc12648340000aa55";

// frame34(1, 4, KEY, DEVICE_NONCE + CLIENT_NONCE_HMAC, rc=0)
inline constexpr std::string_view NEGOTIATE_RESPONSE_34 =
    "000055aa00000001000000040000006800000000087fbe40ed9d6a3c3a046dcde6bdb71c133d7ef10fca101a"
    "5416af7bf5abf5cc204370fd8642db07ea0c5c880c5bce11377222e061a924c591cd9c27ea163ed48f665ae2"
    "52ec96da7fdc0e63ef2fbf433bc463bc281b96aab4f29084fdba8f480000aa55";

// frame34(2, 5, KEY, DEVICE_NONCE_HMAC)
inline constexpr std::string_view NEGOTIATE_FINISH_34 =
    "000055aa0000000200000005000000544d3bb01ef8268481f2b759e3cf259aa7f51ec08ff69ce228a547c1c7"
    "29aa7961377222e061a924c591cd9c27ea163ed48db48d26d3dcbde15558dff0a804805c6b03b3e63f377dd5"
    "bd8a4cfbcaf573930000aa55";

// frame35(1, 3, KEY, CLIENT_NONCE, IV_1)
inline constexpr std::string_view NEGOTIATE_START_35 =
    "00006699000000000001000000030000002c101112131415161718191a1b91c86d3b00a280966222129779e4"
    "bfa5c859c65df174a8c6e36d5b2db91e45b500009966";

// frame35(1, 4, KEY, DEVICE_NONCE + CLIENT_NONCE_HMAC, IV_2, rc=0)
inline constexpr std::string_view NEGOTIATE_RESPONSE_35 =
    "000066990000000000010000000400000050202122232425262728292a2be41feb1901139e4f4d0d86c009e0"
    "bf5965b3851314a08c17895d6dfdae6fb64116c79ab8190c71c69db64eac25299ad4459e3e63ef39ec37b54b"
    "a833f76c0aabc0dd93b500009966";

// frame35(2, 5, KEY, DEVICE_NONCE_HMAC, IV_3)
inline constexpr std::string_view NEGOTIATE_FINISH_35 =
    "00006699000000000002000000050000003c303132333435363738393a3bf4f87311a790305b8310e1b0613f"
    "48ecc3b6b9045210fed148ea6872c71124d1be5510b80208135513f02f6810c0a98200009966";

// ---- plaintexts ----

// dumps({"protocol":5,"t":1700000000,"data":{"dps":{"2":False}}})
inline constexpr std::string_view SET_JSON =
    "{\"protocol\":5,\"t\":1700000000,\"data\":{\"dps\":{\"2\":false}}}";

// b"3.4" + b"\0" * 12 + SET_JSON
inline constexpr std::string_view SET_PLAIN_34 =
    "332e340000000000000000000000007b2270726f746f636f6c223a352c2274223a313730303030303030302c"
    "2264617461223a7b22647073223a7b2232223a66616c73657d7d7d";

// b"3.5" + b"\0" * 12 + SET_JSON
inline constexpr std::string_view SET_PLAIN_35 =
    "332e350000000000000000000000007b2270726f746f636f6c223a352c2274223a313730303030303030302c"
    "2264617461223a7b22647073223a7b2232223a66616c73657d7d7d";

// b"{}"
inline constexpr std::string_view QUERY_JSON = "{}";

// bytes.fromhex("0000c3a5000000010000000c")
inline constexpr std::string_view REPORT_HEADER_TAIL = "0000c3a5000000010000000c";

// dumps({"protocol":4,"t":1700000000,"data":{"dps":{"15":"Running","104":87}}})
inline constexpr std::string_view REPORT_JSON =
    "{\"protocol\":4,\"t\":1700000000,\"data\":{\"dps\":{\"15\":\"Running\",\"104\":87}}}";

// b"3.4" + REPORT_HEADER_TAIL + REPORT_JSON
inline constexpr std::string_view REPORT_PLAIN_34 =
    "332e340000c3a5000000010000000c7b2270726f746f636f6c223a342c2274223a313730303030303030302c"
    "2264617461223a7b22647073223a7b223135223a2252756e6e696e67222c22313034223a38377d7d7d";

// b"3.5" + REPORT_HEADER_TAIL + REPORT_JSON
inline constexpr std::string_view REPORT_PLAIN_35 =
    "332e350000c3a5000000010000000c7b2270726f746f636f6c223a342c2274223a313730303030303030302c"
    "2264617461223a7b22647073223a7b223135223a2252756e6e696e67222c22313034223a38377d7d7d";

// dumps({"dps":{"1":True,"5":"auto"}})
inline constexpr std::string_view STATUS_JSON = "{\"dps\":{\"1\":true,\"5\":\"auto\"}}";

// dumps({"protocol":4,"t":1700000000,"data":{"dps":{"1":True,"5":"auto"}}})
inline constexpr std::string_view STATUS_WRAPPED_JSON =
    "{\"protocol\":4,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true,\"5\":\"auto\"}}}";

// ---- 3.4 frames under SESSION_KEY_34 ----

// frame34(42, 13, SESSION_KEY_34, SET_PLAIN_34)
inline constexpr std::string_view SET_34 =
    "000055aa0000002a0000000d00000074e2a9025ee848db7f6be25ee183999958e0f5c764bb11e52d882fc554"
    "ff06941e298791aba28305339e9b70c5ead96650344568deb1ac0fac1045ac35e35bad705a5eddcadce6fe54"
    "66c6c075a214bc6d60feeadb1d5e20ff00a09bf06afae511c93ed93183c790acf7d8a6b374ec7fb10000aa55";

// frame34(43, 16, SESSION_KEY_34, QUERY_JSON)
inline constexpr std::string_view QUERY_34 =
    "000055aa0000002b0000001000000034328d72188786204f447424a20ea44415f4f86b9d34af972efe1d47e7"
    "8af5a0dc8cae611f0402b48ae33834f5f49081340000aa55";

// frame34(0, 9, SESSION_KEY_34, b"")
inline constexpr std::string_view PING_34 =
    "000055aa000000000000000900000024361df23e73905aef263a8fd10c7e27420c7f285e78d3487839142f57"
    "f3c583770000aa55";

// frame34(7, 8, SESSION_KEY_34, REPORT_PLAIN_34, rc=0)
inline constexpr std::string_view REPORT_34 =
    "000055aa0000000700000008000000880000000033c89a7cddcac3a195181316bc37410b66cd1cd90516ae0f"
    "2f754377c1003312298791aba28305339e9b70c5ead96650df443fc3adfbf3db79be4cb1ba1d5e0d1c858fa0"
    "3e582a88c7659f1d834168d9bc85c715774375208bf9fcdd94e55ba1ef11fecd9ac0f846bfeb500f5384cbab"
    "04fcb8bc802de7fd31e39f552d1475750000aa55";

// frame34(43, 16, SESSION_KEY_34, STATUS_JSON, rc=0)
inline constexpr std::string_view STATUS_34 =
    "000055aa0000002b00000010000000480000000024270d8e16b1914de63a311f511ad840fcab7cc2f8e3849a"
    "6d418e4ff63a35a2b6e8da5b76e45e6385f3deb21daf0ad0901aac904e17437e1d2d33591c7ad8630000aa55";

// frame34(44, 16, SESSION_KEY_34, STATUS_WRAPPED_JSON, rc=0)
inline constexpr std::string_view STATUS_WRAPPED_34 =
    "000055aa0000002c000000100000007800000000739162b0b10246b81770696af50d930f5864dc964a0370ec"
    "d28e84ef3417fbb427b56d6b548fa7d74d4f5d23515968ded5741319f5e066b0a57442802cf0ac4ac560a82b"
    "e497a89053f409ce68cf629640315b244df86820e26d6e268ccdac887eab30c51335f068813dbe5538aa64c8"
    "0000aa55";

// frame34(42, 13, SESSION_KEY_34, b"", rc=0)
inline constexpr std::string_view ACK_34 =
    "000055aa0000002a0000000d0000002800000000abbb0720f3f3e387877a58b5c841a9a496b04f50cf04e483"
    "8aa7764264402e1e0000aa55";

// frame34(0, 9, SESSION_KEY_34, b"", rc=0)
inline constexpr std::string_view PONG_34 =
    "000055aa00000000000000090000002800000000e026f38c3272dc881e3facd9d722401b596a700e372da2cd"
    "3614ec3f8467c9610000aa55";

// frame34(0, 9, SESSION_KEY_34, b"", padded=pad_block)
inline constexpr std::string_view PING_34_PADDED =
    "000055aa000000000000000900000034e3a6132c52c6d8b118a15e852cbbb0645e41161ec82dd82bed717843"
    "f864142e18df19b1c336ac08124c6c0213668bdd0000aa55";

// frame34(42, 13, SESSION_KEY_34, b"", rc=0, padded=pad_block)
inline constexpr std::string_view ACK_34_PADDED =
    "000055aa0000002a0000000d0000003800000000e3a6132c52c6d8b118a15e852cbbb064a31e73355e5fc669"
    "f9b423abf5f4da1b1cc765cc8103ca48fbfeb1f221f19e430000aa55";

// frame34(42, 13, SESSION_KEY_34, b"", rc=1, padded=pad_block)
inline constexpr std::string_view REFUSED_34 =
    "000055aa0000002a0000000d0000003800000001e3a6132c52c6d8b118a15e852cbbb06440764d925edb0869"
    "9f3dd4e844eab83e90ebeefd1e7fb9a53306e4c4a1284a2e0000aa55";

// frame34(43605, 8, SESSION_KEY_34, REPORT_PLAIN_34, rc=0)
inline constexpr std::string_view REPORT_34_AT_43605 =
    "000055aa0000aa5500000008000000880000000033c89a7cddcac3a195181316bc37410b66cd1cd90516ae0f"
    "2f754377c1003312298791aba28305339e9b70c5ead96650df443fc3adfbf3db79be4cb1ba1d5e0d1c858fa0"
    "3e582a88c7659f1d834168d9bc85c715774375208bf9fcdd94e55ba1ad3dd56078d71f152838ed543739ec23"
    "712c4f04011d408ebf4f0f78c91539360000aa55";

// ---- 3.5 frames under SESSION_KEY_35 ----

// frame35(42, 13, SESSION_KEY_35, SET_PLAIN_35, IV_4)
inline constexpr std::string_view SET_35 =
    "0000669900000000002a0000000d00000063404142434445464748494a4bfc0af8234e4d0169629d164e70b9"
    "02f9e66e2fd58d86c147ff53ec5db649d49a5357234840ad9b063499b9c3c1193b4480749cbcea71a313fa8c"
    "79b365b8407f953209f3ac72f5335ad9bea958e556d0dc0340bf97db4b00009966";

// frame35(43, 16, SESSION_KEY_35, QUERY_JSON, IV_5)
inline constexpr std::string_view QUERY_35 =
    "0000669900000000002b000000100000001e505152535455565758595a5bf364de4a606429e7fa1e77032acc"
    "acfd374f00009966";

// frame35(0, 9, SESSION_KEY_35, b"", IV_6)
inline constexpr std::string_view PING_35 =
    "00006699000000000000000000090000001c606162636465666768696a6b58693fe97c5c9640db99d79e4f58"
    "f55f00009966";

// frame35(7, 8, SESSION_KEY_35, REPORT_PLAIN_35, IV_7, rc=0)
inline constexpr std::string_view REPORT_35 =
    "000066990000000000070000000800000075707172737475767778797a7b9778687c11d5dbe34736da369376"
    "dadd4d86228ff81a261a74c7f59cd8c795ee5aa700aec3d246f7ca23eeb4255c8e62851813b60969b411f01f"
    "7c94e156011b7bbf259ce10266a4a459dee7cba15920606696fbc37793906b60594a2378b252f77b80fcf2a7"
    "1378ca00009966";

// frame35(43, 16, SESSION_KEY_35, STATUS_JSON, IV_8, rc=0)
inline constexpr std::string_view STATUS_35 =
    "0000669900000000002b000000100000003d808182838485868788898a8b5bb65e3b31d05a25d9dc7cc18cc3"
    "95866c0d098bd1480b7011d3193e5f56a33e5e5f3c083c10db8b78887a65a82ecda99600009966";

// frame35(44, 16, SESSION_KEY_35, STATUS_WRAPPED_JSON, IV_9, rc=0)
inline constexpr std::string_view STATUS_WRAPPED_35 =
    "0000669900000000002c0000001000000062909192939495969798999a9b39e3137cdd58c278c404d482e111"
    "30df2367a17ef40c40802cb6fb16ac000c5b6e04ba31fa6d36ae66b8024f1321d398911832441e708e2eb7ce"
    "286ca36c521e5b8257368e6b26a4d01e74b54e3df2074a8cff89956100009966";

// frame35(42, 13, SESSION_KEY_35, b"", IV_A, rc=0)
inline constexpr std::string_view ACK_35 =
    "0000669900000000002a0000000d00000020a0a1a2a3a4a5a6a7a8a9aaab1b2e4fabefdb01e156de9611694d"
    "eb910878135600009966";

// frame35(0, 9, SESSION_KEY_35, b"", IV_B, rc=0)
inline constexpr std::string_view PONG_35 =
    "000066990000000000000000000900000020b0b1b2b3b4b5b6b7b8b9babba250de630b448b6b77351f901dbb"
    "4efe784b5e7d00009966";

// frame35(42, 13, SESSION_KEY_35, b"", IV_E, rc=1)
inline constexpr std::string_view REFUSED_35 =
    "0000669900000000002a0000000d00000020e0e1e2e3e4e5e6e7e8e9eaebdbd7c07ab762b49517d6e9a0ad7f"
    "2f18a3af02aa00009966";

// frame35(39270, 8, SESSION_KEY_35, REPORT_PLAIN_35, IV_F, rc=0)
inline constexpr std::string_view REPORT_35_AT_39270 =
    "000066990000000099660000000800000075f0f1f2f3f4f5f6f7f8f9fafbe30d496af31dc5ceeedd6a2132c6"
    "767ce9dcc19d6062ac2028ff4cedbcba521b75bf538df6205dbf38c520aec74790ad113cb54bacbd34b0c520"
    "7ee3ce7fe6699ba5657d0646a0144bffc9ff0e278dc978ecf5b2f48d719520e9b269352683cb3ed5498a1fa5"
    "27e0cb00009966";

}  // namespace dustel::test::sealed
