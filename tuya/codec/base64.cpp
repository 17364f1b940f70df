/*
 * Converts bytes to base64 text and back. Encoding packs three bytes into a 24-bit group and cuts
 * it into four 6-bit indexes into the alphabet. Decoding goes the other way one character at a
 * time, looking each up in a reverse table and carrying the bits that do not yet fill a byte.
 */
#include "tuya/codec/base64.hpp"

#include <array>
#include <stdexcept>

namespace tuya {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char NOT_IN_ALPHABET = 0xFF;

constexpr std::array<unsigned char, 256> DECODE_TABLE = [] {
    std::array<unsigned char, 256> table{};
    table.fill(NOT_IN_ALPHABET);
    // The index goes through unsigned char because plain char may be signed, which would make
    // bytes from 0x80 up negative; the decoder's lookup does the same.
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<unsigned char>(i);
    return table;
}();

}  // namespace

std::string base64_encode(std::string_view data) {
    std::string out;
    out.reserve(4 * ((data.size() + 2) / 3));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    for (; n >= 3; p += 3, n -= 3) {
        const unsigned group = unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += ALPHABET[(group >> 6) & 0x3F];
        out += ALPHABET[group & 0x3F];
    }
    if (n > 0) {
        // One or two bytes remain, and the missing ones count as zero bits. "M" (77) gives the
        // indexes 19 and 16, so "TQ==".
        const unsigned group = unsigned(p[0]) << 16 | (n == 2 ? unsigned(p[1]) << 8 : 0u);
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += n == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int group = 0;      // characters of the current four-character group seen so far
    int pads = 0;       // "=" seen since the last alphabet character, counted once group >= 2
    unsigned left = 0;  // bits carried into the next output byte
    for (const char ch : text) {
        if (ch == '=') {
            // "=" before the second character of a group is ignored; otherwise it completes
            // the group once group + pads reaches four, and nothing after it is read.
            if (group >= 2 && group + ++pads >= 4) return out;
            continue;
        }
        const unsigned value = DECODE_TABLE[static_cast<unsigned char>(ch)];
        if (value == NOT_IN_ALPHABET) continue;
        // Padding has to be unbroken by alphabet characters to count: one in between starts the
        // count again.
        pads = 0;
        switch (group) {
            case 0:
                left = value;
                group = 1;
                break;
            case 1:
                // The first character gives the upper six bits, the second the lower two; its
                // other four wait in left. For "TWE=", 19 and 22 give 77 ("M") with 6 left, then 4
                // gives 97 ("a"), and the "=" ends the group.
                out += static_cast<char>((left << 2) | (value >> 4));
                left = value & 0x0F;
                group = 2;
                break;
            case 2:
                out += static_cast<char>(((left << 4) | (value >> 2)) & 0xFF);
                left = value & 0x03;
                group = 3;
                break;
            default:
                out += static_cast<char>(((left << 6) | value) & 0xFF);
                left = 0;
                group = 0;
                break;
        }
    }
    // One character holds six bits, too few for a byte.
    if (group == 1) throw std::invalid_argument("Invalid base64: a final group of one character");
    // Reached by text such as "TWE", whose bytes are decoded but whose "=" never came.
    if (group != 0) throw std::invalid_argument("Invalid base64: incorrect padding");
    return out;
}

}  // namespace tuya
