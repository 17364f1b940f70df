#include "ctl/send_command.hpp"

#include "front/refusal.hpp"
#include "front/value_text.hpp"
#include "tuya/codec/json_writer.hpp"

namespace dustel::ctl {

using service::ResolvedCommand;

std::string command_words(const ResolvedCommand& command) {
    std::string words(command.name());
    if (!command.command().argument.empty()) words += " " + command.argument();
    return words;
}

asio::awaitable<int> async_send_command(Session session, ResolvedCommand command) {
    const CommandAnswer answer = co_await session.vacuum->async_command(command);
    if (answer.refused) {
        // The vacuum answered the command, and refused it.
        session.output.err(failure_line("sent " + command_words(command) + " (" +
                                        tuya::compact_json(command.data_points()) + ") to " +
                                        session.target.where() + " " + session.route() + "; " +
                                        front::refusal_text(*answer.refused)));
        co_return EXIT_UNREACHABLE;
    }
    if (!answer.acknowledgement) {
        session.output.err(failure_line(answer.failure));
        co_return EXIT_UNREACHABLE;
    }
    session.output.out(session.json
                           ? acknowledgement_json(session, command, *answer.acknowledgement)
                           : acknowledgement_text(session, command));
    co_return EXIT_DONE;
}

std::string acknowledgement_text(const Session& session, const ResolvedCommand& command) {
    return "Sent " + command_words(command) + " (" + tuya::compact_json(command.data_points()) +
           ") to " + session.target.where() + " " + session.route() +
           "; the vacuum acknowledged it.";
}

std::string acknowledgement_json(const Session& session, const ResolvedCommand& command,
                                 const tuya::Message& reply) {
    tuya::Json object = tuya::Json::object();
    object["id"] = session.target.device_id;
    object["ip"] = session.target.ip;
    object["version"] = session.target.version.text();
    object["command"] = std::string(command.name());
    object["dps"] = command.data_points();
    tuya::Json shown_reply = tuya::Json::object();
    shown_reply["command"] = reply.command;
    shown_reply["sequence"] = reply.sequence;
    shown_reply["payload"] = front::json_writable(reply.payload);
    object["reply"] = std::move(shown_reply);
    return tuya::compact_json(object);
}

}  // namespace dustel::ctl
