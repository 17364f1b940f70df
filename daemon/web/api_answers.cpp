/*
 * Builds the API's JSON answers and turns a request body into either a JSON object or the response
 * that refuses it.
 */
#include "daemon/web/api_answers.hpp"

#include <optional>

namespace dustel::web {
namespace {

using tuya::Json;

// "application/json", with parameters (a charset) or without.
bool is_json_type(std::optional<std::string_view> type) {
    if (!type) return false;
    // Without a ';' find gives npos and substr takes the whole text. "application/json ;
    // charset=utf-8" leaves "application/json ", whose last blank the loop removes before the
    // comparison.
    std::string_view media = type->substr(0, type->find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return equal_ignoring_case(media, "application/json");
}

}  // namespace

HttpResponse json_response(unsigned status, std::string body) {
    return HttpResponse{status, "application/json", std::move(body), {}};
}

HttpResponse json_response_of(unsigned status, const Json& json) {
    // The default error handler would throw on text that is not UTF-8; -1 keeps the output on one
    // line.
    return json_response(status, json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

HttpResponse method_not_allowed(std::string_view allowed) {
    HttpResponse response = error_response(405, "method not allowed");
    response.headers.emplace_back("Allow", std::string(allowed));
    return response;
}

std::variant<Json, HttpResponse> json_body(const HttpRequest& request) {
    if (!is_json_type(request.header("Content-Type")))
        return error_response(415, "the body must be JSON (Content-Type: application/json)");
    // With exceptions switched off, malformed text comes back as a discarded value instead of
    // throwing.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return error_response(400, "the body must be one JSON object");
    return body;
}

}  // namespace dustel::web
