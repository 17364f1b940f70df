#pragma once
// What every subcommand works with once the vacuum is known: the way to it, where it is, how to
// print, and the program's waits.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "ctl/output.hpp"
#include "ctl/target.hpp"
#include "ctl/vacuum.hpp"
#include "service/service_options.hpp"
#include "tuya/client/backoff.hpp"
#include "tuya/client/device.hpp"
#include "tuya/client/link_keeper.hpp"
#include "tuya/codec/duration_text.hpp"

namespace dustel::ctl {

/// The program's waits. Tests shorten them; the program uses the defaults.
struct Timing {
    /// The TCP connect, which blocks the loop meanwhile.
    std::chrono::milliseconds connect_timeout{5'000};
    /// The vacuum service's: how long it waits for a status reply or an acknowledgement.
    service::ServiceOptions service{};
    /// watch, direct: the pauses before each attempt to take a lost link up again, the link
    /// keeper's own (1 s doubling to 60 s, each shortened at random by up to a fifth).
    tuya::BackoffOptions backoff{};
    /// watch, direct: a status query this long after each answer, so that a vacuum that answers
    /// pings but has stopped reporting is found out.
    std::chrono::milliseconds refresh_interval{tuya::LinkKeeperOptions{}.refresh_interval};
    /// watch through dustel: the first pause before its control socket is reconnected, doubled
    /// after each failed attempt up to the last.
    std::chrono::milliseconds first_retry{1'000};
    std::chrono::milliseconds longest_retry{30'000};
    std::chrono::milliseconds ping_interval{std::chrono::seconds(tuya::TuyaDevice::PING_INTERVAL)};
    /// A reply on dustel's control socket: the state comes at once, an acknowledgement once
    /// dustel has the vacuum's (it waits up to 5 s for it).
    std::chrono::milliseconds control_reply{7'000};
    /// --ip auto: how long to listen for the vacuum's announcement.
    std::chrono::milliseconds discovery_window{20'000};
};

struct RunContext {
    /// Through dustel, or direct.
    std::shared_ptr<Vacuum> vacuum;
    program::Target target;
    bool json = false;
    Output output;
    Timing timing;

    /// How the program reaches the vacuum, as the text output says it.
    std::string route() const { return vacuum->route(); }
};

}  // namespace dustel::ctl
