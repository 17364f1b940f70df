// Frames of protocols 3.4 and 3.5 and the session key agreement, against frames built outside
// this project (tests/support/vectors_34_35.hpp, with the script that made them).
#include "tuya/codec/sealed_frame.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/codec_device.hpp"
#include "support/test_vectors.hpp"
#include "support/vectors_34_35.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/session_key.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

namespace v = sealed;

crypto::ByteView bytes(const std::string& text) {
    return crypto::bytes_of(text);
}

GcmIv iv(std::string_view hex) {
    const std::string raw = unhex(hex);
    GcmIv out{};
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

Nonce nonce(std::string_view hex) {
    const std::string raw = unhex(hex);
    Nonce out{};
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

// A device of version 3.4 or 3.5 as the codec sees it, with the session key of the vectors.
class SealedDevice final : public DeviceView {
  public:
    explicit SealedDevice(ProtocolVersion version)
        : cipher_(KEY, version),
          session_(bytes(unhex(version == VERSION_3_4 ? v::SESSION_KEY_34 : v::SESSION_KEY_35))) {}
    const TuyaCipher& cipher() const override { return cipher_; }
    std::string display() const override { return "abc123 (127.0.0.1:6668)"; }
    const FrameKey* session_key() const override { return &session_; }

  private:
    TuyaCipher cipher_;
    FrameKey session_;
};

struct Version {
    const char* name;
    ProtocolVersion version;
    std::string_view session_key;
    std::string_view start, response, finish;
    std::string_view set, set_plain, query, ping, report, status, status_wrapped, ack, pong;
};

// A client's 3.4 frame with nothing to say still carries one block of padding.
const Version VERSIONS[] = {
    {"3.4", VERSION_3_4, v::SESSION_KEY_34, v::NEGOTIATE_START_34, v::NEGOTIATE_RESPONSE_34,
     v::NEGOTIATE_FINISH_34, v::SET_34, v::SET_PLAIN_34, v::QUERY_34, v::PING_34_PADDED,
     v::REPORT_34, v::STATUS_34, v::STATUS_WRAPPED_34, v::ACK_34, v::PONG_34},
    {"3.5", VERSION_3_5, v::SESSION_KEY_35, v::NEGOTIATE_START_35, v::NEGOTIATE_RESPONSE_35,
     v::NEGOTIATE_FINISH_35, v::SET_35, v::SET_PLAIN_35, v::QUERY_35, v::PING_35, v::REPORT_35,
     v::STATUS_35, v::STATUS_WRAPPED_35, v::ACK_35, v::PONG_35},
};

TEST(SessionKey, AgreementMatchesTheVectors) {
    const Nonce client = nonce(v::CLIENT_NONCE);
    const Nonce device = nonce(v::DEVICE_NONCE);
    for (const auto& c : VERSIONS) {
        SCOPED_TRACE(c.name);
        const TuyaCipher cipher(KEY, c.version);
        const FrameKey& local = cipher.local_key();
        EXPECT_EQ(to_hex(nonce_proof(local, client)), v::CLIENT_NONCE_HMAC);
        EXPECT_EQ(to_hex(nonce_proof(local, device)), v::DEVICE_NONCE_HMAC);
        const SessionKeyBytes key = derive_session_key(c.version, local, client, device);
        EXPECT_EQ(to_hex({reinterpret_cast<const char*>(key.data()), key.size()}), c.session_key);

        // The three frames of the agreement, sealed under the local key.
        EXPECT_EQ(to_hex(seal_frame(c.version, local,
                                    {1, SESSION_KEY_START, std::nullopt, unhex(v::CLIENT_NONCE)},
                                    iv(v::IV_1))),
                  c.start);
        const SealedFrame response = open_frame(c.version, local, unhex(c.response), true);
        EXPECT_EQ(response.command, SESSION_KEY_RESPONSE);
        EXPECT_EQ(response.return_code, 0u);
        const auto proved = check_session_key_response(local, client, response.payload);
        ASSERT_TRUE(proved);
        EXPECT_EQ(*proved, device);
        EXPECT_EQ(
            to_hex(seal_frame(c.version, local,
                              {2, SESSION_KEY_FINISH, std::nullopt, unhex(v::DEVICE_NONCE_HMAC)},
                              iv(v::IV_3))),
            c.finish);

        // A proof of another nonce, or of a payload cut short, proves another key.
        std::string wrong = response.payload;
        wrong.back() = static_cast<char>(wrong.back() ^ 0x01);
        EXPECT_FALSE(check_session_key_response(local, client, wrong));
        EXPECT_FALSE(check_session_key_response(local, client, response.payload.substr(0, 47)));
    }
}

TEST(SealedFrame, ClientFramesMatchTheVectors) {
    const std::array<std::string_view, 3> ivs = {v::IV_4, v::IV_5, v::IV_6};
    for (const auto& c : VERSIONS) {
        SCOPED_TRACE(c.name);
        const FrameKey session(bytes(unhex(c.session_key)));
        EXPECT_EQ(to_hex(seal_frame(c.version, session, {42, 13, std::nullopt, unhex(c.set_plain)},
                                    iv(ivs[0]))),
                  c.set);
        EXPECT_EQ(
            to_hex(seal_frame(c.version, session,
                              {43, 16, std::nullopt, std::string(v::QUERY_JSON)}, iv(ivs[1]))),
            c.query);
        EXPECT_EQ(to_hex(seal_frame(c.version, session, {0, 9, std::nullopt, ""}, iv(ivs[2]))),
                  c.ping);
    }
}

// A message built for a device of these versions is sealed under its session key, with the
// version header on a set request only. A 3.5 frame has a fresh IV, so it is opened to compare.
TEST(SealedFrame, MessagesAreSealedUnderTheSessionKey) {
    for (const auto& c : VERSIONS) {
        SCOPED_TRACE(c.name);
        const SealedDevice device(c.version);
        const Json set = Json::parse(v::SET_JSON);
        const std::string frame = Message(Message::SET_COMMAND_NEW, set, 42, &device).bytes();
        if (c.version == VERSION_3_4) {
            EXPECT_EQ(to_hex(frame), c.set);
        }
        const SealedFrame opened = open_frame(c.version, *device.session_key(), frame, false);
        EXPECT_EQ(opened.sequence, 42u);
        EXPECT_EQ(opened.command, Message::SET_COMMAND_NEW);
        EXPECT_FALSE(opened.return_code);
        EXPECT_EQ(to_hex(opened.payload), c.set_plain);

        const std::string query =
            Message(Message::GET_COMMAND_NEW, Json::object(), 43, &device).bytes();
        EXPECT_EQ(open_frame(c.version, *device.session_key(), query, false).payload, "{}");
        const std::string ping = Message(Message::PING_COMMAND, nullptr, 0, &device).bytes();
        EXPECT_EQ(open_frame(c.version, *device.session_key(), ping, false).payload, "");
    }
    // Two 3.5 frames of the same message differ: every frame has its own IV.
    const SealedDevice device(VERSION_3_5);
    const Message ping(Message::PING_COMMAND, nullptr, 0, &device);
    EXPECT_NE(ping.bytes(), ping.bytes());
}

TEST(SealedFrame, DeviceFramesDecode) {
    for (const auto& c : VERSIONS) {
        SCOPED_TRACE(c.name);
        const SealedDevice device(c.version);
        const auto parse = [&](std::string_view hex) {
            return Message::from_bytes(unhex(hex), &device.cipher(), device.session_key()).repr();
        };
        // The report's version header is skipped whatever its 12 bytes hold.
        EXPECT_EQ(parse(c.report),
                  "Message(0x8, {'protocol': 4, 't': 1700000000, 'data': {'dps': {'15': "
                  "'Running', '104': 87}}}, 7, None)");
        EXPECT_EQ(parse(c.status), "Message(0x10, {'dps': {'1': True, '5': 'auto'}}, 43, None)");
        EXPECT_EQ(parse(c.status_wrapped),
                  "Message(0x10, {'protocol': 4, 't': 1700000000, 'data': {'dps': {'1': True, "
                  "'5': 'auto'}}}, 44, None)");
        EXPECT_EQ(parse(c.ack), "Message(0xd, b'', 42, None)");
        EXPECT_EQ(parse(c.pong), "Message(0x9, b'', 0, None)");
    }
}

// A device's return code says whether it took the request; the received message keeps it, where
// each version puts it: before the payload at 3.3, in the clear at 3.4, first in the sealed body
// at 3.5.
TEST(ReceivedMessage, KeepsTheReturnCodeAtEveryVersion) {
    const CodecDevice device_33;
    const SealedDevice device_34(VERSION_3_4);
    const SealedDevice device_35(VERSION_3_5);
    struct Case {
        const char* name;
        const DeviceView& device;
        std::string_view frame;
        std::optional<std::uint32_t> return_code;
    };
    const Case cases[] = {
        {"3.3 acknowledgement", device_33, ACK_3_3, 0},
        {"3.3 refusal", device_33, REFUSED_3_3, 1},
        {"3.3 report", device_33, REPORT_3_3, 0},
        {"3.3 frame without a return code", device_33, SET_3_3, std::nullopt},
        {"3.4 acknowledgement", device_34, v::ACK_34, 0},
        {"3.4 acknowledgement, one block", device_34, v::ACK_34_PADDED, 0},
        {"3.4 refusal", device_34, v::REFUSED_34, 1},
        {"3.4 report", device_34, v::REPORT_34, 0},
        {"3.5 acknowledgement", device_35, v::ACK_35, 0},
        {"3.5 refusal", device_35, v::REFUSED_35, 1},
        {"3.5 status", device_35, v::STATUS_35, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Message message =
            Message::from_bytes(unhex(c.frame), &c.device.cipher(), c.device.session_key());
        EXPECT_EQ(message.return_code, c.return_code);
    }
    // The console shows a refusal as it shows any acknowledgement.
    EXPECT_EQ(Message::from_bytes(unhex(REFUSED_3_3), &device_33.cipher()).repr(),
              "Message(0x7, b'', 42, None)");
    // A frame built here carries none.
    EXPECT_FALSE(Message(Message::SET_COMMAND, nullptr, 42, &device_33).return_code);
}

// A 3.4 frame with an empty payload goes out as one block of padding, as devices expect of
// every frame; one without any ciphertext is read as well, from either side.
TEST(SealedFrame, EmptyPayloadOf34IsOnePaddedBlockAndBothFormsAreRead) {
    const SealedDevice device(VERSION_3_4);
    const FrameKey& session = *device.session_key();
    EXPECT_EQ(to_hex(Message(Message::PING_COMMAND, nullptr, 0, &device).bytes()),
              v::PING_34_PADDED);
    EXPECT_EQ(to_hex(seal_frame(VERSION_3_4, session, {0, 9, std::nullopt, ""})),
              v::PING_34_PADDED);
    EXPECT_EQ(to_hex(seal_frame(VERSION_3_4, session, {42, 13, 0, ""})), v::ACK_34_PADDED);

    struct Case {
        const char* name;
        std::string_view frame;
        bool from_device;
        std::uint32_t command;
        std::uint32_t sequence;
    };
    const Case cases[] = {
        {"a client's ping, no ciphertext", v::PING_34, false, 9, 0},
        {"a client's ping, one block", v::PING_34_PADDED, false, 9, 0},
        {"an acknowledgement, no ciphertext", v::ACK_34, true, 13, 42},
        {"an acknowledgement, one block", v::ACK_34_PADDED, true, 13, 42},
        {"a pong, no ciphertext", v::PONG_34, true, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SealedFrame opened = open_frame(VERSION_3_4, session, unhex(c.frame), c.from_device);
        EXPECT_EQ(opened.command, c.command);
        EXPECT_EQ(opened.sequence, c.sequence);
        EXPECT_EQ(opened.payload, "");
        EXPECT_EQ(opened.return_code,
                  c.from_device ? std::optional<std::uint32_t>(0) : std::optional<std::uint32_t>());
    }
    // As the client reads an acknowledgement in either form.
    for (const auto frame : {v::ACK_34, v::ACK_34_PADDED})
        EXPECT_EQ(Message::from_bytes(unhex(frame), &device.cipher(), &session).repr(),
                  "Message(0xd, b'', 42, None)");
}

// Any changed byte of header, body or seal fails the frame's authentication, and so does
// another key; framing faults keep the texts of the 3.3 frames.
TEST(SealedFrame, RejectsWhatDoesNotAuthenticate) {
    for (const auto& c : VERSIONS) {
        SCOPED_TRACE(c.name);
        const SealedDevice device(c.version);
        const std::string report = unhex(c.report);
        const auto open = [&](const std::string& frame) {
            return open_frame(c.version, *device.session_key(), frame, true);
        };
        for (const std::size_t at : {std::size_t{4}, std::size_t{10}, std::size_t{20},
                                     report.size() / 2, report.size() - 5}) {
            SCOPED_TRACE(at);
            std::string spoilt = report;
            spoilt[at] = static_cast<char>(spoilt[at] ^ 0x40);
            EXPECT_THROW(open(spoilt), FrameAuthenticationFailed);
        }
        EXPECT_THROW(open_frame(c.version, device.cipher().local_key(), report, true),
                     FrameAuthenticationFailed);
        // Through from_bytes, a frame that does not authenticate is an invalid message.
        EXPECT_THROW(Message::from_bytes(report, &device.cipher()), InvalidMessage);

        struct Case {
            const char* name;
            std::string frame;
            std::string error;
        };
        std::string bad_suffix = report;
        bad_suffix.back() = 0x00;
        const Case cases[] = {
            {"short header", report.substr(0, 10), "Invalid message header format."},
            {"no prefix", "\x01" + report.substr(1), "Magic prefix missing from message."},
            {"cut short", report.substr(0, report.size() - 8), "Invalid message suffix format."},
            {"bad suffix", bad_suffix, "Magic suffix missing from message"},
        };
        for (const auto& bad : cases) {
            SCOPED_TRACE(bad.name);
            try {
                open(bad.frame);
                ADD_FAILURE() << "opened";
            } catch (const InvalidMessage& e) {
                EXPECT_EQ(e.what(), bad.error);
            }
        }
    }
}

}  // namespace
}  // namespace dustel::test
