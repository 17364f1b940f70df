#pragma once
// The cloud API's request signature: HMAC-SHA256, under the Access Secret, of the Access ID, the
// access token, the time and the request itself. The secret is only ever the key of this
// signature: nothing that is sent holds it.
#include <map>
#include <string>
#include <string_view>

namespace dustel::setup {

/// A request's path with its query as the signature covers it: the query's keys in sorted order,
/// nothing URL-encoded ("/v1.0/token?grant_type=1"); the bare path without a query.
std::string signed_path(std::string_view path, const std::map<std::string, std::string>& query);

/// METHOD, the lowercase hex SHA-256 of the body, the signed headers (none) and the signed path,
/// joined by newlines as the API defines them.
std::string string_to_sign(std::string_view method, std::string_view body,
                           std::string_view signed_path);

struct Signing {
    std::string_view access_id;
    std::string_view access_secret;
    /// Empty on the token call.
    std::string_view access_token;
    /// Milliseconds since the epoch, the 13 digits of the "t" header.
    std::string_view time;
};

/// The "sign" header: uppercase hex HMAC-SHA256 under the Access Secret of the Access ID, the
/// token, the time (no nonce) and `string_to_sign`.
std::string request_signature(const Signing& signing, std::string_view string_to_sign);

}  // namespace dustel::setup
