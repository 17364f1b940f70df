/*
 * Builds a request's signature in three steps that feed each other: signed_path joins path and
 * query, string_to_sign puts the result below the method and the body's digest, and
 * request_signature keys an HMAC over that text with the account values in front. Each step
 * depends on its arguments alone.
 */
#include "setup/cloud_signer.hpp"

#include "tuya/codec/crypto.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::setup {
namespace {

std::string hex_of(const tuya::crypto::Sha256Digest& digest) {
    return tuya::to_hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

}  // namespace

std::string signed_path(std::string_view path, const std::map<std::string, std::string>& query) {
    std::string out(path);
    // The first key is led by ?, the later ones by &: a=1 and b=2 give ?a=1&b=2, and an empty
    // query adds nothing.
    char separator = '?';
    for (const auto& [key, value] : query) {
        out += separator;
        out += key;
        out += '=';
        out += value;
        separator = '&';
    }
    return out;
}

std::string string_to_sign(std::string_view method, std::string_view body,
                           std::string_view signed_path) {
    std::string out(method);
    out += '\n';
    out += hex_of(tuya::crypto::sha256(tuya::crypto::bytes_of(body)));
    // No signed headers: their lines would stand between these two newlines.
    out += "\n\n";
    out += signed_path;
    return out;
}

std::string request_signature(const Signing& signing, std::string_view string_to_sign) {
    std::string message;
    message.reserve(signing.access_id.size() + signing.access_token.size() + signing.time.size() +
                    string_to_sign.size());
    message += signing.access_id;
    message += signing.access_token;
    message += signing.time;
    message += string_to_sign;
    auto sign = hex_of(tuya::crypto::hmac_sha256(tuya::crypto::bytes_of(signing.access_secret),
                                                 tuya::crypto::bytes_of(message)));
    // Only the signature turns uppercase; the body's digest inside the signed text stays
    // lowercase.
    for (char& c : sign)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return sign;
}

}  // namespace dustel::setup
