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

// The value is made in its place from what it is made of: every Json moved from is one more
// call of the library's destructor, which is not inlined and costs as much as the move.
template <typename Value>
void add(Json& object, std::string_view key, Value&& value) {
    object.get_ref<Json::object_t&>().emplace_back(
        std::piecewise_construct, std::forward_as_tuple(key),
        std::forward_as_tuple(std::forward<Value>(value)));
}

}  // namespace

Json status_query_payload(std::string_view gateway_id, std::string_view device_id) {
    Json payload = object_of(2);
    add(payload, "gwId", gateway_id);
    add(payload, "devId", device_id);
    return payload;
}

Json update_dps_payload(std::span<const int> ids) {
    Json list = Json::array();
    for (const int id : ids) list.push_back(id);
    Json payload = object_of(1);
    add(payload, "dpId", std::move(list));
    return payload;
}

Json set_payload(std::string_view device_id, std::int64_t unix_time, Json dps) {
    Json payload = object_of(4);
    add(payload, "devId", device_id);
    add(payload, "uid", "");
    add(payload, "t", unix_time);
    add(payload, "dps", std::move(dps));
    return payload;
}

Json set_payload_new(std::int64_t unix_time, Json dps) {
    Json data = object_of(1);
    add(data, "dps", std::move(dps));
    Json payload = object_of(3);
    add(payload, "protocol", 5);
    add(payload, "t", unix_time);
    add(payload, "data", std::move(data));
    return payload;
}

const Json* reported_data_points(const Json& payload, bool wrapped_too) {
    if (!payload.is_object()) return nullptr;
    if (const auto dps = payload.find("dps"); dps != payload.end())
        return dps->is_object() ? &*dps : nullptr;
    if (!wrapped_too) return nullptr;
    const auto data = payload.find("data");
    if (data == payload.end() || !data->is_object()) return nullptr;
    const auto dps = data->find("dps");
    return dps != data->end() && dps->is_object() ? &*dps : nullptr;
}

}  // namespace tuya
