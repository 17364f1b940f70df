// Message::from_bytes of protocol 3.5 frames, sealed under a session key.
#include "fuzz/sealed_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dustel::fuzz::SealedTarget target(tuya::ProtocolVersion{3, 5});
    return target.one_input(data, size);
}
