/*
 * Listens for device announcements during a fixed window and prints each as a table row or a JSON
 * object. async_scan gives the listener a callback that clears the countdown, writes the line and
 * counts it, while a second coroutine redraws the countdown every second. The two share the
 * seconds left and the timer, through which the scan stops the countdown once the window closes.
 */
#include "ctl/scan.hpp"

#include <fmt/core.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::ctl {
namespace {

// Widths are minimums: a longer text is not cut but pushes the later columns right.
constexpr const char* ROW = "{:<22} {:<15} {:<7} {:<18} {}";

}  // namespace

std::string scan_table_header() {
    return fmt::format(ROW, "ID", "ADDRESS", "VERSION", "PRODUCT KEY", "ENCRYPTED");
}

// Every text comes from a datagram anyone on the network can send: escape sequences in it
// must not reach the terminal as such.
std::string scan_line(const tuya::Announcement& device) {
    return fmt::format(ROW, tuya::printable_text(device.id), tuya::printable_text(device.ip),
                       device.version.empty() ? "?" : tuya::printable_text(device.version),
                       device.product_key.empty() ? "-" : tuya::printable_text(device.product_key),
                       device.encrypted ? "yes" : "no");
}

// Texts go in as received, without the table's placeholders: an unknown version stays "".
std::string scan_json(const tuya::Announcement& device) {
    tuya::Json object = tuya::Json::object();
    object["id"] = device.id;
    object["ip"] = device.ip;
    object["version"] = device.version;
    object["product_key"] = device.product_key;
    object["encrypted"] = device.encrypted;
    return tuya::compact_json(object);
}

asio::awaitable<int> async_scan(ScanOptions options, Output output) {
    const auto executor = co_await asio::this_coro::executor;
    const auto countdown = [&](std::string_view text) {
        if (options.countdown) options.countdown(text);
    };
    std::size_t found = 0;
    const auto print = [&](const tuya::Announcement& device) {
        countdown("");
        output.out(options.json ? scan_json(device) : scan_line(device));
        ++found;
    };
    if (!options.json) output.out(scan_table_header());
    // The countdown ticks each second beside the listening, on a terminal only.
    auto left = std::make_shared<std::chrono::seconds>(options.window);
    // Shared because the countdown coroutine can resume after async_scan has returned and its
    // locals are gone.
    auto ticker = std::make_shared<asio::steady_timer>(executor);
    if (options.countdown) {
        asio::co_spawn(
            executor,
            [ticker, left, countdown = options.countdown]() -> asio::awaitable<void> {
                while (left->count() > 0) {
                    countdown(fmt::format("listening for devices, {} s left", left->count()));
                    ticker->expires_after(std::chrono::seconds(1));
                    const auto [ec] = co_await ticker->async_wait(tuya::use_tuple);
                    if (ec) co_return;
                    --*left;
                }
            },
            [](std::exception_ptr) {});
    }
    tuya::DiscoveryListener listener(executor, options.discovery);
    try {
        co_await listener.async_listen(options.window, print);
    } catch (const std::system_error& e) {
        ticker->cancel();
        countdown("");
        output.err(failure_line("cannot listen for announcements: " + std::string(e.what())));
        co_return EXIT_UNREACHABLE;
    }
    *left = std::chrono::seconds(0);
    // The cancel cannot recall a wait that has already expired, which resumes without an error.
    // Hence the zero set first: the count drops to -1 and the loop ends without redrawing.
    ticker->cancel();
    countdown("");
    if (!options.json)
        output.out(fmt::format("{} device{} heard in {} s.", found, found == 1 ? "" : "s",
                               options.window.count()));
    // Hearing no device is still a completed scan, reported as "0 devices" in the table form.
    co_return program::EXIT_DONE;
}

}  // namespace dustel::ctl
