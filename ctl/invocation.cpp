/*
 * Turns dustelctl's arguments into an Invocation, or into the Exit that ends the run. define()
 * builds the CLI11 table and binds its options to fields of an Invocation and a ScheduleText, so
 * both must live until the parse is over. parse_invocation first spells out the long options,
 * which also yields the places of the local keys, then lets CLI11 fill the fields, reads off the
 * subcommand's name and last runs the checks that CLI11 was not given. Those checks return nothing
 * when they have no objection, and the first problem found is the only one reported.
 */
#include "ctl/invocation.hpp"

#include <CLI/CLI.hpp>
#include <optional>

#include "ctl/output.hpp"
#include "ctl/schedule_words.hpp"
#include "dustel/version.hpp"
#include "formats/schedule_requests.hpp"
#include "formats/socket_path.hpp"
#include "program/command_line.hpp"
#include "program/long_options.hpp"
#include "service/commands.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::ctl {
namespace {

using service::find_vacuum_command;
using service::member_list;
using service::vacuum_commands;
using service::VacuumCommand;

constexpr const char* DESCRIPTION =
    "Asks or tells a Dustel robot vacuum one thing over the local network, one connection per "
    "run: through the running dustel's control socket when one answers there, else directly.";
constexpr const char* FOOTER =
    "Run 'dustelctl SUBCOMMAND --help' for a subcommand's own help.\n"
    "Exit status: 0 done, 1 the vacuum could not be reached, did not answer or refused the\n"
    "command, 2 usage error.";

constexpr const char* SUBCOMMAND_FOOTER =
    "The options of dustelctl (credentials, --json, --direct, --socket, --verbose) may come\n"
    "before or after the subcommand; 'dustelctl --help' lists them.";

std::string subcommand_list(const CLI::App& app) {
    std::string list;
    // With an empty filter CLI11 returns all subcommands defined, in contrast to the call without
    // arguments, which returns those found on the command line.
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (!list.empty()) list += ", ";
        list += sub->get_name();
    }
    return list;
}

// The allowed values go into the description itself, so they show in the program's list of
// subcommands and not only in the subcommand's own help.
std::string command_description(const VacuumCommand& command) {
    std::string text(command.description);
    if (!command.argument.empty()) text += " (" + member_list(command) + ")";
    return text;
}

// What `schedule` was given, as the command line gave it, until it is checked.
struct ScheduleText {
    // Such as "mon-fri" or "sat,sun". Only `schedule add` fills these two; they stay empty for the
    // other subcommands.
    std::string days;
    std::string time;
};

// The days and time read, and what goes only with a clean (or only through dusteld) refused,
// before anything is asked.
std::optional<program::Exit> check_schedule(Invocation& invocation, const ScheduleText& text) {
    if (invocation.subcommand != "schedule") return std::nullopt;
    // Tested before the add-only part, so that --direct is refused for list, pause and the rest as
    // well.
    if (invocation.direct)
        return usage_error("schedules live in dusteld: --direct does not go with schedule");
    ScheduleWords& words = invocation.schedule;
    // The other schedule subcommands take at most an ID, which is passed on as given.
    if (words.what != "add") return std::nullopt;
    // Holds either the days read or, as a string, the text of the error.
    auto days = parse_days(text.days);
    if (const auto* error = std::get_if<std::string>(&days)) return usage_error(*error);
    words.days = std::get<std::vector<std::string>>(std::move(days));
    const auto time = parse_time(text.time);
    if (!time)
        return usage_error("TIME " + tuya::literal_text(text.time) +
                           " is not a time of day; use HH:MM, from 00:00 to 23:59");
    words.time = *time;
    // Zero can stand for "not given" because the option's range starts at 1, so nobody can type
    // it. An empty --mode or --speed counts as not given too.
    const struct {
        const char* option;
        bool given;
    } clean_only[] = {{"--mode", !words.mode.empty()},
                      {"--speed", !words.speed.empty()},
                      {"--minutes", words.minutes != 0}};
    // For `schedule add daily 09:00 home --minutes 30`, mode and speed are empty and pass;
    // --minutes is given while the action is home, so the error names --minutes and home.
    for (const auto& option : clean_only)
        if (option.given && words.action != "clean")
            return usage_error(std::string(option.option) + " goes only with clean, not with " +
                               words.action);
    // Each name serves twice: as the option in the message and as the vacuum command whose values
    // apply. Both must stay in the command table, since the lookup's result is dereferenced
    // without a test for null.
    for (const auto& [name, value] : {std::pair{"mode", &words.mode}, {"speed", &words.speed}}) {
        if (value->empty()) continue;
        if (const auto error = service::argument_error(*find_vacuum_command(name), *value))
            return usage_error("--" + std::string(name) + ": " + *error);
    }
    return std::nullopt;
}

// `dustelctl schedule ...`, its values landing in `words` and `text`.
CLI::App* define_schedule(CLI::App& app, ScheduleWords& words, ScheduleText& text) {
    CLI::App* schedule = app.add_subcommand(
        "schedule", "list or change dusteld's schedules (through its control socket)");
    // Exactly one. parse_invocation takes the front of the parsed list and relies on there being
    // one.
    schedule->require_subcommand(1);
    schedule->add_subcommand("list",
                             "print the schedules with their next runs, and whether they are "
                             "paused");
    CLI::App* add = schedule->add_subcommand(
        "add", "add a schedule: on DAYS at TIME (in dusteld's time zone), clean or send home");
    add->add_option("DAYS", text.days,
                    "mon, tue, wed, thu, fri, sat, sun, a range (mon-fri), several separated by "
                    "commas (sat,sun), or daily")
        ->required();
    add->add_option("TIME", text.time, "HH:MM, 24 h")->required();
    // Not required: when it is left out, `words.action` keeps the value it started with.
    add->add_option("ACTION", words.action, "clean (the default) or home")
        ->check(CLI::IsMember({"clean", "home"}));
    // The values are only listed here, not checked; check_schedule does that with the same
    // argument_error that serves the mode subcommand.
    add->add_option("--mode", words.mode,
                    "clean in this work mode, else automatically (" +
                        member_list(*find_vacuum_command("mode")) + ")")
        ->type_name("MODE");
    add->add_option(
           "--speed", words.speed,
           "set this suction level first (" + member_list(*find_vacuum_command("speed")) + ")")
        ->type_name("SPEED");
    add->add_option("--minutes", words.minutes,
                    "after this many minutes, pause the vacuum and send it home")
        ->type_name("N")
        ->check(CLI::Range(1, formats::MAX_MINUTES));
    // All three write to the same `words.id`, which works because only one of them can be given
    // per run.
    const std::pair<const char*, const char*> by_id[] = {
        {"remove", "remove the schedule ID (schedule list shows the ids)"},
        {"enable", "let the schedule ID run again"},
        {"disable", "hold the schedule ID back until it is enabled"}};
    for (const auto& [what, description] : by_id)
        schedule->add_subcommand(what, description)
            ->add_option("ID", words.id, "the schedule's id")
            ->required();
    schedule->add_subcommand("pause", "hold all schedules back (holidays), until resume");
    schedule->add_subcommand("resume", "let the schedules run again");
    return schedule;
}

// Nothing for a subcommand that is not a vacuum command. A command without an argument goes
// through argument_error as well, with whatever `argument` held before the parse.
std::optional<program::Exit> check_member(const Invocation& invocation) {
    const VacuumCommand* command = find_vacuum_command(invocation.subcommand);
    if (command == nullptr) return std::nullopt;
    if (const auto error = service::argument_error(*command, invocation.argument))
        return usage_error(*error);
    return std::nullopt;
}

// The command line's table, its values landing in `invocation` and `schedule`.
void define(CLI::App& app, Invocation& invocation, ScheduleText& schedule) {
    // Options of the program may follow the subcommand: `dustelctl status --json`.
    app.fallthrough();
    // Exactly one here too, for the same reason as under schedule: its name is read from the front
    // of the parsed list.
    app.require_subcommand(1);
    app.footer(FOOTER);
    program::add_credential_options(app, {invocation.config, invocation.device_id, invocation.ip,
                                          invocation.local_code, "DEVICE_ID", "LOCAL_CODE"});
    app.add_flag("--json", invocation.json,
                 "print one JSON object instead of text (watch: one per line)");
    app.add_flag("--direct", invocation.direct,
                 "connect to the vacuum itself, even when a running dustel serves it");
    app.add_option("--socket", invocation.socket,
                   "dustel's control socket (default: control_socket in the credentials file, "
                   "else " +
                       std::string(formats::CONTROL_SOCKET_DIRECTORY) + "/DEVICE_ID.sock)")
        ->type_name("PATH");
    app.add_flag("-v,--verbose", invocation.verbose,
                 "log at DEBUG level: connects, every frame sent and received");
    app.set_version_flag("--version", "dustelctl " + std::string(VERSION),
                         "print dustelctl's version and exit");

    // The subcommands that get the common footer at the end, those nested under schedule included.
    std::vector<CLI::App*> subs;
    // A CLI11 subcommand copies settings such as fallthrough from its parent when it is added, so
    // those must be set before this first one.
    CLI::App* scan = app.add_subcommand(
        "scan", "list the devices that announce themselves on the local network");
    // The 6 in the help is only text; the default itself is what `invocation.seconds` holds before
    // the parse. The two must be changed together.
    scan->add_option("--seconds", invocation.seconds, "how long to listen (default 6)")
        ->type_name("N")
        ->check(CLI::Range(1, 3600));
    subs.push_back(scan);
    subs.push_back(app.add_subcommand("status", "print the vacuum's state and exit"));
    subs.push_back(
        app.add_subcommand("watch", "print every change the vacuum reports, until Ctrl-C"));
    // A new entry in the command table becomes a subcommand here without further code. Those with
    // an argument share `invocation.argument`, as one run has one subcommand.
    for (const auto& command : vacuum_commands()) {
        CLI::App* sub = app.add_subcommand(std::string(command.name), command_description(command));
        if (!command.argument.empty())
            sub->add_option(std::string(command.argument), invocation.argument,
                            "one of: " + member_list(command))
                ->type_name("")
                ->required();
        subs.push_back(sub);
    }
    CLI::App* schedules = define_schedule(app, invocation.schedule, schedule);
    subs.push_back(schedules);
    // schedule's own subcommands are not in the app's list, so they are added one by one.
    for (CLI::App* sub : schedules->get_subcommands({})) subs.push_back(sub);
    // Replaces the program's footer, which each subcommand took over from its parent when it was
    // added.
    for (CLI::App* sub : subs) sub->footer(SUBCOMMAND_FOOTER);
}

}  // namespace

// The refusals worded here all pass through this, so they share the "error: " prefix, the closing
// newline and the usage exit status.
program::Exit usage_error(std::string_view message) {
    return program::Exit{program::EXIT_USAGE, "",
                         failure_line("error: " + std::string(message)) + "\n"};
}

// Builds the whole table but parses nothing: spell_out_long_options needs the app's options to
// find the keys. The two locals only give the bindings something to point at. A problem in the
// spelling is dropped here; parse_invocation is where it is reported.
std::vector<program::SecretSpan> local_code_places(const std::vector<std::string>& args) {
    Invocation ignored;
    ScheduleText text;
    CLI::App app{DESCRIPTION, "dustelctl"};
    define(app, ignored, text);
    return program::spell_out_long_options(app, args).keys;
}

std::variant<Invocation, program::Exit> parse_invocation(const std::vector<std::string>& args) {
    Invocation invocation;
    ScheduleText schedule;
    CLI::App app{DESCRIPTION, "dustelctl"};
    define(app, invocation, schedule);
    const program::SpelledOut spelled = program::spell_out_long_options(app, args);
    // CLI11's messages quote the arguments they could not place, and a key that begins with '-'
    // reads as an option: every key given is taken out of the text.
    const auto error = [&](std::string message) {
        // The places were found in `args` as given, so those go along with them, not the
        // spelled-out arguments.
        return usage_error(program::hide_local_keys(std::move(message), args, spelled.keys));
    };
    // Ends the run before CLI11 sees arguments whose long options could not be spelled out.
    if (spelled.problem) return error(*spelled.problem);

    // The function given here words a failed parse. For `dustelctl stauts` no subcommand was
    // parsed and "stauts" is left over, so the message names that word and lists the subcommands
    // that exist.
    const auto exit = program::parse_command_line(app, spelled.args, [&](std::string message) {
        // A word that names no subcommand is left over, and CLI11 only says that none was given.
        if (app.get_subcommands().empty() && !app.remaining().empty())
            return error(tuya::literal_text(app.remaining().front()) +
                         " is not a subcommand; choose one of: " + subcommand_list(app));
        // So it is with a word after schedule; CLI11 may have left it to the program.
        if (const CLI::App* schedule = app.get_subcommand("schedule");
            schedule->parsed() && schedule->get_subcommands().empty() &&
            !app.remaining(true).empty())
            return error(
                tuya::literal_text(app.remaining(true).front()) +
                " is not a schedule subcommand; choose one of: " + subcommand_list(*schedule));
        // Other failures keep CLI11's own wording, still with the keys taken out.
        return error(std::move(message));
    });
    if (exit) return *exit;
    // Called without a filter, this returns only the subcommands parsed. The list cannot be empty
    // here, since a run without a subcommand has failed above.
    invocation.subcommand = app.get_subcommands().front()->get_name();
    // Must be set before check_schedule, which reads it to tell add from the others.
    if (invocation.subcommand == "schedule")
        invocation.schedule.what =
            app.get_subcommand("schedule")->get_subcommands().front()->get_name();
    if (auto exit = check_member(invocation)) return *exit;
    if (auto exit = check_schedule(invocation, schedule)) return *exit;
    return invocation;
}

}  // namespace dustel::ctl
