/*
 * Turns the control socket's lines into typed requests and replies, and back. A request passes the
 * UTF-8 check and the JSON reader before its "op" picks the variant; what fails on the way is
 * thrown as std::invalid_argument. On the other side read_reply makes the object that the
 * remaining readers take, and each of them looks only at the members it needs. Builders and
 * readers agree through the spelling of the members and the UNKNOWN_OP words, so a change to one
 * needs its match in the other.
 */
#include "formats/control_protocol.hpp"

#include <stdexcept>

#include "formats/refusal.hpp"
#include "formats/value_text.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/utf8.hpp"

namespace dustel::formats {
namespace {

using tuya::Json;

std::string op_line(std::string_view op) {
    Json request = Json::object();
    request["op"] = op;
    return tuya::compact_json(request);
}

// Members a request may not carry are refused rather than ignored: a client that misspells
// "dps" learns it at once instead of wondering why nothing happened.
void only(const Json& request, std::initializer_list<std::string_view> members,
          std::string_view op) {
    for (const auto& [name, value] : request.items()) {
        bool known = false;
        for (const auto member : members) known = known || name == member;
        if (!known)
            throw std::invalid_argument("unknown member " + tuya::literal_text(name) + " in a " +
                                        std::string(op) + " request");
    }
}

// The reference points into object and lasts only as long as it does. `what` opens the error text,
// as in "a report without "time"".
const Json& member(const Json& object, std::string_view name, std::string_view what) {
    const auto found = object.find(std::string(name));
    if (found == object.end())
        throw std::invalid_argument(std::string(what) + " without \"" + std::string(name) + "\"");
    return *found;
}

std::string text_member(const Json& object, std::string_view name, std::string_view what) {
    const Json& value = member(object, name, what);
    if (!value.is_string())
        throw std::invalid_argument(std::string(what) + " whose \"" + std::string(name) +
                                    "\" is not text");
    return value.get<std::string>();
}

// Returns a copy, so the result outlives the reply it was taken from.
Json object_member(const Json& object, std::string_view name, std::string_view what) {
    const Json& value = member(object, name, what);
    if (!value.is_object())
        throw std::invalid_argument(std::string(what) + " whose \"" + std::string(name) +
                                    "\" is not an object");
    return value;
}

// The words every unknown op is answered with; a client tells such a reply by them.
constexpr std::string_view UNKNOWN_OP = "unknown op ";

// "status, set or watch", and the program's own after them.
std::string op_list(const std::vector<std::string>& served) {
    std::vector<std::string> ops{"status", "set", "watch"};
    ops.insert(ops.end(), served.begin(), served.end());
    std::string list;
    // No separator before the first, " or " before the last, ", " between: with "schedules" served
    // this gives "status, set, watch or schedules".
    for (std::size_t i = 0; i < ops.size(); ++i)
        list += (i == 0 ? "" : i + 1 == ops.size() ? " or " : ", ") + ops[i];
    return list;
}

}  // namespace

// The three built-in ops are matched before the served ones, so a served op of the same name would
// never be reached. Only the built-in ones have their members checked here.
Request parse_request(std::string_view line, const std::vector<std::string>& served) {
    // The reader takes its text as UTF-8; what it would make of other bytes is not for a
    // client to find out.
    if (const auto error = tuya::utf8_error(line))
        throw std::invalid_argument("not UTF-8: " + *error);
    Json request;
    try {
        request = tuya::read_json(line);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("not JSON: ") + e.what());
    }
    if (!request.is_object()) throw std::invalid_argument("a request is a JSON object");
    const auto op = request.find("op");
    if (op == request.end() || !op->is_string())
        throw std::invalid_argument("a request names its \"op\": " + op_list(served));
    // A reference into request: it must not be used once request has been moved from.
    const auto& name = op->get_ref<const std::string&>();
    if (name == "status") {
        only(request, {"op"}, name);
        return StatusRequest{};
    }
    if (name == "watch") {
        only(request, {"op"}, name);
        return WatchRequest{};
    }
    if (name == "set") {
        only(request, {"op", "dps"}, name);
        const auto dps = request.find("dps");
        if (dps == request.end() || !dps->is_object())
            throw std::invalid_argument("a set request carries \"dps\", an object of data points");
        if (dps->empty()) throw std::invalid_argument("a set request sets at least one data point");
        return SetRequest{*dps};
    }
    // This op is the served name and hides the iterator above. It is copied from served, not from
    // request, so moving request into the result cannot spoil it.
    for (const auto& op : served)
        if (name == op) return ServedRequest{op, std::move(request)};
    throw std::invalid_argument(std::string(UNKNOWN_OP) + tuya::literal_text(name) + "; use " +
                                op_list(served));
}

std::string status_request() {
    return op_line("status");
}

std::string set_request(const Json& dps) {
    Json request = Json::object();
    request["op"] = "set";
    request["dps"] = json_writable(dps);
    return tuya::compact_json(request);
}

std::string watch_request() {
    return op_line("watch");
}

std::string error_reply(std::string_view text) {
    Json reply = Json::object();
    reply["error"] = text;
    return tuya::compact_json(reply);
}

std::string acknowledgement_reply(const tuya::Message& acknowledgement) {
    Json shown = Json::object();
    shown["command"] = acknowledgement.command;
    shown["sequence"] = acknowledgement.sequence;
    shown["payload"] = json_writable(acknowledgement.payload);
    Json reply = Json::object();
    // read_acknowledgement insists on this exact boolean before it looks at "reply".
    reply["ok"] = true;
    reply["reply"] = std::move(shown);
    return tuya::compact_json(reply);
}

std::string refusal_reply(std::uint32_t return_code) {
    Json reply = Json::object();
    // The same code goes out twice: as words, which reply_error hands on for people, and as a
    // number, which reply_return_code reads back without parsing the text.
    reply["error"] = refusal_text(return_code);
    reply["return_code"] = return_code;
    return tuya::compact_json(reply);
}

// Compares the start of the text only, as the op's name and the list of served ops follow it.
// Changing UNKNOWN_OP would keep a client from recognising this reply from a server built with the
// old words.
bool unknown_op_reply(const Json& reply) {
    const auto error = reply_error(reply);
    return error && error->starts_with(UNKNOWN_OP);
}

Json read_reply(std::string_view line) {
    Json reply = tuya::read_json(line);
    if (!reply.is_object()) throw std::invalid_argument("a reply that is not a JSON object");
    return reply;
}

std::optional<std::string> reply_error(const Json& reply) {
    const auto error = reply.find("error");
    if (error == reply.end()) return std::nullopt;
    // An "error" that is not text still counts as one, null included, and is given as its JSON.
    return error->is_string() ? error->get<std::string>() : tuya::compact_json(*error);
}

std::optional<std::uint32_t> reply_return_code(const Json& reply) {
    const auto code = reply.find("return_code");
    // The type is tested first, then the range, so that the conversion below cannot wrap:
    // 4294967296 would otherwise become 0, which elsewhere means acceptance. A code outside the
    // range is treated as absent.
    if (code == reply.end() || !code->is_number_integer() || *code < 0 || *code > 0xffffffffu)
        return std::nullopt;
    return code->get<std::uint32_t>();
}

StatusReply read_status_reply(const Json& reply) {
    StatusReply status{text_member(reply, "id", "a status reply"),
                       object_member(reply, "dps", "a status reply")};
    const auto connected = reply.find("connected");
    // Without "connected" the link stays empty and "last_heard" is not looked at. With it,
    // "last_heard" must be there too, though it may be null.
    if (connected == reply.end()) return status;
    const auto last_heard = reply.find("last_heard");
    if (!connected->is_boolean() || last_heard == reply.end())
        throw std::invalid_argument(
            "a status reply whose \"connected\" is not true or false, "
            "or without \"last_heard\"");
    LinkState link{connected->get<bool>()};
    // Null leaves last_heard unset, which is valid. Anything else has to yield a time: a number,
    // or text that does not parse, leaves it unset as well and is caught by the second check.
    if (!last_heard->is_null()) {
        if (last_heard->is_string())
            link.last_heard = parse_utc_timestamp(last_heard->get_ref<const std::string&>());
        if (!link.last_heard)
            throw std::invalid_argument("a status reply whose \"last_heard\" is not a time");
    }
    status.link = link;
    return status;
}

tuya::Message read_acknowledgement(const Json& reply) {
    const auto ok = reply.find("ok");
    // Compared as a JSON value, so 1 or "true" does not pass for true.
    if (ok == reply.end() || *ok != true)
        throw std::invalid_argument("an acknowledgement without \"ok\": true");
    const Json shown = object_member(reply, "reply", "an acknowledgement");
    // Reads a required number of the inner object; one that is missing, not an integer or outside
    // 0 to 4294967295 throws with the member's name.
    const auto word = [&](const char* name) {
        const auto found = shown.find(name);
        if (found == shown.end() || !found->is_number_integer() || *found < 0 ||
            *found > 0xffffffffu)
            throw std::invalid_argument(std::string("an acknowledgement without its ") + name);
        return found->get<std::uint32_t>();
    };
    // A missing payload is read as null, so the two cannot be told apart afterwards.
    const auto payload = shown.find("payload");
    return tuya::Message(word("command"), payload == shown.end() ? Json() : *payload,
                         word("sequence"));
}

ReportLine read_report_line(const Json& line) {
    return {text_member(line, "time", "a report"), object_member(line, "dps", "a report")};
}

}  // namespace dustel::formats
