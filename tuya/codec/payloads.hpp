#pragma once
// The payloads of the requests a client sends, with their members in the order devices expect.
#include <cstdint>
#include <string_view>

#include "tuya/codec/json.hpp"

namespace tuya {

/// {"gwId": gateway_id, "devId": device_id}
Json status_query_payload(std::string_view gateway_id, std::string_view device_id);

/// {"devId": device_id, "uid": "", "t": unix_time, "dps": dps}
Json set_payload(std::string_view device_id, std::int64_t unix_time, Json dps);

}  // namespace tuya
