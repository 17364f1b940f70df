#pragma once
// dustel's control socket, line by line: newline-delimited JSON, one request per line and one
// reply per line; after a watch request, one line per report until the client closes. Both
// ends build and read their lines here, free of I/O.
//
//   {"op":"status"}                   the state, as `dustelctl status --json` prints it, with
//                                     "connected" and "last_heard" after "version"
//   {"op":"set","dps":{"101":true}} {"ok":true,"reply":{"command":7,"sequence":..,"payload":null}}
//                                     or, refused: {"error":"...","return_code":1}
//   {"op":"watch"}                    lines as `dustelctl watch --json` prints them, with
//                                     "connected" and "last_heard" after "time"
//   {"op":<a program's own>, ...}     what the program answers: dusteld serves "schedules"
//                                     (schedule_requests.hpp); dustel serves none
//   anything else                     {"error":"..."}, and the connection is closed
//
// "last_heard" is the UTC time of the latest frame from the vacuum, null before the first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/state_json.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::formats {

/// The longest request line, its newline included. A request is a few dozen bytes; this leaves
/// room for a set of many data points and keeps what one client can make dustel hold small.
inline constexpr std::size_t MAX_REQUEST_LINE = 4096;

struct StatusRequest {};
struct SetRequest {
    tuya::Json dps;  // an object with at least one member
};
struct WatchRequest {};
/// A request whose op the program serves itself, beyond the three every server answers.
struct ServedRequest {
    std::string op;
    /// The whole request, "op" included: its other members are the program's to check.
    tuya::Json request;
};
using Request = std::variant<StatusRequest, SetRequest, WatchRequest, ServedRequest>;

/// The request of one line (its newline taken off); `served` names the ops the program serves
/// beyond status, set and watch. std::invalid_argument, whose text is meant for the client's
/// {"error":...} reply, when the line is no request (not UTF-8 included) or names another op.
Request parse_request(std::string_view line, const std::vector<std::string>& served = {});

/// Request lines, without their newline.
std::string status_request();
std::string set_request(const tuya::Json& dps);
std::string watch_request();

/// Reply lines, without their newline.
std::string error_reply(std::string_view text);
/// {"ok":true,"reply":{"command":..,"sequence":..,"payload":..}}
std::string acknowledgement_reply(const tuya::Message& acknowledgement);
/// {"error":"the vacuum refused the command (return code N)","return_code":N}
std::string refusal_reply(std::uint32_t return_code);

/// A reply line read as JSON; std::invalid_argument when it is not a JSON object.
tuya::Json read_reply(std::string_view line);
/// The text of an {"error":...} reply; nothing for any other.
std::optional<std::string> reply_error(const tuya::Json& reply);
/// Whether `reply` says that its server does not serve the op it was asked: a program that
/// serves fewer requests than the client expected.
bool unknown_op_reply(const tuya::Json& reply);
/// The "return_code" of a reply that tells of a refused command; nothing for any other.
std::optional<std::uint32_t> reply_return_code(const tuya::Json& reply);

/// What the client takes from the replies; std::invalid_argument when a member is missing.
struct StatusReply {
    std::string device_id;
    tuya::Json dps;
    /// Nothing from a dustel that does not say.
    std::optional<LinkState> link{};
};
StatusReply read_status_reply(const tuya::Json& reply);
/// The vacuum's acknowledgement, as the device gave it to dustel.
tuya::Message read_acknowledgement(const tuya::Json& reply);
struct ReportLine {
    std::string time;
    tuya::Json dps;
};
ReportLine read_report_line(const tuya::Json& line);

}  // namespace dustel::formats
