// dustel-sim: a simulated vacuum on the local network, for the demo, for tests that run it as a
// process, and for anyone without a vacuum at hand.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "dustel/version.hpp"
#include "sim/simulator.hpp"

namespace {

// Ends in a newline, so that an error message can follow directly; main() also prints it ahead of
// HELP.
constexpr std::string_view USAGE =
    "usage: dustel-sim --device_id ID --local_code KEY [--ip IP] [--port PORT] [--protocol V]\n"
    "                  [--own_sequence] [--single_client] [--allow_non_loopback] [--silent]\n"
    "                  [--no_pongs] [--close_after N] [--bad_crc N] [--undecodable N]\n"
    "                  [--over_long N] [--plain] [--wrong_key_proof] [--delay MS]\n"
    "                  [--broadcast ADDR[:PORT]] [--broadcast_interval SECONDS]\n"
    "                  [--drain_interval MS] [--charge_interval MS] [--recharge_duration MS]\n"
    "                  [--quiet] [--help] [--version]\n";

// The defaults named here are plain text, not taken from SimulatorOptions: a default changed there
// has to be changed here as well.
constexpr std::string_view HELP =
    "\n"
    "A simulated Dustel vacuum speaking the Tuya local protocol from the device's side.\n"
    "It prints \"listening on IP:PORT\" once ready, logs every frame to standard error and stops\n"
    "on SIGINT or SIGTERM.\n"
    "\n"
    "options:\n"
    "  --ip IP                  address to listen on (default 127.0.0.1)\n"
    "  --port PORT              port to listen on, 0 for any free one (default 6668)\n"
    "  --device_id ID           the vacuum's device id\n"
    "  --local_code KEY         its 16-character local key\n"
    "  --protocol V             protocol version: 3.1, 3.3, 3.4 or 3.5 (default 3.3)\n"
    "  --own_sequence           number replies with the device's own counter (3.4 and up\n"
    "                           devices that do not echo the request's number)\n"
    "  --single_client          serve one client at a time, as the vacuums do: close any\n"
    "                           further connection at once while one is open\n"
    "  --allow_non_loopback     listen on an address other than loopback\n"
    "  --quiet                  log no frames\n"
    "  --drain_interval MS      battery loses 1% per MS while cleaning (default 30000)\n"
    "  --charge_interval MS     battery gains 1% per MS while charging (default 20000)\n"
    "  --recharge_duration MS   the trip home takes MS (default 15000)\n"
    "  --broadcast ADDR[:PORT]  announce itself by UDP to ADDR like a device of its version\n"
    "                           (port 6666 for 3.1, 7000 for 3.5, 6667 otherwise); at 3.5 it\n"
    "                           also answers probes on UDP port 7000 of its --ip\n"
    "  --broadcast_interval SECONDS\n"
    "                           between announcements (default 5)\n"
    "\n"
    "faults:\n"
    "  --silent                 answer nothing\n"
    "  --no_pongs               leave pings unanswered\n"
    "  --close_after N          close a connection on its Nth frame, unanswered\n"
    "  --bad_crc N              send the next N frames with a bad CRC (3.4: HMAC, 3.5: tag)\n"
    "  --undecodable N          send the next N frames with an undecodable payload\n"
    "  --over_long N            send the next N frames with 65,537 bytes before the suffix\n"
    "  --plain                  send status replies and reports as unencrypted JSON (3.3)\n"
    "  --wrong_key_proof        answer the session key agreement (3.4 and up) as a device\n"
    "                           with another local key\n"
    "  --delay MS               hold every frame back for MS milliseconds\n"
    "  --empty_until_refreshed  answer status queries with no data points until a client asks\n"
    "                           for them with a data-point refresh (command 18), as some\n"
    "                           vacuums do after a power cut\n"
    "\n"
    "  -h, --help               print this help and exit\n"
    "  --version                print dustel-sim's version and exit\n";

// A mistake on the command line, thrown by parse() and its helpers and caught in main(), which
// adds the program's name. It does not derive from std::exception, so a handler for that would
// miss it.
struct UsageError {
    std::string text;
};

// Reads the whole of `text` as a decimal number that fits Number. With std::uint16_t, "6668" gives
// 6668, "70000" fails as out of range and "80x" fails because the parse stops before the end. An
// empty text fails too, as does a sign in front of an unsigned number.
template <typename Number>
Number number(std::string_view option, std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw UsageError{"argument " + std::string(option) + ": not a valid number: '" +
                         std::string(text) + "'"};
    return value;
}

// Turns the text into a protocol version; the error lists the supported ones from the codec's own
// constant, so the two cannot drift apart.
tuya::ProtocolVersion version(std::string_view text) {
    if (const auto version = tuya::parse_supported_version(text)) return *version;
    throw UsageError{"argument --protocol: must be one of " +
                     std::string(tuya::SUPPORTED_VERSIONS) + ", not '" + std::string(text) + "'"};
}

// Fills the options from argv; the key's characters in argv are overwritten so that process
// listings do not show it.
dustel::sim::SimulatorOptions parse(int argc, char** argv, bool& help, bool& show_version) {
    dustel::sim::SimulatorOptions options;
    // Emptied so that the check at the end can tell that no id was given.
    options.device_id.clear();
    // The process has no one to ask for received(), and the list would grow with each frame for as
    // long as it runs.
    options.keep_received = false;
    bool have_key = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        char* inline_value = nullptr;
        // Splits "--port=7000" into "--port" and "7000". Only the first equals sign counts, so a
        // value may hold more of them, and only arguments starting with two dashes are split.
        if (const auto equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            inline_value = argv[i] + equals + 1;
            argument = argument.substr(0, equals);
        }
        // The option's value: the part after the equals sign, or else the next argument, which is
        // then skipped by the loop. The next argument is taken even if it starts with a dash. The
        // result points into argv itself, which is what lets the key be overwritten in either
        // form.
        auto value = [&]() -> char* {
            if (inline_value != nullptr) return inline_value;
            if (i + 1 >= argc)
                throw UsageError{"argument " + std::string(argument) + ": expected one argument"};
            return argv[++i];
        };
        // For options without a value: true, or an error for something like "--quiet=1".
        auto flag = [&] {
            if (inline_value != nullptr)
                throw UsageError{"argument " + std::string(argument) + ": takes no argument"};
            return true;
        };
        using std::chrono::milliseconds;
        if (argument == "--help" || argument == "-h") {
            help = flag();
        } else if (argument == "--ip") {
            options.address = value();
        } else if (argument == "--port") {
            // The 16-bit type does the range check: 65535 passes, 65536 is an error.
            options.port = number<std::uint16_t>(argument, value());
        } else if (argument == "--device_id") {
            options.device_id = value();
        } else if (argument == "--local_code") {
            char* key = value();
            // Copied before the next line overwrites it; the other way round the options would
            // hold only the filler.
            options.local_key = key;
            std::memset(key, 'x', std::strlen(key));
            // Records that the option was given, whatever its value: a key of the wrong length,
            // even an empty one, is left to the simulator's constructor to refuse.
            have_key = true;
        } else if (argument == "--protocol") {
            options.version = version(value());
        } else if (argument == "--version") {
            // The protocol version was once given here: such a command line gets a pointer
            // instead of the program's version and a stray argument.
            const bool value_follows = i + 1 < argc && argv[i + 1][0] != '-';
            if (inline_value != nullptr || value_follows)
                throw UsageError{
                    "argument --version: takes no value; the protocol version is "
                    "given with --protocol"};
            show_version = true;
        } else if (argument == "--own_sequence") {
            options.own_sequence = flag();
        } else if (argument == "--single_client") {
            options.single_client = flag();
        } else if (argument == "--allow_non_loopback") {
            options.allow_non_loopback = flag();
        } else if (argument == "--quiet") {
            // The option is the negative of the setting; flag() still has to run, as it refuses an
            // inline value.
            options.log_frames = !flag();
        } else if (argument == "--drain_interval") {
            // The durations are read as unsigned, so a negative one is refused as not a number
            // instead of putting a timer in the past.
            options.timing.drain_interval = milliseconds(number<unsigned>(argument, value()));
        } else if (argument == "--charge_interval") {
            options.timing.charge_interval = milliseconds(number<unsigned>(argument, value()));
        } else if (argument == "--recharge_duration") {
            options.timing.recharge_duration = milliseconds(number<unsigned>(argument, value()));
        } else if (argument == "--silent") {
            options.faults.silent = flag();
        } else if (argument == "--no_pongs") {
            options.faults.no_pongs = flag();
        } else if (argument == "--close_after") {
            options.faults.close_after = number<std::size_t>(argument, value());
        } else if (argument == "--bad_crc") {
            options.faults.bad_crc = number<std::size_t>(argument, value());
        } else if (argument == "--undecodable") {
            options.faults.undecodable = number<std::size_t>(argument, value());
        } else if (argument == "--over_long") {
            options.faults.over_long = number<std::size_t>(argument, value());
        } else if (argument == "--plain") {
            options.faults.plain = flag();
        } else if (argument == "--wrong_key_proof") {
            options.faults.wrong_key_proof = flag();
        } else if (argument == "--empty_until_refreshed") {
            options.faults.empty_until_refreshed = flag();
        } else if (argument == "--broadcast") {
            const std::string_view target = value();
            const auto colon = target.rfind(':');
            options.broadcast_address = std::string(target.substr(0, colon));
            if (colon != std::string_view::npos)
                options.broadcast_port = number<std::uint16_t>(argument, target.substr(colon + 1));
        } else if (argument == "--broadcast_interval") {
            options.broadcast_interval = std::chrono::seconds(number<unsigned>(argument, value()));
        } else if (argument == "--delay") {
            options.faults.delay = milliseconds(number<unsigned>(argument, value()));
        } else {
            // Shows the argument as typed, with its inline value, since `argument` has lost that
            // part by now.
            throw UsageError{"unrecognized argument: " + std::string(argv[i])};
        }
    }
    // Help and version need neither id nor key. The loop has still gone through the whole command
    // line, so a bad argument next to --help remains an error.
    if (help || show_version) return options;
    if (options.device_id.empty()) throw UsageError{"the option --device_id is required"};
    if (!have_key) throw UsageError{"the option --local_code is required"};
    return options;
}

}  // namespace

// Exit codes: 0 after help, version or a normal stop, 2 for a command line or options that cannot
// be used, 1 when the simulator cannot start for another reason.
int main(int argc, char** argv) {
    bool help = false;
    bool show_version = false;
    dustel::sim::SimulatorOptions options;
    try {
        options = parse(argc, argv, help, show_version);
    } catch (const UsageError& e) {
        // The text is a string_view, so its length is passed along instead of relying on a
        // terminator.
        std::fprintf(stderr, "%.*sdustel-sim: error: %s\n", static_cast<int>(USAGE.size()),
                     USAGE.data(), e.text.c_str());
        return 2;
    }
    // Tested first, so help wins when both are asked for.
    if (help) {
        std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
        std::fwrite(HELP.data(), 1, HELP.size(), stdout);
        return 0;
    }
    if (show_version) {
        std::printf("dustel-sim %.*s\n", static_cast<int>(dustel::VERSION.size()),
                    dustel::VERSION.data());
        return 0;
    }

    // IPv6 addresses are bracketed, so that the port stays apart.
    const std::string shown_address = options.address.find(':') == std::string::npos
                                          ? options.address
                                          : "[" + options.address + "]";
    // Declared before the simulator and so destroyed after it: the simulator's destructor still
    // stops timers and sockets that belong to this context.
    asio::io_context context;
    // Optional so that it can be built inside the try block and live on after it.
    std::optional<dustel::sim::Simulator> simulator;
    std::uint16_t port = 0;
    try {
        // The options are moved away here; the address to show has to be worked out before.
        simulator.emplace(context.get_executor(), std::move(options));
        // The port is open for connections from here on, though nothing is accepted until the
        // context runs.
        port = simulator->start();
    } catch (const std::invalid_argument& e) {
        // Such as a key of the wrong length or an address that is not allowed: the user's input,
        // hence the usage text. It has to stand before the std::exception handler, which would
        // catch it too.
        std::fprintf(stderr, "%.*sdustel-sim: error: %s\n", static_cast<int>(USAGE.size()),
                     USAGE.data(), e.what());
        return 2;
    } catch (const std::exception& e) {
        // Such as a port already in use: the command line was well formed, so no usage text.
        std::fprintf(stderr, "dustel-sim: cannot listen: %s\n", e.what());
        return 1;
    }
    // Set up before the line below is printed, so that a parent process may send a signal as soon
    // as it has read it.
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        // An error means the wait was cancelled and no signal came. stop() does not halt the
        // context; it ends the work that keeps run() going.
        if (!ec) simulator->stop();
    });
    std::printf("listening on %s:%u\n", shown_address.c_str(), static_cast<unsigned>(port));
    // Into a pipe, stdout is buffered in blocks: without the flush a process waiting for this line
    // would not get it while the simulator runs.
    std::fflush(stdout);
    // Returns once no work is left, which is after a signal has stopped the simulator and its
    // coroutines have ended.
    context.run();
    return 0;
}
