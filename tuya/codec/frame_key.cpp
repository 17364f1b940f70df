#include "tuya/codec/frame_key.hpp"

#include <algorithm>
#include <stdexcept>

namespace tuya {

FrameKey::FrameKey(crypto::ByteView key) : aes_(key) {
    // Aes128 has checked the size.
    std::copy(key.begin(), key.end(), raw_.begin());
}

std::array<std::uint8_t, crypto::GCM_IV_LENGTH> FrameKey::next_iv() const {
    // Drawn on first use only: a 3.3 device never needs one, and the kernel's random source may
    // not be ready yet early in a boot.
    if (!iv_drawn_) {
        crypto::random_bytes(iv_);
        iv_drawn_ = true;
    }
    const auto iv = iv_;
    for (auto byte = iv_.rbegin(); byte != iv_.rend() && ++*byte == 0; ++byte) {
    }
    return iv;
}

FrameKey::~FrameKey() {
    crypto::wipe(raw_);
}

}  // namespace tuya
