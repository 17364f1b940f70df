#pragma once
// Comparing what a client sends with a secret, in a time that tells nothing about how much of
// it matched, nor about the secret's length.
#include <string_view>

namespace dustel::web {

/// Whether `given` equals `secret`: both are hashed and the digests compared in constant time.
bool secret_matches(std::string_view given, std::string_view secret);

}  // namespace dustel::web
