#pragma once
// Secrets given on the command line: the parser copies them, and what `ps` shows of the process
// is then blanked.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace dustel::program {

/// Where a secret's value lies: bytes [offset, offset + length) of args[argument], `args` being
/// the arguments after the program's name.
struct SecretSpan {
    std::size_t argument = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool operator==(const SecretSpan&) const = default;
};

/// Overwrites each span with zero bytes in the process's own argument vector (`argv` as main
/// receives it, the program's name first).
void blank_secrets(char** argv, std::span<const SecretSpan> spans);

/// `message` with every local key that `keys` find among `args` shown as "(the local key)": a
/// parser's error text quotes what it could not place, which may be a key.
std::string hide_local_keys(std::string message, const std::vector<std::string>& args,
                            std::span<const SecretSpan> keys);

}  // namespace dustel::program
