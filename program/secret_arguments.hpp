#pragma once
// Secrets given on the command line: the parser copies them, and what `ps` shows of the process
// is then blanked.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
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

/// The option that gives the local key, in full.
inline constexpr std::string_view LOCAL_CODE_OPTION = "--local_code";

/// Whether `name`, an option's name without what follows its "=", is --local_code or an
/// abbreviation of it down to --l, with '-' or '_' between the words: what follows such a name
/// is taken for a key, whether the program knows the name or not.
bool spelt_like_local_code(std::string_view name);

/// Overwrites each span with zero bytes in the process's own argument vector (`argv` as main
/// receives it, the program's name first).
void blank_secrets(char** argv, std::span<const SecretSpan> spans);

/// `message` with every local key that `keys` find among `args` shown as "(the local key)": a
/// parser's error text quotes what it could not place, which may be a key.
std::string hide_local_keys(std::string message, const std::vector<std::string>& args,
                            std::span<const SecretSpan> keys);

}  // namespace dustel::program
