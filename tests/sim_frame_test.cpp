// Frames from the device's side: what the simulated vacuum writes and how it reads a client's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/device_frame.hpp"
#include "support/sim_vectors.hpp"
#include "support/test_vectors.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::sim {
namespace {

using namespace test;
using tuya::Json;
using tuya::Message;

// Ciphers of the test key, one for each layout.
const tuya::TuyaCipher V33(test::KEY, tuya::VERSION_3_3);
// The version picks the layout: at 3.1 a status reply travels in the clear and a report as Base64
// with a signature. It also decides which checksums the client frame test accepts.
const tuya::TuyaCipher V31(test::KEY, tuya::ProtocolVersion{3, 1});

TEST(SimDeviceFrame, MatchesFramesBuiltElsewhere) {
    struct Case {
        std::string name;
        const tuya::TuyaCipher& cipher;
        std::uint32_t sequence;
        std::uint32_t command;
        Json payload;
        bool plain;
        std::string_view expected;
    };
    // The command matters as much as the version: at 3.3 a report (8) carries a version prefix and
    // a status reply (10) does not. With plain set, the 3.3 status reply equals the 3.1 one, so
    // both rows expect STATUS_REPLY_3_1. An empty payload gives the same pong at either version.
    const std::vector<Case> cases = {
        {"3.3 status reply: ciphertext alone", V33, 1234, 10, INITIAL, false, STATUS_REPLY_3_3},
        {"3.3 report: version prefix", V33, 0, 8, RUNNING, false, REPORT_RUNNING_3_3},
        {"3.3 acknowledgement: return code only", V33, 42, 7, tuya::byte_string(), false, ACK_42},
        {"3.3 pong", V33, 77, 9, tuya::byte_string(), false, PONG_77},
        {"3.3 plain report", V33, 0, 8, RUNNING, true, REPORT_RUNNING_PLAIN},
        {"3.3 plain status reply", V33, 1234, 10, INITIAL, true, STATUS_REPLY_3_1},
        {"3.1 status reply in the clear", V31, 1234, 10, INITIAL, false, STATUS_REPLY_3_1},
        {"3.1 report: Base64 and signature", V31, 0, 8, RUNNING, false, REPORT_RUNNING_3_1},
        {"3.1 pong", V31, 77, 9, tuya::byte_string(), false, PONG_77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The command goes to both calls and has to agree: device_payload encodes by it, and
        // device_frame writes it into the header.
        const std::string frame = device_frame(
            c.sequence, c.command, device_payload(c.cipher, c.command, c.payload, c.plain));
        EXPECT_EQ(tuya::to_hex(frame), c.expected);
    }
}

TEST(SimDeviceFrame, ClientsDecodeThem) {
    // The frame codec reads a device's return code and checks the CRC over the whole frame.
    const Message report =
        Message::from_bytes(device_frame(5, 8, device_payload(V33, 8, RUNNING)), &V33);
    EXPECT_EQ(report.repr(),
              "Message(0x8, {'devId': 'abc123', 'dps': {'2': True, '5': 'auto', '15': 'Running'}}, "
              "5, None)");
    // An empty payload comes back as an empty byte string, not as JSON.
    const Message ack = Message::from_bytes(device_frame(42, 7, ""), &V33);
    EXPECT_EQ(ack.repr(), "Message(0x7, b'', 42, None)");
}

TEST(SimClientFrame, ReadsWhatClientsSend) {
    struct Case {
        std::string name;
        const tuya::TuyaCipher& cipher;
        std::string_view hex;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"3.3 ping", V33, test::PING_3_3, "Message(0x9, b'', 0, None)"},
        {"3.3 status query", V33, QUERY_3_3,
         "Message(0xa, {'gwId': 'abc123', 'devId': 'abc123'}, 1234, None)"},
        {"3.3 set", V33, test::SET_3_3,
         "Message(0x7, {'devId': 'abc123', 'uid': '', 't': 1700000000, 'dps': {'2': False}}, 42, "
         "None)"},
        {"3.1 status query in the clear, CRC over the payload", V31, QUERY_3_1,
         "Message(0xa, {'gwId': 'abc123', 'devId': 'abc123'}, 1234, None)"},
        {"3.1 set, CRC over the payload", V31, SET_AUTO_3_1,
         "Message(0x7, {'devId': 'abc123', 'uid': '', 't': 1700000000, 'dps': {'5': 'auto'}}, 42, "
         "None)"},
        {"3.1 ping, CRC over the payload", V31, test::PING_NO_DEVICE, "Message(0x9, b'', 0, None)"},
        {"3.1 ping, CRC over the header too", V31, test::PING_3_3, "Message(0x9, b'', 0, None)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument admits a CRC over the payload alone: true for V31, since 3.1 is below
        // 3.3, and false for V33. The two 3.1 pings show that it adds a second accepted form and
        // keeps the first.
        const Message message =
            read_client_frame(unhex(c.hex), c.cipher, c.cipher.version() < tuya::VERSION_3_3);
        EXPECT_EQ(message.repr(), c.expected);
    }
}

TEST(SimClientFrame, RejectsMalformedFrames) {
    const std::string ping = unhex(test::PING_3_3);
    // Overwrites bytes in a copy of the 24-byte ping without changing its size. Offsets: prefix
    // 0-3, sequence 4-7, command 8-11, length 12-15, CRC 16-19, suffix 20-23. A literal is read up
    // to its first zero byte, so "\x00" would replace nothing.
    auto with = [&](std::size_t offset, std::string_view bytes) {
        std::string frame = ping;
        frame.replace(offset, bytes.size(), bytes);
        return frame;
    };
    // frame(1, 10, b"{nope}")
    const std::string not_json =
        unhex("000055aa000000010000000a0000000e7b6e6f70657dda1b0e850000aa55");
    struct Case {
        std::string name;
        std::string frame;
        bool accept_payload_crc;
        std::string error;
    };
    // The length field counts the bytes after itself, CRC and suffix included: 8 for an empty
    // ping, so 7 and 9 both miss. Where a payload CRC is accepted, the stored value must still
    // match one of the two forms.
    const std::vector<Case> cases = {
        {"too short", ping.substr(8), false, "too short for a frame: 16 bytes"},
        {"no prefix", with(2, "\x66"), false, "magic prefix missing"},
        {"no suffix", with(22, "\x66"), false, "magic suffix missing"},
        {"length too small", with(15, "\x07"), false,
         "length field 7 does not fit a frame of 24 bytes"},
        {"length too large", with(15, "\x09"), false,
         "length field 9 does not fit a frame of 24 bytes"},
        {"CRC over the payload alone at 3.3", unhex(test::PING_NO_DEVICE), false,
         "CRC check failed"},
        {"flipped CRC", with(16, "\x64"), true, "CRC check failed"},
        {"flipped header bit", with(7, "\x01"), true, "CRC check failed"},
        {"undecodable payload", unhex(UNDECODABLE_QUERY), false, "undecodable payload: "},
        {"not JSON", not_json, false, "undecodable payload: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_client_frame(c.frame, V33, c.accept_payload_crc);
            // Reached only if the frame was accepted; the failure is recorded and the loop goes on
            // to the next case.
            ADD_FAILURE() << "no error";
        } catch (const tuya::InvalidMessage& e) {
            // Compares just the length of the expected text, so "undecodable payload: " matches
            // whatever detail follows.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
        }
    }
}

}  // namespace
}  // namespace dustel::sim
