#pragma once
// PKCS #7 padding to whole AES blocks, as every encrypted form of the protocol pads. A failure
// throws std::invalid_argument, the kind that callers of the codec treat as an unreadable payload.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tuya/codec/crypto.hpp"

namespace tuya {

/// Pads `out` from `start` to whole blocks: one to sixteen bytes, a whole block after a
/// plaintext that filled its last one.
inline void pad_to_blocks(std::string& out, std::size_t start) {
    const std::size_t pad =
        crypto::AES_BLOCK_LENGTH - (out.size() - start) % crypto::AES_BLOCK_LENGTH;
    out.append(pad, static_cast<char>(pad));
}

inline void require_whole_blocks(std::string_view ciphertext) {
    if (ciphertext.empty() || ciphertext.size() % crypto::AES_BLOCK_LENGTH != 0)
        throw std::invalid_argument("The ciphertext is not a whole number of blocks");
}

/// Takes the padding off a decrypted `plain` of whole blocks.
inline void remove_block_padding(std::string& plain) {
    const std::size_t pad = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
    if (pad == 0 || pad > crypto::AES_BLOCK_LENGTH ||
        plain.find_first_not_of(static_cast<char>(pad), plain.size() - pad) != std::string::npos)
        throw std::invalid_argument("Invalid padding");
    plain.resize(plain.size() - pad);
}

}  // namespace tuya
