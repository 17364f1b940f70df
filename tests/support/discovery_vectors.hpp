#pragma once

// Frames produced outside this project with /usr/bin/python3 (Debian 12, python3-cryptography 38)
// for the key "0123456789abcdef" and device id "abc123", by
//   /usr/bin/python3 tests/support/make_vectors_34_35.py
// which writes this file; its helpers named below are defined there:
//   dumps(), be32(), iv(), aes_ecb(), pad(), frame35(), frame55aa().
//   ANNOUNCE_3x_OBJ: the dicts whose compact JSON is ANNOUNCE_3x_JSON below;
//   IV_C / IV_D: iv("c") / iv("d") (IV_1..IV_B are used in vectors_34_35.hpp).
// Each constant below names the expression that produced it;
// bytes are lowercase hex, *_JSON / *_TEXT / DEVICE_ID are the text itself.

#include <string_view>

namespace dustel::test::discovery {

// ---- keys ----

// b"abc123"
inline constexpr std::string_view DEVICE_ID = "abc123";

// hashlib.md5(b"yGAdlopoPVldABfn").digest()
inline constexpr std::string_view UDP_KEY = "6c1ec8e2bb9bb59ab50b0daf649b410a";

// iv("c")
inline constexpr std::string_view IV_C = "c0c1c2c3c4c5c6c7c8c9cacb";

// iv("d")
inline constexpr std::string_view IV_D = "d0d1d2d3d4d5d6d7d8d9dadb";

// ---- announcement / probe plaintexts ----

// dumps(ANNOUNCE_31_OBJ)
inline constexpr std::string_view ANNOUNCE_31_JSON =
    "{\"ip\":\"127.0.0.1\",\"gwId\":\"abc123\",\"active\":2,\"ability\":0,\"mode\":0,"
    "\"encrypt\":false,\"productKey\":\"keyabc31\",\"version\":\"3.1\"}";

// dumps(ANNOUNCE_33_OBJ)
inline constexpr std::string_view ANNOUNCE_33_JSON =
    "{\"ip\":\"127.0.0.2\",\"gwId\":\"abc123\",\"active\":2,\"ability\":0,\"mode\":0,"
    "\"encrypt\":true,\"productKey\":\"keyabc33\",\"version\":\"3.3\"}";

// dumps(ANNOUNCE_34_OBJ)
inline constexpr std::string_view ANNOUNCE_34_JSON =
    "{\"ip\":\"127.0.0.3\",\"gwId\":\"abc123\",\"active\":2,\"ablilty\":0,\"mode\":0,"
    "\"encrypt\":true,\"productKey\":\"keyabc34\",\"version\":\"3.4\"}";

// dumps(ANNOUNCE_35_OBJ)
inline constexpr std::string_view ANNOUNCE_35_JSON =
    "{\"ip\":\"127.0.0.4\",\"gwId\":\"abc123\",\"active\":2,\"ability\":0,\"mode\":0,"
    "\"encrypt\":true,\"productKey\":\"keyabc35\",\"version\":\"3.5\",\"token\":true,"
    "\"wf_cfg\":true}";

// dumps({"from":"app","ip":"127.0.0.1"})
inline constexpr std::string_view PROBE_JSON = "{\"from\":\"app\",\"ip\":\"127.0.0.1\"}";

// ---- datagrams ----

// frame55aa(0, 0x00, ANNOUNCE_31_JSON)
inline constexpr std::string_view ANNOUNCE_31 =
    "000055aa000000000000000000000086000000007b226970223a223132372e302e302e31222c226777496422"
    "3a22616263313233222c22616374697665223a322c226162696c697479223a302c226d6f6465223a302c2265"
    "6e6372797074223a66616c73652c2270726f647563744b6579223a226b65796162633331222c227665727369"
    "6f6e223a22332e31227d987ee6ef0000aa55";

// frame55aa(0, 0x13, aes_ecb(UDP_KEY, pad(ANNOUNCE_33_JSON)))
inline constexpr std::string_view ANNOUNCE_33 =
    "000055aa00000000000000130000008c00000000bce8d7090195144532e8708bcc4eb05f419b656bdb0ef259"
    "a6dbba51295363621a7bcb75ef5bb8eb330ad344dd0b1068db19af802348b803421e40ba0a7b7c78fa4067fb"
    "5a7389afbeaf880a12d3bb6c0e496cf7f51094d8d28e4b19dff135b7b0db1f6ad8eb2eb5f7dcdc8d419318e4"
    "4b95ac1f0a68b021b552634baf99a3c5a9b92da20000aa55";

// frame55aa(0, 0x23, aes_ecb(UDP_KEY, pad(ANNOUNCE_34_JSON)))
inline constexpr std::string_view ANNOUNCE_34 =
    "000055aa00000000000000230000008c0000000091b0897525108e7b8a22e514283070a6419b656bdb0ef259"
    "a6dbba51295363621a7bcb75ef5bb8eb330ad344dd0b1068695c5bdf643ba07e9be2c8d73e9cf6c7fa4067fb"
    "5a7389afbeaf880a12d3bb6c0e496cf7f51094d8d28e4b19dff135b786b3b3aa9a28588f0cfa8d2962d5270c"
    "5b3cb92183acc743936878415ecd593e353cc8050000aa55";

// frame35(0, 0x13, UDP_KEY, ANNOUNCE_35_JSON, IV_C, rc=0)
inline constexpr std::string_view ANNOUNCE_35 =
    "0000669900000000000000000013000000b4c0c1c2c3c4c5c6c7c8c9cacb95ed415f37c7a11390b707194f81"
    "68eb645a42ada7e730d3e6809baf46c7b68969ba24cadba342b819dea5a1c2f83f965c071a7ba0b268124aa5"
    "da03a130e72ba940059e7b2e483bc49ee58dc6265c9b037ea50b53bcea90079572bcae304e285cad0cf883cf"
    "6cfda06662c77b5d769c052cb913c05648c400d1742a1cc1544a8394e2edb5af66645354478c5a582786efd7"
    "fadc110ab3b3d11f4a337ada7aa909b909e8c9d8501200009966";

// frame35(0, 0x25, UDP_KEY, PROBE_JSON, IV_D)
inline constexpr std::string_view PROBE =
    "00006699000000000000000000250000003bd0d1d2d3d4d5d6d7d8d9dadb0fb5e44a46237e50a6ca63710e97"
    "00512eae5ef66395d257049ee6c5410bfd7e9b285e9f956f86e910ffa66774d20400009966";

}  // namespace dustel::test::discovery
