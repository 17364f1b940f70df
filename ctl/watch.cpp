/*
 * Runs one watch to its end: the vacuum does the connecting and waiting and prints through two
 * callbacks, while a signal handler sets the stop flag and wakes whatever waits. The callbacks and
 * the handler refer to this coroutine's locals, which live until the vacuum's watch has returned.
 */
#include "ctl/watch.hpp"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <csignal>

#include "formats/named_state.hpp"
#include "formats/state_json.hpp"

namespace dustel::ctl {

asio::awaitable<int> async_watch(RunContext context) {
    const auto executor = co_await asio::this_coro::executor;
    WatchStop stop(executor);
    const WatchPrinter print{[&context] {
                                 // Left out in JSON mode, so that reports are all a reading
                                 // program gets from here.
                                 if (!context.json)
                                     context.output.out("Watching " + context.target.where() +
                                                        ", protocol " +
                                                        context.target.version.text() + ", " +
                                                        context.route() + "; Ctrl-C to stop.");
                             },
                             [&context](const std::string& time, const tuya::Json& dps) {
                                 context.output.out(context.json ? formats::report_json(time, dps)
                                                                 : report_text(time, dps));
                             }};
    // Declared after what its handler touches, so that it goes first. One signal is enough:
    // once it is caught the set stays installed, and a second one cannot kill the stop.
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        // An error means the wait was cancelled, as when the set is destroyed after the watch
        // ended by itself; the locals may be gone by then, so none is touched.
        if (ec) return;
        // Set before the waits are cancelled, so that whatever they wake finds the stop requested.
        stop.requested = true;
        stop.wake.cancel();
        context.vacuum->stop();
    });
    co_return co_await context.vacuum->async_watch(print, stop);
}

std::string report_text(const std::string& timestamp, const tuya::Json& dps) {
    std::string text = timestamp;
    // A space sets off the first pair, a comma the later ones: "TIME a: 1, b: 2". Without values
    // the time stands alone.
    const char* separator = " ";
    for (const auto& [label, value] : formats::labelled_values(dps)) {
        text += separator + label + ": " + value;
        separator = ", ";
    }
    return text;
}

}  // namespace dustel::ctl
