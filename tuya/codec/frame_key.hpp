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

    /// A GCM IV this key has not given before: a random starting point, counted up. Unique per
    /// key without a system call per frame; another holder of the same key (the device, another
    /// program) starts at its own random point, 2^96 values away from colliding.
    std::array<std::uint8_t, crypto::GCM_IV_LENGTH> next_iv() const;

  private:
    std::array<std::uint8_t, crypto::AES_KEY_LENGTH> raw_{};
    crypto::Aes128 aes_;
    mutable std::array<std::uint8_t, crypto::GCM_IV_LENGTH> iv_{};
    mutable bool iv_drawn_ = false;
};

}  // namespace tuya
