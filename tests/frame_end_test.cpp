#include "tuya/codec/frame_end.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/codec_device.hpp"
#include "support/test_vectors.hpp"
#include "support/vectors_34_35.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/sealed_frame.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

// A device's acknowledgement (command 7, return code 0, no payload) whose CRC begins AA 55, so
// that 00 00 AA 55 occurs four bytes before its own suffix. Sequence 41,787 is the first with
// such a CRC:
//   python3 -c 'import struct, zlib
//   h = struct.pack(">IIIII", 0x55AA, 41787, 7, 12, 0)
//   print((h + struct.pack(">II", zlib.crc32(h), 0xAA55)).hex())'
constexpr std::string_view ACK_WITH_SUFFIX_IN_CRC =
    "000055aa0000a33b000000070000000c00000000aa5590fc0000aa55";
constexpr std::size_t FIRST_SUFFIX_END = 22;  // return code 00 00, then the CRC's AA 55

// The first suffix's end in `buffered`, as a search for it finds it.
std::size_t first_suffix_end(const std::string& buffered, std::string_view suffix) {
    return buffered.find(suffix) + suffix.size();
}

TEST(FrameEnd, TheVectorIsAWholeAcknowledgement) {
    const std::string frame = unhex(ACK_WITH_SUFFIX_IN_CRC);
    const Message ack = Message::from_bytes(frame, nullptr);
    EXPECT_EQ(ack.command, Message::SET_COMMAND);
    EXPECT_EQ(ack.sequence, 41787u);
    EXPECT_EQ(first_suffix_end(frame, MAGIC_SUFFIX_BYTES), FIRST_SUFFIX_END);
}

TEST(FrameEnd, FollowsTheLengthOfAWellFormedHeader) {
    const std::string ack = unhex(ACK_WITH_SUFFIX_IN_CRC);
    const std::string ping_reply = unhex("000055aa00000001000000090000000c00000000") +
                                   std::string(4, 'c') + std::string(MAGIC_SUFFIX_BYTES);
    std::string lying_length = ack;
    lying_length[15] = 0x0b;  // ends one byte early, where no suffix is
    std::string short_length = ack;
    short_length[15] = 0x04;
    std::string huge_length = ack;
    huge_length[13] = 0x01;  // 65,536 + 12 after the header: beyond any frame
    struct Case {
        const char* name;
        std::string buffered;
        std::size_t end;  // 0: more bytes must come first
    };
    const Case cases[] = {
        {"the whole acknowledgement", ack, ack.size()},
        {"the acknowledgement and the next frame", ack + ping_reply, ack.size()},
        {"a frame without the suffix inside, then another", ping_reply + ack, ping_reply.size()},
        {"the rest not yet arrived", ack.substr(0, ack.size() - 2), 0},
        {"the prefix and a partial header", ack.substr(0, 10), 0},
        {"a length that ends where no suffix is", lying_length + ping_reply, FIRST_SUFFIX_END},
        {"a length that ends before the first suffix", short_length, FIRST_SUFFIX_END},
        {"a length beyond the largest frame", huge_length, FIRST_SUFFIX_END},
        {"garbage before the frame", "xyz" + ack, 3 + FIRST_SUFFIX_END},
        {"garbage without a suffix yet", "xyz" + ack.substr(0, 10), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_frame_end(c.buffered, MAGIC_SUFFIX_BYTES).end, c.end);
    }
    // A connection of 3.5 takes no 55 AA frame's length, nor 3.3 a 66 99 one.
    EXPECT_EQ(find_frame_end(ack + std::string(MAGIC_SUFFIX_BYTES_35), MAGIC_SUFFIX_BYTES_35).end,
              ack.size() + 4);
}

TEST(FrameEnd, SealedFramesOf35) {
    // 00 00 66 99 | 00 00 | sequence | command | length | IV, ciphertext, tag | 00 00 99 66,
    // the suffix bytes inside the ciphertext.
    const std::string body = std::string(12, 'i') + std::string(MAGIC_SUFFIX_BYTES_35) +
                             std::string(12, 'p') + std::string(16, 't');
    std::string frame = unhex(
        "00006699"
        "0000"
        "00000007"
        "00000008"
        "00000000");
    frame[17] = static_cast<char>(body.size());
    frame += body + std::string(MAGIC_SUFFIX_BYTES_35);
    const std::size_t first = first_suffix_end(frame, MAGIC_SUFFIX_BYTES_35);
    ASSERT_EQ(first, 18u + 12u + 4u);
    EXPECT_EQ(find_frame_end(frame + "next", MAGIC_SUFFIX_BYTES_35).end, frame.size());
    EXPECT_EQ(find_frame_end(frame.substr(0, first), MAGIC_SUFFIX_BYTES_35).end, 0u);
    EXPECT_EQ(find_frame_end(frame + std::string(MAGIC_SUFFIX_BYTES), MAGIC_SUFFIX_BYTES).end,
              frame.size() + 4);
}

// A device that numbers its own frames reaches a sequence number whose bytes are the suffix's
// after about five days of keep-alive; however TCP splits that frame, it is read whole.
TEST(FrameEnd, FrameWithTheSuffixInItsHeaderIsWholeAtEverySplit) {
    struct Case {
        const char* name;
        std::string_view frame;
        std::string_view suffix;
    };
    const Case cases[] = {
        {"3.3 report at sequence 43,605", REPORT_3_3_AT_43605, MAGIC_SUFFIX_BYTES},
        {"3.4 report at sequence 43,605", sealed::REPORT_34_AT_43605, MAGIC_SUFFIX_BYTES},
        {"3.5 report at sequence 39,270", sealed::REPORT_35_AT_39270, MAGIC_SUFFIX_BYTES_35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = unhex(c.frame);
        ASSERT_LT(frame.find(c.suffix), 10u);
        for (std::size_t split = 1; split < frame.size(); ++split) {
            SCOPED_TRACE(split);
            EXPECT_EQ(find_frame_end(frame.substr(0, split), c.suffix).end, 0u);
        }
        EXPECT_EQ(find_frame_end(frame, c.suffix).end, frame.size());
        EXPECT_EQ(find_frame_end(frame + frame.substr(0, 9), c.suffix).end, frame.size());
    }
}

// Where the bytes cannot be a frame's start, they are searched for the suffix, once: what was
// searched in vain is not searched again when more bytes come.
TEST(FrameEnd, GarbageIsSearchedOnceAsItArrives) {
    std::string garbage = "xyz";
    FrameEnd found = find_frame_end(garbage, MAGIC_SUFFIX_BYTES);
    EXPECT_EQ(found.end, 0u);
    EXPECT_EQ(found.searched, 0u);  // its last bytes could start a suffix
    garbage += std::string(100, 'g') + std::string(2, '\0');
    found = find_frame_end(garbage, MAGIC_SUFFIX_BYTES, found.searched);
    EXPECT_EQ(found.end, 0u);
    EXPECT_EQ(found.searched, garbage.size() - 3);
    garbage += "\xaa\x55 and on";
    found = find_frame_end(garbage, MAGIC_SUFFIX_BYTES, found.searched);
    EXPECT_EQ(found.end, 3u + 100u + 4u);
    // A suffix in what the caller says was searched is not found again.
    EXPECT_EQ(tuya::first_suffix_end(garbage, MAGIC_SUFFIX_BYTES, 104).end, 0u);
}

}  // namespace
}  // namespace dustel::test
