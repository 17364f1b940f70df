#pragma once
// Keeping one device connected for as long as it is wanted. A link counts as up once the device
// has answered on it as itself (TuyaDevice::answered()); a connection it does not answer on in
// time is a failed attempt, like a refused one. A lost link is taken up again after a backoff; a
// device found by its announcement is looked for again when it cannot be reached where it was
// (or another device now answers there), and followed to a new address. While connected, the
// full state is asked for now and then: some devices keep answering pings long after they have
// stopped reporting, and a query left unanswered tells that the link is of no use any more.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tuya/client/backoff.hpp"
#include "tuya/client/discovery_listener.hpp"
#include "tuya/client/subscription.hpp"
#include "tuya/codec/log.hpp"

namespace tuya {

class TuyaDevice;

struct LinkKeeperOptions {
    /// The delays between attempts: 1 s doubling to 60 s, with jitter, starting over after a
    /// link that stayed up a minute.
    BackoffOptions backoff;
    /// A status query this long after the connect and after each answer.
    std::chrono::milliseconds refresh_interval{30'000};
    /// A status query unanswered for this long ends the link; a connection on which the device
    /// has not answered as itself within it is given up as a failed attempt.
    std::chrono::milliseconds reply_timeout{10'000};
    /// The device was found by its announcement (an `auto` address): after this many attempts
    /// in a row that failed, listen for it again, and go where it is heard. 0 never listens.
    unsigned attempts_before_discovery = 0;
    std::chrono::milliseconds discovery_window{5'000};
    DiscoveryOptions discovery;
    /// The data points the device has (its model's). A status reply that lacks any of them is
    /// followed, once per connection, by a refresh asking for those (command 18): some devices
    /// answer without them after a power cut until asked so. Empty: never asked.
    std::vector<int> data_points{};
    /// The level of the keeper's line for a lost link; a program that says so in its own words
    /// (under its own logger) lowers it to DEBUG.
    log::Level lost_log_level = log::Level::info;
};

struct KeeperEvent {
    enum class Kind {
        /// The device is connected and has answered as itself.
        connected,
        /// Its link ended (`reason`).
        lost,
        /// Attempt `attempt` failed (`reason`), or the link was lost; the next attempt comes
        /// after `delay`.
        retrying,
        /// The device was heard at a new address (`address`), where the next attempt goes.
        following,
    };
    Kind kind = Kind::connected;
    std::string reason;
    unsigned attempt = 0;
    std::chrono::milliseconds delay{0};
    std::string address;
};

class LinkKeeper {
  public:
    /// Does nothing before start(). std::invalid_argument for backoff options it cannot use.
    LinkKeeper(std::shared_ptr<TuyaDevice> device, LinkKeeperOptions options = {});
    /// Stops.
    ~LinkKeeper();
    LinkKeeper(const LinkKeeper&) = delete;
    LinkKeeper& operator=(const LinkKeeper&) = delete;

    /// Connects at once unless connected, then keeps the link up. Once only.
    void start();
    /// Ends every wait, attempt and query of the keeper at once: nothing is tried after it. The
    /// device is left as it is, connected or not.
    void stop();
    bool running() const;

    /// Tells `subscriber` of every change the keeper sees or makes, until the subscription
    /// ends.
    Subscription on_event(std::function<void(const KeeperEvent&)> subscriber);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tuya
