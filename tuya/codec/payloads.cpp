#include "tuya/codec/payloads.hpp"

namespace tuya {
namespace {

// Appending to the member vector directly avoids the copies of brace-initialised objects,
// which cost more than encrypting the frame.
Json object_of(std::size_t members) {
    Json object(Json::value_t::object);
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

void add(Json& object, std::string_view key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

}  // namespace

Json status_query_payload(std::string_view gateway_id, std::string_view device_id) {
    Json payload = object_of(2);
    add(payload, "gwId", std::string(gateway_id));
    add(payload, "devId", std::string(device_id));
    return payload;
}

Json set_payload(std::string_view device_id, std::int64_t unix_time, Json dps) {
    Json payload = object_of(4);
    add(payload, "devId", std::string(device_id));
    add(payload, "uid", "");
    add(payload, "t", unix_time);
    add(payload, "dps", std::move(dps));
    return payload;
}

}  // namespace tuya
