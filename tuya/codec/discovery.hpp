#pragma once
// The datagrams of discovery. Devices announce themselves by UDP broadcast about every 5 s:
//   3.1 on port 6666: a 55AA frame, command 0, return code, plain JSON, CRC-32
//   3.3 on port 6667: the same with command 0x13 and the JSON AES-ECB encrypted
//   3.4 on port 6667: as 3.3 with command 0x23
//   3.5 on port 7000 (older firmware: 6667): a sealed 3.5 frame (sealed_frame.hpp)
// all encrypted ones under the fixed key MD5("yGAdlopoPVldABfn"). Many 3.5 devices announce
// only when a client asks: its probe is a sealed 3.5 frame of {"from":"app","ip":"<its address>"}
// broadcast to port 7000, and they answer with their announcement on port 7000.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuya/codec/json.hpp"

namespace tuya {

inline constexpr std::uint16_t DISCOVERY_PORT_PLAIN = 6666;
inline constexpr std::uint16_t DISCOVERY_PORT_ENCRYPTED = 6667;
inline constexpr std::uint16_t DISCOVERY_PORT_3_5 = 7000;
/// The command of a client's probe.
inline constexpr std::uint32_t DISCOVERY_PROBE_COMMAND = 0x25;

/// What a device says of itself.
struct Announcement {
    std::string id;  // "gwId"
    std::string ip;
    std::string version;
    std::string product_key;  // "productKey", empty when absent
    bool encrypted = false;   // "encrypt"
    Json fields;              // the whole announcement, as sent
};

/// The announcement a datagram carries; nothing for a client's probe, which is no device.
/// Anything else — another form, a bad CRC or tag, JSON without a "gwId" and an "ip" text —
/// is an std::invalid_argument (an InvalidMessage for framing faults) saying what is wrong.
std::optional<Announcement> decode_announcement(std::string_view datagram);

/// A probe from a client at `client_ip`.
std::string discovery_probe(std::string_view client_ip);

/// An announcement datagram of `version` for `fields` (a JSON object), as a device sends it;
/// for simulated devices.
std::string announcement_datagram(std::string_view version, const Json& fields);

}  // namespace tuya
