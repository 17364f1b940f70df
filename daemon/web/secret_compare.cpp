/*
 * Reduces both strings to SHA-256 digests, so that the comparison covers 32 bytes whatever the
 * client sent.
 */
#include "daemon/web/secret_compare.hpp"

#include "tuya/codec/crypto.hpp"

namespace dustel::web {

bool secret_matches(std::string_view given, std::string_view secret) {
    const auto a = tuya::crypto::sha256(tuya::crypto::bytes_of(given));
    const auto b = tuya::crypto::sha256(tuya::crypto::bytes_of(secret));
    return tuya::crypto::equal(a, b);
}

}  // namespace dustel::web
