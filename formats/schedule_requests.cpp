/*
 * Each line starts from one object holding "op" and "do", to which the public functions add "id"
 * or "schedule" where needed before writing it as compact JSON. The word given for "do" is passed
 * on unchecked.
 */
#include "formats/schedule_requests.hpp"

#include "tuya/codec/json_writer.hpp"

namespace dustel::formats {
namespace {

tuya::Json request(std::string_view what) {
    tuya::Json request = tuya::Json::object();
    request["op"] = SCHEDULES_OP;
    request["do"] = what;
    return request;
}

}  // namespace

std::string schedules_request(std::string_view what) {
    return tuya::compact_json(request(what));
}

std::string schedule_request(std::string_view what, std::string_view id) {
    tuya::Json line = request(what);
    line["id"] = id;
    return tuya::compact_json(line);
}

std::string schedule_add_request(const tuya::Json& schedule) {
    tuya::Json line = request("add");
    line["schedule"] = schedule;
    return tuya::compact_json(line);
}

}  // namespace dustel::formats
