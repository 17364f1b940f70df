// base64_decode: the only failure allowed is std::invalid_argument; what it decodes, encoded
// again, decodes to the same bytes. The input itself, as bytes, survives encoding and decoding.
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tuya/codec/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tuya::base64_decode;
    using tuya::base64_encode;
    const std::string_view input = dustel::fuzz::as_text(data, size);
    try {
        const std::string decoded = base64_decode(input);
        FUZZ_CHECK(decoded.size() <= input.size() / 4 * 3);
        const std::string encoded = base64_encode(decoded);
        FUZZ_CHECK(encoded.size() % 4 == 0);
        FUZZ_CHECK(base64_decode(encoded) == decoded);
    } catch (const std::invalid_argument&) {
    }
    FUZZ_CHECK(base64_decode(base64_encode(input)) == input);
    return 0;
}
