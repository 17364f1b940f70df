#pragma once
// The data centres of the vendor's cloud, each with the host its API answers on. A cloud project
// lives in one of them, and only that one knows its Access ID.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dustel::setup {

struct Region {
    std::string_view code;  // as --region takes it: "eu"
    std::string_view name;  // "Central Europe"
    std::string_view host;  // "openapi.tuyaeu.com"
};

/// Every region, in the order the help lists them.
std::span<const Region> regions();

/// The region of `code`, if there is one.
std::optional<Region> find_region(std::string_view code);

/// The codes of every region but `except`, as a list for a sentence: "cn, us, us-e, eu-w, in or
/// sg".
std::string other_region_codes(std::string_view except);

}  // namespace dustel::setup
