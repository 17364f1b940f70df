#include "ctl/run.hpp"

#include <asio/this_coro.hpp>
#include <exception>
#include <string>

#include "ctl/commands.hpp"
#include "ctl/send_command.hpp"
#include "ctl/status.hpp"
#include "ctl/watch.hpp"

namespace dustel::ctl {

asio::awaitable<int> async_run(Invocation invocation, Target target, Output output, Timing timing) {
    Session session{nullptr, target, invocation.json, output, timing};
    try {
        // The device checks the key, and will refuse a protocol version it cannot speak.
        session.vacuum = Dustel::create(co_await asio::this_coro::executor, target.device_id,
                                        target.ip, target.local_code, target.port, std::nullopt,
                                        target.version, timing.connect_timeout);
    } catch (const std::exception& e) {
        output.err(failure_line(e.what()));
        co_return EXIT_UNREACHABLE;
    }
    session.vacuum->set_ping_interval(timing.ping_interval);

    // What is thrown out of a subcommand is a connect that failed: refused, timed out, or an
    // address that does not resolve.
    std::string failure;
    try {
        if (invocation.subcommand == "status") co_return co_await async_status(session);
        if (invocation.subcommand == "watch") co_return co_await async_watch(session);
        if (const VacuumCommand* command = find_vacuum_command(invocation.subcommand))
            co_return co_await async_send_command(session, *command, invocation.argument);
        failure = "no subcommand " + invocation.subcommand;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    output.err(failure_line("cannot connect to " + target.where() + ": " + failure));
    co_return EXIT_UNREACHABLE;
}

}  // namespace dustel::ctl
