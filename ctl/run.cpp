#include "ctl/run.hpp"

#include <asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "ctl/direct_vacuum.hpp"
#include "ctl/schedule.hpp"
#include "ctl/send_command.hpp"
#include "ctl/socket_vacuum.hpp"
#include "ctl/status.hpp"
#include "ctl/watch.hpp"
#include "formats/failure_text.hpp"
#include "formats/socket_path.hpp"
#include "program/announced_address.hpp"

namespace dustel::ctl {
namespace {

// The socket this run looks for dustel on: --socket, else the credentials file's, else the one
// dustel makes for the vacuum's id. None when the id cannot name one: no dustel listens there.
std::optional<std::string> socket_path(const Invocation& invocation,
                                       const program::Target& target) {
    if (!invocation.socket.empty()) return invocation.socket;
    try {
        return formats::control_socket_path(target.control_socket, target.device_id);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// --ip auto: the address and version the vacuum announces, or an exit status.
asio::awaitable<std::optional<int>> find_vacuum(program::Target& target, const Output& output,
                                                const Timing& timing) {
    if (output.transient)
        output.transient("listening up to " + tuya::duration_text(timing.discovery_window) +
                         " for the announcement of " + target.device_id);
    bool found = false;
    try {
        found = co_await program::async_adopt_announcement(
            target.device_id, timing.discovery_window, target.ip, target.version);
    } catch (const std::system_error& e) {
        if (output.transient) output.transient("");
        output.err(failure_line("cannot listen for announcements: " + std::string(e.what())));
        co_return EXIT_UNREACHABLE;
    }
    if (output.transient) output.transient("");
    if (!found) {
        output.err(failure_line(target.device_id + " did not announce itself within " +
                                tuya::duration_text(timing.discovery_window) +
                                "; is it on this network?"));
        co_return EXIT_UNREACHABLE;
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<int> async_run(Invocation invocation, program::Target target, Output output,
                               Timing timing) {
    // Schedules live in dusteld: asked only there, never of the vacuum.
    if (invocation.subcommand == "schedule") {
        auto path = socket_path(invocation, target);
        co_return co_await async_schedule(std::move(invocation.schedule), std::move(path),
                                          target.device_id, invocation.json, std::move(output),
                                          timing);
    }
    // A vacuum of this kind serves one client at a time: while dustel runs, it holds the link,
    // and a direct connection would be refused or knock dustel off. dustel serves in its place.
    std::shared_ptr<ControlLink> control;
    if (!invocation.direct) {
        if (const auto path = socket_path(invocation, target)) {
            try {
                control = co_await ControlLink::open(*path, target.device_id, timing.control_reply);
            } catch (const std::exception& e) {
                output.err(failure_line(e.what()));
                co_return EXIT_UNREACHABLE;
            }
        }
    }
    bool found_by_announcement = false;
    if (target.ip == program::AUTO_ADDRESS) {
        // dustel knows where the vacuum is; without it, the vacuum's announcement tells.
        if (control && !control->vacuum_ip().empty()) {
            target.ip = control->vacuum_ip();
            if (const auto version = tuya::parse_supported_version(control->vacuum_version()))
                target.version = *version;
        } else if (const auto status = co_await find_vacuum(target, output, timing)) {
            co_return *status;
        } else {
            found_by_announcement = true;
        }
    }
    std::shared_ptr<Dustel> vacuum;
    try {
        // The device checks the key, and will refuse a protocol version it cannot speak.
        vacuum = Dustel::create(co_await asio::this_coro::executor, target.device_id, target.ip,
                                target.local_code,
                                tuya::DeviceOptions{.port = target.port,
                                                    .version = target.version,
                                                    .connect_timeout = timing.connect_timeout,
                                                    .ping_interval = timing.ping_interval});
    } catch (const std::exception& e) {
        output.err(failure_line(e.what()));
        co_return EXIT_UNREACHABLE;
    }
    RunContext context{nullptr, target, invocation.json, output, timing};
    if (control) {
        context.vacuum = std::make_shared<SocketVacuum>(std::move(control), target, output, timing);
    } else {
        context.vacuum = std::make_shared<DirectVacuum>(std::move(vacuum), target, output, timing,
                                                        found_by_announcement);
    }

    // What is thrown out of a subcommand is a connect that failed: refused, timed out, or an
    // address that does not resolve; or dustel's control socket that failed meanwhile.
    std::string failure;
    try {
        if (invocation.subcommand == "status") co_return co_await async_status(context);
        if (invocation.subcommand == "watch") co_return co_await async_watch(context);
        // The argument was checked against the table with the command line.
        auto command = service::resolve_command(invocation.subcommand, invocation.argument);
        if (auto* resolved = std::get_if<service::ResolvedCommand>(&command))
            co_return co_await async_send_command(context, std::move(*resolved));
        failure = "no subcommand " + invocation.subcommand;
    } catch (const ControlSocketFailure& e) {
        output.err(failure_line(e.what()));
        co_return EXIT_UNREACHABLE;
    } catch (const std::exception& e) {
        failure = formats::failure_text(e);
    }
    output.err(failure_line("cannot connect to " + target.where() + ": " + failure));
    co_return EXIT_UNREACHABLE;
}

}  // namespace dustel::ctl
