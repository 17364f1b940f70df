#pragma once
// A 3.3 device's frame around any text, encrypted with the test key: JSON or not, for the tests
// of what a client makes of what a device sends.
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/device_frame.hpp"
#include "test_vectors.hpp"
#include "tuya/codec/cipher.hpp"

namespace dustel::test {

/// sim::device_frame with `text` encrypted as a 3.3 device does for `command` (the cipher puts
/// the version prefix before reports and acknowledgements).
inline std::string encrypted_frame(std::uint32_t sequence, std::uint32_t command,
                                   std::string_view text) {
    static const tuya::TuyaCipher cipher(KEY, tuya::VERSION_3_3);
    return sim::device_frame(sequence, command, cipher.encrypt(command, text));
}

}  // namespace dustel::test
