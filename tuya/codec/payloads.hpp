#pragma once
// The payloads of the requests a client sends, with their members in the order devices expect.
#include <cstdint>
#include <span>
#include <string_view>

#include "tuya/codec/json.hpp"

namespace tuya {

/// {"gwId": gateway_id, "devId": device_id}
Json status_query_payload(std::string_view gateway_id, std::string_view device_id);

/// {"devId": device_id, "uid": "", "t": unix_time, "dps": dps}
Json set_payload(std::string_view device_id, std::int64_t unix_time, Json dps);

/// 3.4 and up: {"protocol": 5, "t": unix_time, "data": {"dps": dps}}
Json set_payload_new(std::int64_t unix_time, Json dps);

/// {"dpId": [ids]}: the data points a refresh (command 18) asks for, by number.
Json update_dps_payload(std::span<const int> ids);

/// The data points of a status reply or report: its "dps" member, or from 3.4 on also that of
/// its "data" member ({"protocol": 4, "t": ..., "data": {"dps": {...}}}); nullptr when it has
/// neither as an object.
const Json* reported_data_points(const Json& payload, bool wrapped_too);

}  // namespace tuya
