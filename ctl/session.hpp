#pragma once
// What every subcommand works with once the vacuum is known: the device, where it is, how to
// print, and the program's waits.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "ctl/control_link.hpp"
#include "ctl/output.hpp"
#include "ctl/target.hpp"
#include "dustel/dustel.hpp"
#include "tuya/codec/duration_text.hpp"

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
    /// A reply on dustel's control socket: the state comes at once, an acknowledgement once
    /// dustel has the vacuum's (it waits up to 5 s for it).
    std::chrono::milliseconds control_reply{7'000};
    /// --ip auto: how long to listen for the vacuum's announcement.
    std::chrono::milliseconds discovery_window{20'000};
};

struct Session {
    /// The vacuum, made from the credentials also when the run goes through dustel.
    std::shared_ptr<Dustel> vacuum;
    Target target;
    bool json = false;
    Output output;
    Timing timing;
    /// dustel's control socket, when this run goes through the running dustel.
    std::shared_ptr<ControlLink> control{};

    /// How the program reaches the vacuum, as the text output says it.
    std::string route() const {
        return control ? "via dustel's control socket" : "via a direct connection";
    }
};

/// Disconnects, and returns once what was queued has left (bounded by the device's flush).
asio::awaitable<void> async_finish(const Session& session);

/// Why a direct connection ended without a reply: the vacuum closed it, as a vacuum does to a
/// second client while another one is connected.
std::string closed_without_reply(const Session& session);

using tuya::duration_text;

}  // namespace dustel::ctl
