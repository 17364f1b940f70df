/*
 * Looks up request headers and cookies and builds JSON error answers. The lookups return views
 * into the request's own strings, which hold only as long as the request is neither changed nor
 * destroyed.
 */
#include "daemon/http/message.hpp"

#include <algorithm>

#include "tuya/codec/json.hpp"

namespace dustel::web {
namespace {

// ASCII letters only, independent of the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::string_view> find(const HttpFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields)
        if (equal_ignoring_case(key, name)) return std::string_view(value);
    return std::nullopt;
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes go first: std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    return find(headers, name);
}

std::optional<std::string_view> HttpRequest::cookie(std::string_view name) const {
    // Cookie names, unlike header names, are compared exactly.
    for (const auto& [key, value] : cookies)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

HttpResponse error_response(unsigned status, std::string_view text) {
    tuya::Json body = tuya::Json::object();
    body["error"] = text;
    return HttpResponse{status, "application/json", body.dump(), {}};
}

}  // namespace dustel::web
