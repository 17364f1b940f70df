/*
 * Carries out one schedule subcommand: the words become a single request line, which goes to
 * dusteld over a freshly opened control link, and the reply is printed as text or JSON.
 * async_schedule drives this; it closes the link as soon as the reply is in, then sorts the reply
 * into not understood, refused or done. A list is laid out by schedules_text, and a change is
 * worded by changed. Both use text_of, which puts a placeholder where a member is missing.
 */
#include "ctl/schedule.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "ctl/control_link.hpp"
#include "ctl/schedule_words.hpp"
#include "formats/control_protocol.hpp"
#include "formats/schedule_requests.hpp"
#include "tuya/codec/json_writer.hpp"

namespace dustel::ctl {
namespace {

using tuya::Json;

// Only adding sends a whole schedule. Remove, enable and disable point at a stored one by its id,
// and what is left, such as list or pause, travels as the operation alone.
std::string request_line(const ScheduleWords& words) {
    if (words.what == "add") return formats::schedule_add_request(schedule_of(words));
    if (words.what == "remove" || words.what == "enable" || words.what == "disable")
        return formats::schedule_request(words.what, words.id);
    return formats::schedules_request(words.what);
}

// Absent and null are treated alike and give `none`. A string is shown bare and anything else as
// compact JSON, so the number 45 reads 45 without a case of its own.
std::string text_of(const Json& object, const char* name, std::string none = "-") {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return none;
    return found->is_string() ? found->get<std::string>() : tuya::compact_json(*found);
}

// A day that is not a string is kept as its JSON text rather than dropped; days_text then shows it
// after the days it knows.
std::vector<std::string> days_of(const Json& schedule) {
    std::vector<std::string> days;
    for (const Json& day : schedule.value("days", Json::array()))
        days.push_back(day.is_string() ? day.get<std::string>() : tuya::compact_json(day));
    return days;
}

// "mon-fri at 10:00: clean (mode Edge, speed Max, 45 minutes)"
std::string described(const Json& schedule) {
    std::string text = days_text(days_of(schedule)) + " at " + text_of(schedule, "time") + ": " +
                       text_of(schedule, "action");
    std::string details;
    // The empty default makes a missing member vanish here instead of showing as a dash. The comma
    // goes in only once something precedes it: speed Max and 45 minutes without a mode give
    // "(speed Max, 45 minutes)".
    for (const char* name : {"mode", "speed"})
        if (const std::string value = text_of(schedule, name, ""); !value.empty())
            details += (details.empty() ? "" : ", ") + std::string(name) + " " + value;
    if (const std::string minutes = text_of(schedule, "minutes", ""); !minutes.empty())
        details += (details.empty() ? "" : ", ") + minutes + " minutes";
    if (!details.empty()) text += " (" + details + ")";
    return text;
}

std::string next_run_text(const Json& schedule) {
    return "next run " + text_of(schedule, "next_run", "none");
}

// What a change printed, as text or JSON.
std::string changed(const ScheduleWords& words, const Json& reply, bool json) {
    if (words.what == "pause" || words.what == "resume") {
        // Where the reply does not say, the request decides: pause counts as paused, resume as
        // running.
        const bool paused = reply.value("paused", words.what == "pause");
        if (json) return tuya::compact_json(Json{{"paused", paused}});
        return paused ? "Paused all schedules: none runs until 'dustelctl schedule resume'."
                      : "Resumed the schedules.";
    }
    // The confirmation is built from the id that was asked for, not from the reply; async_schedule
    // calls this only after ruling out an error.
    if (words.what == "remove") {
        if (json) return tuya::compact_json(Json{{"id", words.id}, {"removed", true}});
        return "Removed schedule " + words.id + ".";
    }
    // Without a schedule in the reply, the JSON form prints an empty object and the text falls
    // back to placeholders.
    const Json schedule = reply.value("schedule", Json::object());
    if (json) return tuya::compact_json(schedule);
    const std::string id = text_of(schedule, "id");
    if (words.what == "add")
        return "Added schedule " + id + ", " + described(schedule) + "; " +
               next_run_text(schedule) + ".";
    if (words.what == "enable")
        return "Enabled schedule " + id + "; " + next_run_text(schedule) + ".";
    return "Disabled schedule " + id + ".";
}

}  // namespace

// Days, time and action are always sent. An empty mode or speed and zero minutes mean "not given",
// and those members are left out rather than sent blank.
Json schedule_of(const ScheduleWords& words) {
    Json schedule = Json::object();
    schedule["days"] = words.days;
    schedule["time"] = words.time;
    schedule["action"] = words.action;
    if (!words.mode.empty()) schedule["mode"] = words.mode;
    if (!words.speed.empty()) schedule["speed"] = words.speed;
    if (words.minutes != 0) schedule["minutes"] = words.minutes;
    return schedule;
}

std::string schedules_text(const Json& view) {
    const std::string zone = text_of(view, "timezone");
    const Json schedules = view.value("schedules", Json::array());
    std::string text;
    if (schedules.empty()) {
        text = "No schedules (dusteld's time zone is " + zone + ").";
    } else {
        text = "Schedules in dusteld's time zone, " + zone + ":";
        using Row = std::array<std::string, 7>;
        std::vector<Row> rows{
            {"ID", "ENABLED", "DAYS", "TIME", "ACTION", "MODE/SPEED/MINUTES", "NEXT RUN"}};
        for (const Json& schedule : schedules) {
            // Only a clean shows its settings, with a dash for each one missing: mode Edge and 45
            // minutes without a speed read "Edge/-/45". Other actions get a single dash.
            const bool clean = text_of(schedule, "action") == "clean";
            rows.push_back({text_of(schedule, "id"),
                            schedule.value("enabled", false) ? "yes" : "no",
                            days_text(days_of(schedule)), text_of(schedule, "time"),
                            text_of(schedule, "action"),
                            clean ? text_of(schedule, "mode") + "/" + text_of(schedule, "speed") +
                                        "/" + text_of(schedule, "minutes")
                                  : "-",
                            text_of(schedule, "next_run")});
        }
        // The header row is measured with the rest, so a column is never narrower than its title.
        std::array<std::size_t, 7> widths{};
        for (const Row& row : rows)
            for (std::size_t i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], row[i].size());
        for (const Row& row : rows) {
            std::string line = " ";
            for (std::size_t i = 0; i < row.size(); ++i) {
                line += " " + row[i];
                // Padding to the width plus one, and the space before the next cell, leave two
                // blanks between columns. The last column is not padded, so lines carry no
                // trailing blanks.
                if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 1, ' ');
            }
            text += "\n" + line;
        }
    }
    // Added after the empty-list sentence as well as after the table.
    if (view.value("paused", false))
        text += "\nAll schedules are paused: none runs until 'dustelctl schedule resume'.";
    return text;
}

asio::awaitable<int> async_schedule(ScheduleWords words, std::optional<std::string> path,
                                    std::string device_id, bool json, Output output,
                                    Timing timing) {
    // Prints the one-line reason and hands back the exit status, so each case where no dusteld can
    // serve the request is a single co_return.
    const auto elsewhere = [&](const std::string& why) {
        output.err(failure_line("schedules live in dusteld: " + why));
        return EXIT_UNREACHABLE;
    };
    if (!path) co_return elsewhere("no dusteld serves " + device_id);
    Json reply;
    // Whatever is thrown while building the request, connecting or waiting for the reply ends as
    // one error line and a status, not as an exception to the caller.
    try {
        const auto link = co_await ControlLink::open(*path, device_id, timing.control_reply);
        if (!link) co_return elsewhere("no dusteld answers on " + *path);
        reply = co_await link->request(request_line(words), timing.control_reply);
        link->close();
    } catch (const std::exception& e) {
        output.err(failure_line(e.what()));
        co_return EXIT_UNREACHABLE;
    }
    // Tested ahead of the general error, so that a dustel answering in dusteld's place gets its
    // own wording.
    if (formats::unknown_op_reply(reply))
        co_return elsewhere("the program on " + *path + " is dustel, which has none");
    if (const auto error = formats::reply_error(reply)) {
        // dusteld checked the schedule as it stores any: the command line's mistake.
        if (reply.contains("field")) {
            output.err(failure_line("error: " + *error));
            co_return program::EXIT_USAGE;
        }
        output.err(failure_line("dusteld on " + *path + ": " + *error));
        co_return EXIT_UNREACHABLE;
    }
    if (words.what == "list") {
        // Checked before printing in either form, so a reply without the array is reported instead
        // of passing for an empty list.
        if (!reply.contains("schedules") || !reply["schedules"].is_array()) {
            output.err(
                failure_line("dusteld on " + *path + " answered the list without \"schedules\""));
            co_return EXIT_UNREACHABLE;
        }
        output.out(json ? tuya::compact_json(reply) : schedules_text(reply));
    } else {
        output.out(changed(words, reply, json));
    }
    co_return program::EXIT_DONE;
}

}  // namespace dustel::ctl
