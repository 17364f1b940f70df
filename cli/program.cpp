#include "cli/program.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/console.hpp"
#include "cli/control_loop.hpp"
#include "formats/failure_text.hpp"
#include "program/credentials.hpp"
#include "program/exit.hpp"
#include "program/secret_arguments.hpp"
#include "program/signals.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::cli {
namespace {

bool given(const std::optional<std::string>& value) {
    return value && !value->empty();
}

}  // namespace

std::exception_ptr run_event_loop(RunSettings settings, RunTiming timing,
                                  const std::function<void()>& after_run) {
    StopEvent stop;
    std::exception_ptr failure;
    asio::io_context io;
    // The run's own signal set ends with the run. This one keeps the stop signals on the loop's
    // handler until they are blocked below: a SIGINT or SIGTERM in between would otherwise meet
    // the default action and turn the exit of a finished run into a death by signal.
    asio::signal_set held(io, SIGINT, SIGTERM);
    asio::co_spawn(io, async_main(std::move(settings), stop, timing), [&](std::exception_ptr e) {
        failure = e;
        if (after_run) after_run();
        io.stop();
    });
    // What is still pending when the run returns (the receive loop, the keep-alive) is
    // destroyed with the loop.
    io.run();
    program::block_stop_signals();
    return failure;
}

int run_program(int argc, char** argv) {
    program::ignore_broken_pipes();

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string prog = program_name(argc > 0 ? argv[0] : "dustel");

    auto first_pass = parse_first_pass(args, prog);
    if (const auto* exit = std::get_if<program::Exit>(&first_pass)) return program::finish(*exit);
    const auto& first = std::get<FirstPass>(first_pass);
    program::blank_secrets(argv, first.local_code_spans);

    // Credentials given on the command line switch the file off entirely.
    std::optional<program::Credentials> file;
    if (!given(first.device_id) && !given(first.ip) && !given(first.local_code)) {
        try {
            file = program::parse_dustel_config(first.config);
        } catch (...) {
            // A missing, unreadable or incomplete file contributes nothing; what is then
            // missing is reported below.
        }
    } else {
        print_line("Configuration skipped");
    }
    SecondPassDefaults defaults;
    defaults.config = first.config;
    if (!given(first.device_id) && file) defaults.device_id = file->device_id;
    if (!given(first.ip) && file) defaults.ip = file->ip;
    if (!given(first.local_code) && file) defaults.local_code = file->local_code;

    auto second_pass = parse_second_pass(args, prog, defaults);
    if (const auto* exit = std::get_if<program::Exit>(&second_pass)) return program::finish(*exit);
    const auto& settings = std::get<Settings>(second_pass);

    if (settings.quiet && settings.verbose)
        return program::finish(
            usage_error(prog, "Cannot set quiet and verbose mode simultaneously."));
    tuya::log::configure(settings.verbose ? tuya::log::Level::debug
                         : settings.quiet ? tuya::log::Level::critical
                                          : tuya::log::Level::info);
    if (file && file->open_to_others) {
        // Standard output is the run's own; this goes with the log lines, which begin with a
        // capital.
        std::string text = program::open_credentials_text(first.config, *file->open_to_others);
        text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
        tuya::log::warning("{}", text);
    }
    const std::string missing =
        program::missing_names(!settings.device_id, !settings.ip, !settings.local_code);
    if (!missing.empty())
        return program::finish(usage_error(prog, "Missing required argument(s): " + missing));

    // The protocol version comes from the credentials file alone; without the key, 3.3.
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    if (file) {
        try {
            version = program::credentials_version(*file);
        } catch (const program::BadCredential& e) {
            return program::finish(usage_error(prog, e.what()));
        }
    }

    const std::exception_ptr failure = run_event_loop(RunSettings{
        *settings.device_id, *settings.ip, *settings.local_code, settings.time, settings.go_home,
        settings.debug, settings.pause, version, true, file ? file->control_socket : std::nullopt});
    if (!failure) return program::EXIT_DONE;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        print_line(settings.debug || settings.verbose ? formats::failure_text(e)
                                                      : "An error occured.");
    } catch (...) {
        print_line("An error occured.");
    }
    // A failed run must be told apart from a finished one by scripts and service managers.
    return program::EXIT_FAILED;
}

}  // namespace dustel::cli
