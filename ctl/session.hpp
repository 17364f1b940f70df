#pragma once
// What every subcommand works with once the vacuum is known: the device, where it is, how to
// print, and the program's waits.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "ctl/output.hpp"
#include "ctl/target.hpp"
#include "dustel/dustel.hpp"

namespace dustel::ctl {

/// The program's waits. Tests shorten them; the program uses the defaults.
struct Timing {
    /// The TCP connect, which blocks the loop meanwhile.
    std::chrono::milliseconds connect_timeout{5'000};
    /// A status reply or an acknowledgement.
    std::chrono::milliseconds reply_timeout{5'000};
    /// watch: the first pause before a reconnect, doubled after each failed one up to the last.
    std::chrono::milliseconds first_retry{1'000};
    std::chrono::milliseconds longest_retry{30'000};
    /// watch: how often it looks whether the link is still up.
    std::chrono::milliseconds link_check{250};
    std::chrono::milliseconds ping_interval{std::chrono::seconds(tuya::TuyaDevice::PING_INTERVAL)};
    /// --ip auto: how long to listen for the vacuum's announcement.
    std::chrono::milliseconds discovery_window{20'000};
};

struct Session {
    std::shared_ptr<Dustel> vacuum;
    Target target;
    bool json = false;
    Output output;
    Timing timing;

    /// How the program reaches the vacuum, as the text output says it.
    std::string route() const { return "via a direct connection"; }
};

/// Disconnects, and returns once what was queued has left (bounded by the device's flush).
asio::awaitable<void> async_finish(const Session& session);

/// "5 s", or "250 ms" for what is not whole seconds.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace dustel::ctl
