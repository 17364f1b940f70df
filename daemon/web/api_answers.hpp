#pragma once
// What every route of the page's API shares: its JSON answers, the refusal of a wrong method, and
// the one way a request body is taken, a JSON object under its own Content-Type, which a form of
// another site cannot send.
#include <string>
#include <string_view>
#include <variant>

#include "daemon/http/message.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::web {

HttpResponse json_response(unsigned status, std::string body);
/// `json` dumped; text that is not UTF-8 is replaced rather than refused.
HttpResponse json_response_of(unsigned status, const tuya::Json& json);

/// 405, with the methods the path takes in Allow.
HttpResponse method_not_allowed(std::string_view allowed);

/// The body of a request as a JSON object, or the response that refuses it (415 for another
/// Content-Type, 400 for what is not one JSON object).
std::variant<tuya::Json, HttpResponse> json_body(const HttpRequest& request);

}  // namespace dustel::web
