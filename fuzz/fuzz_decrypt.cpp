// TuyaCipher::decrypt at protocol 3.3 and 3.1, the command taken from the input's first byte:
// the only failure allowed is std::invalid_argument. Whatever the rest of the input holds, as
// plaintext, it must come back from decrypt(encrypt(...)) unchanged.
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tuya/codec/cipher.hpp"

namespace {

using tuya::ProtocolVersion;
using tuya::TuyaCipher;

void check(const TuyaCipher& cipher, std::uint32_t command, std::string_view data) {
    try {
        const std::size_t prefix = cipher.get_prefix_size_and_validate(command, data);
        FUZZ_CHECK(prefix == 0 || prefix == 15 || prefix == 19);
    } catch (const std::invalid_argument&) {
    }
    try {
        const std::string plain = cipher.decrypt(command, data);
        // At 3.3 the ciphertext is the data itself after at most 15 bytes, and at least one
        // padding byte goes.
        if (cipher.version() >= tuya::VERSION_3_3) FUZZ_CHECK(plain.size() < data.size());
    } catch (const std::invalid_argument&) {
    }
    if (!data.empty()) {
        const std::string encrypted = cipher.encrypt(command, data);
        FUZZ_CHECK(cipher.decrypt(command, encrypted) == data);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TuyaCipher cipher_3_3(dustel::fuzz::KEY, ProtocolVersion{3, 3});
    static const TuyaCipher cipher_3_1(dustel::fuzz::KEY, ProtocolVersion{3, 1});
    if (size == 0) return 0;
    const std::uint32_t command = data[0];
    const std::string_view rest = dustel::fuzz::as_text(data + 1, size - 1);
    check(cipher_3_3, command, rest);
    check(cipher_3_1, command, rest);
    return 0;
}
