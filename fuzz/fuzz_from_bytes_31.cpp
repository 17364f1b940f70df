// Message::from_bytes with the cipher of a protocol 3.1 device: signed Base64 payloads.
#include "fuzz/from_bytes_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dustel::fuzz::FuzzDevice device(tuya::ProtocolVersion{3, 1});
    return dustel::fuzz::from_bytes_one_input(device, data, size);
}
