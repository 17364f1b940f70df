#include "ctl/program.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ctl/invocation.hpp"
#include "ctl/output.hpp"
#include "ctl/run.hpp"
#include "ctl/scan.hpp"
#include "ctl/target.hpp"
#include "program/credentials.hpp"
#include "program/exit.hpp"
#include "program/secret_arguments.hpp"
#include "program/signals.hpp"
#include "tuya/codec/log.hpp"

namespace dustel::ctl {
namespace {

// async_run turns every failure into a line of its own; this is for what it cannot foresee.
int report_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", failure_line(e.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "%s\n", failure_line("unknown failure").c_str());
    }
    return EXIT_UNREACHABLE;
}

// scan needs no credentials: it asks nobody, it only listens.
int run_scan(const Invocation& invocation) {
    tuya::log::configure(invocation.verbose ? tuya::log::Level::debug : tuya::log::Level::error);
    const Output output = Output::standard();
    ScanOptions options;
    options.window = std::chrono::seconds(invocation.seconds);
    options.json = invocation.json;
    options.countdown = output.transient;
    int status = EXIT_UNREACHABLE;
    asio::io_context io;
    asio::co_spawn(io, async_scan(std::move(options), output),
                   [&](std::exception_ptr failure, int result) {
                       status = failure ? report_failure(failure) : result;
                   });
    io.run();
    return status;
}

}  // namespace

void blank_local_code(int argc, char** argv) {
    if (argc < 2) return;
    program::blank_secrets(argv,
                           local_code_places(std::vector<std::string>(argv + 1, argv + argc)));
}

int run_program(int argc, char** argv) {
    program::ignore_broken_pipes();

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The parser works on its own copy; what `ps` shows is blanked before anything else runs.
    blank_local_code(argc, argv);

    auto parsed = parse_invocation(args);
    if (const auto* exit = std::get_if<program::Exit>(&parsed)) return program::finish(*exit);
    const auto& invocation = std::get<Invocation>(parsed);
    if (invocation.subcommand == "scan") return run_scan(invocation);
    auto resolved = resolve_target(invocation);
    if (const auto* exit = std::get_if<program::Exit>(&resolved)) return program::finish(*exit);
    if (const auto& who = std::get<program::Target>(resolved).file_open_to_others) {
        // A key others may read is no secret, but the run is the user's to make.
        const std::string line =
            failure_line("warning: " + program::open_credentials_text(invocation.config, *who));
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    // Connection failures reach the user through the logger at ERROR; --verbose shows the
    // whole conversation.
    tuya::log::configure(invocation.verbose ? tuya::log::Level::debug : tuya::log::Level::error);

    int status = EXIT_UNREACHABLE;
    {
        asio::io_context io;
        // watch stops on SIGINT and SIGTERM. This set keeps them on the loop's handler until
        // they are blocked below: one arriving after watch has ended its own set would
        // otherwise meet the default action and turn a finished run into a death by signal.
        std::optional<asio::signal_set> held;
        if (invocation.subcommand == "watch") held.emplace(io, SIGINT, SIGTERM);
        asio::co_spawn(io,
                       async_run(invocation, std::get<program::Target>(std::move(resolved)),
                                 Output::standard()),
                       [&](std::exception_ptr failure, int result) {
                           status = result;
                           if (failure) status = report_failure(failure);
                           io.stop();
                       });
        // What is still pending when the run returns (the receive loop, the keep-alive) is
        // destroyed with the loop.
        io.run();
        if (held) program::block_stop_signals();
    }
    return status;
}

}  // namespace dustel::ctl
