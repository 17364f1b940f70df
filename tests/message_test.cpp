/*
 * Checks how Tuya messages become frames and how frames become messages again, byte for byte
 * against expected hex. Building starts from a command, payload, sequence number and optional
 * device, whose protocol version decides the encryption and what the CRC covers. Parsing takes
 * bytes and a cipher, and raises InvalidMessage for a malformed frame but MessageDecodeFailed for
 * a well-formed one whose payload cannot be read. Each test makes its own device, so they can run
 * in any order.
 */
#include "tuya/codec/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/device_frame.hpp"
#include "support/codec_device.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/payloads.hpp"
#include "tuya/codec/words.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using test::CodecDevice;
using test::unhex;

TEST(MessageBuild, PingFrames) {
    const CodecDevice device;
    const Message ping(Message::PING_COMMAND, nullptr, 0, &device);
    EXPECT_EQ(ping.hex(), test::PING_3_3);
    // A frame without payload is 24 bytes: 16 of header (prefix, sequence, command and length,
    // four bytes each) and 8 of trailer (CRC and suffix).
    EXPECT_EQ(ping.bytes().size(), 24u);
    // Without a device only the (empty) payload is covered: CRC 0.
    EXPECT_EQ(Message(Message::PING_COMMAND, nullptr, 0).hex(), test::PING_NO_DEVICE);
}

TEST(MessageBuild, SetFrame33) {
    const CodecDevice device;
    const Json payload = {
        {"devId", "abc123"}, {"uid", ""}, {"t", 1700000000}, {"dps", {{"2", false}}}};
    EXPECT_EQ(Message(Message::SET_COMMAND, payload, 42, &device).hex(), test::SET_3_3);
}

TEST(MessageBuild, UpdateDpsFrame33) {
    const CodecDevice device;
    const std::vector<int> ids = {1, 2, 3, 5, 15, 101, 102, 103, 104, 106};
    EXPECT_EQ(Message(Message::UPDATE_DPS_COMMAND, update_dps_payload(ids), 77, &device).hex(),
              test::UPDATE_DPS_3_3);
}

TEST(MessageBuild, SetFrameBelow33CoversPayloadOnly) {
    const CodecDevice device(ProtocolVersion{3, 1});
    const Json payload = {
        {"devId", "abc123"}, {"uid", ""}, {"t", 1700000000}, {"dps", {{"2", false}}}};
    // Same payload and sequence number as in SetFrame33, so only the device's version can make the
    // two frames differ.
    EXPECT_EQ(Message(Message::SET_COMMAND, payload, 42, &device).hex(), test::SET_3_1);
}

TEST(MessageBuild, UnencryptedPayloadKinds) {
    const auto payload_of = [](const Message& m) {
        const std::string frame = m.bytes();
        // Cuts away the 16 header bytes and the 8 trailer bytes. A 26-byte frame leaves 26 - 24 =
        // 2 bytes, as for the byte string 01 02 below. These messages have no device, so nothing
        // is encrypted and the payload can be compared as plain text.
        return frame.substr(16, frame.size() - 24);
    };
    EXPECT_EQ(payload_of(Message(10, Json{{"gwId", "a"}, {"devId", "a"}}, 5)),
              R"({"gwId":"a","devId":"a"})");
    EXPECT_EQ(payload_of(Message(10, "t\xc3\xa9xt", 5)), "t\xc3\xa9xt");  // text as UTF-8
    EXPECT_EQ(payload_of(Message(10, byte_string("\x01\x02"), 5)), "\x01\x02");
    EXPECT_TRUE(Message(10).payload.is_binary());
    EXPECT_TRUE(Message(10, Json::object()).payload.is_object());  // only absence means bytes
}

TEST(MessageBuild, SequenceFromTheMonotonicClock) {
    const Message first(7);
    const Message second(7);
    // The difference is unsigned: had the second number been lower than the first, it would wrap
    // to a huge value and fail the check as well.
    EXPECT_LE(second.sequence - first.sequence, 1u);  // same or the next millisecond
    // A sequence number of 0 given by the caller is kept; it does not count as absent and so does
    // not bring in the clock.
    EXPECT_EQ(Message(7, nullptr, 0).sequence, 0u);
}

TEST(MessageParse, DeviceFrames) {
    const CodecDevice device;
    const auto& cipher = device.cipher();

    const Message report = Message::from_bytes(unhex(test::REPORT_3_3), &cipher);
    EXPECT_EQ(report.command, 8u);
    EXPECT_EQ(report.sequence, 7u);
    EXPECT_EQ(report.payload.dump(), R"({"devId":"abc123","dps":{"15":"Running","104":87}})");
    EXPECT_FALSE(report.encrypt);
    EXPECT_EQ(report.device, nullptr);

    const Message status = Message::from_bytes(unhex(test::STATUS_3_3), &cipher);
    EXPECT_EQ(status.command, 10u);
    EXPECT_EQ(status.sequence, 1234u);
    EXPECT_EQ(status.payload.dump(), R"({"devId":"abc123","dps":{"1":true,"5":"auto"}})");

    // The empty acknowledgement parses to empty bytes, not to null, and a parsed message has no
    // device, which the text form shows as None.
    const Message ack = Message::from_bytes(unhex(test::ACK_3_3), &cipher);
    EXPECT_EQ(ack.repr(), "Message(0x7, b'', 42, None)");

    // The system's own frames parse too (no return code: the payload starts at offset 16).
    const Message set = Message::from_bytes(unhex(test::SET_3_3), &cipher);
    EXPECT_EQ(set.payload["dps"].dump(), R"({"2":false})");
    EXPECT_EQ(Message::from_bytes(unhex(test::PING_3_3), &cipher).payload, byte_string());

    const TuyaCipher old_cipher(test::KEY, ProtocolVersion{3, 1});
    // A 3.1 frame covers only its payload, so its CRC does not check out against the whole.
    EXPECT_THROW(Message::from_bytes(unhex(test::SET_3_1), &old_cipher), InvalidMessage);
    // The simulator's helper builds a frame whose CRC does cover header and payload, so the 3.1
    // payload itself gets as far as being decrypted. The nullopt leaves out the return code, as in
    // a frame sent to the device.
    const Message old_set =
        Message::from_bytes(sim::device_frame(42, 7, test::PAYLOAD_3_1, std::nullopt), &old_cipher);
    EXPECT_EQ(old_set.payload["t"], 1700000000);
}

TEST(MessageParse, PayloadEdgeCases) {
    const CodecDevice device;
    const auto* cipher = &device.cipher();
    // Plain JSON of a length that is no multiple of 16 is used as received.
    const std::string plain = R"({"devId":"x","dps":{"15":"Running"}})";
    // Guards the sample itself: it has 36 characters, and 36 % 16 is 4. Encrypted data comes in
    // whole blocks of 16, so a sample edited to a multiple of 16 would no longer test the plain
    // path.
    ASSERT_NE(plain.size() % 16, 0u);
    EXPECT_EQ(Message::from_bytes(sim::device_frame(1, 8, plain), cipher).payload["dps"]["15"],
              "Running");
    // Return code 0 and length 12: an empty payload.
    EXPECT_EQ(Message::from_bytes(sim::device_frame(1, 7, ""), cipher).payload, byte_string());
    // A JSON null is an empty byte string, other JSON values stay as they are.
    EXPECT_EQ(Message::from_bytes(sim::device_frame(1, 10, "null"), cipher).payload, byte_string());
    EXPECT_EQ(Message::from_bytes(sim::device_frame(1, 10, "[1, 2.5]"), cipher).payload,
              Json::parse("[1, 2.5]"));
    // Bytes after the suffix are ignored.
    EXPECT_EQ(Message::from_bytes(unhex(test::ACK_3_3) + "trailing", cipher).sequence, 42u);
    // Text "3.3" right after the header: far above 255, so the payload starts at offset 16.
    const std::string prefixed = device.cipher().encrypt(8, R"({"dps":{"1":true}})");
    EXPECT_EQ(Message::from_bytes(sim::device_frame(1, 8, prefixed, std::nullopt), cipher)
                  .payload["dps"]["1"],
              true);
}

// Python's json reads both, and its repr shows them as sent: an integer beyond 64 bits and a
// \u escape of a lone surrogate.
TEST(MessageParse, BigIntegersAndLoneSurrogatesAreDecodable) {
    const CodecDevice device;
    const Message report = Message::from_bytes(
        sim::device_frame(1, 8, R"({"dps":{"104":123456789012345678901234567890,"9":"\ud800"}})"),
        &device.cipher());
    EXPECT_EQ(
        report.repr(),
        R"(Message(0x8, {'dps': {'104': 123456789012345678901234567890, '9': '\ud800'}}, 1, None))");
}

TEST(MessageParse, UndecodablePayloads) {
    const CodecDevice device;
    const auto* cipher = &device.cipher();
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"decrypts to nothing",
         sim::device_frame(1, 10, unhex("377222e061a924c591cd9c27ea163ed4"))},
        {"prefix alone", sim::device_frame(1, 8, "3.3" + std::string(12, '\0'), std::nullopt)},
        {"not UTF-8", sim::device_frame(1, 10, "\xff\xfe")},
        {"not JSON", sim::device_frame(1, 10, "hello")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the two lines counted below belong to this frame
        // alone.
        LogCapture capture;
        try {
            Message::from_bytes(c.frame, cipher);
            ADD_FAILURE() << "parsed";
        } catch (const MessageDecodeFailed& e) {
            EXPECT_STREQ(e.what(), "");
            // The call does nothing when no exception is nested, so expecting a throw proves that
            // the decoder's own error travels inside the outer one, whose text is empty.
            EXPECT_THROW(std::rethrow_if_nested(e), std::exception);  // the decoder's error
        }
        ASSERT_EQ(capture.lines.size(), 2u);
        EXPECT_TRUE(capture.lines[0].starts_with("DEBUG:dustel.tuya:")) << capture.lines[0];
        EXPECT_TRUE(capture.lines[1].starts_with("ERROR:dustel.tuya:")) << capture.lines[1];
    }
    LogCapture capture;
    EXPECT_THROW(Message::from_bytes(sim::device_frame(1, 10, "\xff\xfe"), cipher),
                 MessageDecodeFailed);
    // The debug line is the payload in lower-case hex, without header, return code or trailer: the
    // bytes FF FE become fffe.
    EXPECT_EQ(capture.lines[0], "DEBUG:dustel.tuya:fffe\n");
}

TEST(MessageParse, MalformedFrames) {
    const CodecDevice device;
    const std::string ack = unhex(test::ACK_3_3);
    std::string flipped = unhex(test::STATUS_3_3);
    // Byte 30 lies behind the 16 header bytes and the 4 of the return code, thus inside the
    // encrypted payload. Prefix, length and suffix stay right, which leaves the CRC as the one
    // check that can notice.
    flipped[30] ^= 0x01;
    std::string zero_length = ack;
    // Offset 12 is the length word of the header. For this acknowledgement it holds 12: 4 for the
    // return code and 8 for the trailer.
    put_word(zero_length, 12, 0);
    std::string huge_length = ack;
    // The largest length the word can hold. Added to the 16 header bytes in 32 bits it would wrap
    // round to 15 and seem to lie inside the frame; the expected error is that of a frame which
    // ends too early.
    put_word(huge_length, 12, 0xFFFFFFFF);
    struct Case {
        const char* name;
        std::string frame;
        const char* error;
    };
    const Case cases[] = {
        {"empty", "", "Invalid message header format."},
        {"15 bytes", ack.substr(0, 15), "Invalid message header format."},
        {"wrong prefix", "\x00\x00\x55\xab" + ack.substr(4), "Magic prefix missing from message."},
        {"16 bytes", ack.substr(0, 16), "Unable to unpack return code."},
        {"19 bytes", ack.substr(0, 19), "Unable to unpack return code."},
        {"cut inside the payload", unhex(test::STATUS_3_3).substr(0, 40),
         "Invalid message suffix format."},
        {"wrong suffix", ack.substr(0, ack.size() - 1) + "\x56",
         "Magic suffix missing from message"},
        {"length 0 reads the trailer from the header", zero_length,
         "Magic suffix missing from message"},
        {"one flipped payload bit", flipped, "CRC check failed"},
        {"huge length", huge_length, "Invalid message suffix format."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Message::from_bytes(c.frame, &device.cipher());
            ADD_FAILURE() << "parsed";
        } catch (const InvalidMessage& e) {
            // The exact text matters, not just the type: all these frames raise the same
            // exception, and only the text shows which check stopped them.
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(MessageRepr, ShowsCommandPayloadSequenceAndDevice) {
    const CodecDevice device;
    const Json report = {{"devId", "abc"}, {"dps", {{"15", "Running"}}}};
    // The command is shown in hex and the payload in Python's literal form, while the sequence
    // number stays decimal. A message without a device ends in None, one with a device in that
    // device's own description.
    EXPECT_EQ(Message(8, report, 0).repr(),
              "Message(0x8, {'devId': 'abc', 'dps': {'15': 'Running'}}, 0, None)");
    EXPECT_EQ(Message(10, Json::object(), 7, &device).repr(),
              "Message(0xa, {}, 7, <Device abc123 (" + loopback(Block::codec, 1) + ":6668)>)");
}

}  // namespace
}  // namespace dustel::test
