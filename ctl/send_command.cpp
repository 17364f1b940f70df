#include "ctl/send_command.hpp"

#include "front/control_protocol.hpp"
#include "front/refusal.hpp"
#include "front/reply_wait.hpp"
#include "front/value_text.hpp"
#include "tuya/codec/json_writer.hpp"

namespace dustel::ctl {
namespace {

std::string command_words(const VacuumCommand& command, const std::string& argument) {
    std::string words(command.name);
    if (!command.argument.empty()) words += " " + argument;
    return words;
}

// The vacuum answered the command, and refused it.
void report_refusal(const Session& session, const VacuumCommand& command,
                    const std::string& argument, std::uint32_t return_code) {
    session.output.err(failure_line("sent " + command_words(command, argument) + " (" +
                                    tuya::compact_json(command.data_points(argument)) + ") to " +
                                    session.target.where() + " " + session.route() + "; " +
                                    front::refusal_text(return_code)));
}

// dustel sends the command on its own connection and passes the vacuum's acknowledgement on.
asio::awaitable<std::optional<tuya::Message>> send_through_dustel(const Session& session,
                                                                  const VacuumCommand& command,
                                                                  const std::string& argument) {
    const tuya::Json reply = co_await session.control->request(
        front::set_request(command.data_points(argument)), session.timing.control_reply);
    if (const auto code = front::reply_return_code(reply)) {
        report_refusal(session, command, argument, *code);
        co_return std::nullopt;
    }
    if (const auto error = front::reply_error(reply)) {
        session.output.err(failure_line("dustel could not send " +
                                        command_words(command, argument) + " to " +
                                        session.target.where() + ": " + *error));
        co_return std::nullopt;
    }
    try {
        co_return front::read_acknowledgement(reply);
    } catch (const std::invalid_argument& e) {
        throw ControlSocketFailure("dustel's control socket " + session.control->path() +
                                   " answered the command with " + e.what());
    }
}

asio::awaitable<std::optional<tuya::Message>> send_directly(const Session& session,
                                                            const VacuumCommand& command,
                                                            const std::string& argument) {
    auto reply_wait = front::ReplyWait::create(session.vacuum->executor());
    co_await command.send(*session.vacuum, argument, reply_wait->callback());
    const auto reply = co_await reply_wait->wait(session.timing.reply_timeout, session.vacuum,
                                                 session.timing.link_check);
    const bool closed = !reply && !session.vacuum->connected();
    co_await async_finish(session);
    if (!reply) {
        session.output.err(failure_line(closed ? closed_without_reply(session)
                                               : session.target.where() + " did not acknowledge " +
                                                     command_words(command, argument) + " within " +
                                                     duration_text(session.timing.reply_timeout) +
                                                     "; is the local key right?"));
    } else if (const auto code = front::refusal(*reply)) {
        report_refusal(session, command, argument, *code);
        co_return std::nullopt;
    }
    co_return reply;
}

}  // namespace

asio::awaitable<int> async_send_command(Session session, const VacuumCommand& command,
                                        std::string argument) {
    std::optional<tuya::Message> reply;
    if (session.control) {
        reply = co_await send_through_dustel(session, command, argument);
    } else {
        reply = co_await send_directly(session, command, argument);
    }
    if (!reply) co_return EXIT_UNREACHABLE;
    session.output.out(session.json ? acknowledgement_json(session, command, argument, *reply)
                                    : acknowledgement_text(session, command, argument));
    co_return EXIT_DONE;
}

std::string acknowledgement_text(const Session& session, const VacuumCommand& command,
                                 const std::string& argument) {
    return "Sent " + command_words(command, argument) + " (" +
           tuya::compact_json(command.data_points(argument)) + ") to " + session.target.where() +
           " " + session.route() + "; the vacuum acknowledged it.";
}

std::string acknowledgement_json(const Session& session, const VacuumCommand& command,
                                 const std::string& argument, const tuya::Message& reply) {
    tuya::Json object = tuya::Json::object();
    object["id"] = session.target.device_id;
    object["ip"] = session.target.ip;
    object["version"] = session.target.version.text();
    object["command"] = std::string(command.name);
    object["dps"] = command.data_points(argument);
    tuya::Json shown_reply = tuya::Json::object();
    shown_reply["command"] = reply.command;
    shown_reply["sequence"] = reply.sequence;
    shown_reply["payload"] = front::json_writable(reply.payload);
    object["reply"] = std::move(shown_reply);
    return tuya::compact_json(object);
}

}  // namespace dustel::ctl
