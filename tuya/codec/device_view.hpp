#pragma once
// What the frame codec needs of the device a message is built for: its cipher (which carries
// the protocol version), the session key of its connection (3.4 and up) and the display form its
// debug representation shows. The codec sees the device only through this, so it stays free of
// any I/O.
#include <string>

#include "tuya/codec/cipher.hpp"

namespace tuya {

class DeviceView {
  public:
    virtual const TuyaCipher& cipher() const = 0;
    /// "id (host:port)"
    virtual std::string display() const = 0;
    /// 3.4 and up: the session key agreed on the current connection, or nullptr while there is
    /// none and frames are sealed under the local key.
    virtual const FrameKey* session_key() const { return nullptr; }

  protected:
    ~DeviceView() = default;
};

}  // namespace tuya
