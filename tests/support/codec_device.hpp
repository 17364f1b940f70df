#pragma once
// A device as the frame codec sees it: a cipher and a display form, without any connection.
// Shared by the codec tests and the fuzz targets.
#include <string>

#include "loopback.hpp"
#include "test_vectors.hpp"
#include "tuya/codec/device_view.hpp"

namespace dustel::test {

class CodecDevice final : public tuya::DeviceView {
  public:
    explicit CodecDevice(tuya::ProtocolVersion version = tuya::VERSION_3_3)
        : cipher_(KEY, version) {}
    const tuya::TuyaCipher& cipher() const override { return cipher_; }
    std::string display() const override {
        return std::string(DEVICE_ID) + " (" + loopback(Block::codec, 1) + ":6668)";
    }

  private:
    tuya::TuyaCipher cipher_;
};

}  // namespace dustel::test
