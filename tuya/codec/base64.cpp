#include "tuya/codec/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace tuya {
namespace {

constexpr unsigned char NOT_IN_ALPHABET = 0xFF;

constexpr std::array<unsigned char, 256> DECODE_TABLE = [] {
    std::array<unsigned char, 256> table{};
    table.fill(NOT_IN_ALPHABET);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}();

}  // namespace

std::string base64_encode(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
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
        pads = 0;
        switch (group) {
            case 0:
                left = value;
                group = 1;
                break;
            case 1:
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
    if (group == 1) throw std::invalid_argument("Invalid base64: a final group of one character");
    if (group != 0) throw std::invalid_argument("Invalid base64: incorrect padding");
    return out;
}

}  // namespace tuya
