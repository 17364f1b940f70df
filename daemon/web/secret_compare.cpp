#include "daemon/web/secret_compare.hpp"

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <array>
#include <cstdint>

namespace dustel::web {
namespace {

std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest(std::string_view text) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> out{};
    sha256_digest(&context, out.size(), out.data());
    return out;
}

}  // namespace

bool secret_matches(std::string_view given, std::string_view secret) {
    const auto a = digest(given);
    const auto b = digest(secret);
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace dustel::web
