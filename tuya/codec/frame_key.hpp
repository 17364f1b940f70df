#pragma once
// The key a frame of protocol 3.4 or 3.5 is sealed with: the local key while a connection agrees
// its session key, that session key afterwards. The same 16 bytes key the AES of the payload and,
// at 3.4, the HMAC of the frame.
#include <array>
#include <cstdint>

#include "tuya/codec/crypto.hpp"

namespace tuya {

class FrameKey {
  public:
    /// Any key but 16 bytes is an std::invalid_argument.
    explicit FrameKey(crypto::ByteView key);
    ~FrameKey();
    FrameKey(const FrameKey&) = delete;
    FrameKey& operator=(const FrameKey&) = delete;

    const crypto::Aes128& aes() const { return aes_; }
    crypto::ByteView bytes() const { return raw_; }

  private:
    std::array<std::uint8_t, crypto::AES_KEY_LENGTH> raw_{};
    crypto::Aes128 aes_;
};

}  // namespace tuya
