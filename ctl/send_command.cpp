/*
 * Sends one resolved command through the run's vacuum and turns the answer into a printed line and
 * an exit status. async_send_command treats a refusal, a missing acknowledgement and an
 * acknowledgement as separate outcomes; only the last goes to the normal output, the others to the
 * error output. The same code serves whichever route the vacuum object stands for.
 */
#include "ctl/send_command.hpp"

#include "formats/refusal.hpp"
#include "formats/value_text.hpp"
#include "tuya/codec/json_writer.hpp"

namespace dustel::ctl {

using service::ResolvedCommand;

// The argument is left off, with its space, when the command has none.
std::string command_words(const ResolvedCommand& command) {
    std::string words(command.name());
    if (!command.command().argument.empty()) words += " " + command.argument();
    return words;
}

asio::awaitable<int> async_send_command(RunContext context, ResolvedCommand command) {
    const CommandAnswer answer = co_await context.vacuum->async_command(command);
    // Tested before the acknowledgement, because a refused command has none either and would
    // otherwise be reported with the failure text, losing the vacuum's reason.
    if (answer.refused) {
        // The vacuum answered the command, and refused it.
        context.output.err(failure_line("sent " + command_words(command) + " (" +
                                        tuya::compact_json(command.data_points()) + ") to " +
                                        context.target.where() + " " + context.route() + "; " +
                                        formats::refusal_text(*answer.refused)));
        co_return EXIT_UNREACHABLE;
    }
    if (!answer.acknowledgement) {
        context.output.err(failure_line(answer.failure));
        co_return EXIT_UNREACHABLE;
    }
    context.output.out(context.json
                           ? acknowledgement_json(context, command, *answer.acknowledgement)
                           : acknowledgement_text(context, command));
    co_return program::EXIT_DONE;
}

// Opens with the same facts as the refusal line above: the words, the data points sent, the target
// and the route.
std::string acknowledgement_text(const RunContext& context, const ResolvedCommand& command) {
    return "Sent " + command_words(command) + " (" + tuya::compact_json(command.data_points()) +
           ") to " + context.target.where() + " " + context.route() +
           "; the vacuum acknowledged it.";
}

// "dps" is what was sent, while "reply" holds what came back, so the two can be compared in one
// line of output.
std::string acknowledgement_json(const RunContext& context, const ResolvedCommand& command,
                                 const tuya::Message& reply) {
    tuya::Json object = tuya::Json::object();
    object["id"] = context.target.device_id;
    object["ip"] = context.target.ip;
    object["version"] = context.target.version.text();
    object["command"] = std::string(command.name());
    object["dps"] = command.data_points();
    tuya::Json shown_reply = tuya::Json::object();
    shown_reply["command"] = reply.command;
    shown_reply["sequence"] = reply.sequence;
    shown_reply["payload"] = formats::json_writable(reply.payload);
    object["reply"] = std::move(shown_reply);
    return tuya::compact_json(object);
}

}  // namespace dustel::ctl
