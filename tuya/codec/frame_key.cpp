#include "tuya/codec/frame_key.hpp"

#include <algorithm>
#include <stdexcept>

namespace tuya {

FrameKey::FrameKey(crypto::ByteView key) : aes_(key) {
    // Aes128 has checked the size.
    std::copy(key.begin(), key.end(), raw_.begin());
}

FrameKey::~FrameKey() {
    crypto::wipe(raw_);
}

}  // namespace tuya
