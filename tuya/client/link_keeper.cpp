#include "tuya/client/link_keeper.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "tuya/client/background.hpp"
#include "tuya/client/device.hpp"
#include "tuya/client/reply_wait.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/duration_text.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/message.hpp"

namespace tuya {

struct LinkKeeper::Impl : std::enable_shared_from_this<Impl> {
    using Clock = std::chrono::steady_clock;

    Impl(std::shared_ptr<TuyaDevice> device, LinkKeeperOptions options)
        : device(std::move(device)),
          options(std::move(options)),
          backoff(this->options.backoff),
          wake(this->device->executor()),
          stop_signal(this->device->executor(), asio::steady_timer::time_point::max()) {}

    std::shared_ptr<TuyaDevice> device;
    LinkKeeperOptions options;
    Backoff backoff;
    // Every wait of the loop is on `wake`: a change of the link or a stop cuts it short, and
    // the loop looks again at what holds.
    asio::steady_timer wake;
    // Ends a search for the device's announcement, or an attempt, at once when the keeper stops.
    asio::steady_timer stop_signal;
    std::shared_ptr<ReplyWait> query;  // the status query waiting for its answer
    Subscribers<KeeperEvent> subscribers;
    Subscription link;
    Subscription answer;
    Subscription reports;
    bool started = false;
    bool stopped = false;
    bool running = false;
    // Attempts that failed since the link was last up, and why the latest one did (or why the
    // link ended).
    unsigned failures = 0;
    std::string reason;
    // The connection whose missing data points were asked for: once per connection.
    std::uint64_t refreshed = 0;

    void tell(KeeperEvent event) { subscribers.notify(event); }

    void start() {
        if (started || stopped) return;
        started = true;
        running = true;
        link = device->on_link([weak = weak_from_this()](const LinkEvent& event) {
            if (const auto self = weak.lock()) self->link_changed(event);
        });
        answer = device->on_answered([weak = weak_from_this()](const std::uint64_t&) {
            if (const auto self = weak.lock()) self->answered();
        });
        if (!options.data_points.empty()) {
            reports = device->on_report([weak = weak_from_this()](const ReportEvent& event) {
                if (const auto self = weak.lock()) self->reported(event);
            });
        }
        spawn(device->executor(), shared_from_this(), run());
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        link.reset();
        answer.reset();
        reports.reset();
        wake.cancel();
        stop_signal.cancel();
        if (query) query->cancel();
    }

    // The link is up once the device has answered as itself, not on the TCP connect: a device
    // that takes connections and closes them, or another device at the address, never is.
    void answered() {
        if (stopped) return;
        backoff.link_up(Clock::now());
        failures = 0;
        tell({KeeperEvent::Kind::connected, {}, 0, {}, device->host()});
        wake.cancel();
    }

    void link_changed(const LinkEvent& event) {
        if (stopped) return;
        if (!event.connected) {
            reason = event.reason;
            // A connection the device never answered on was an attempt that failed, not a link
            // that was lost.
            if (event.answered) {
                backoff.link_down(Clock::now());
                if (log::enabled(options.lost_log_level))
                    log::write(
                        options.lost_log_level,
                        fmt::format("Lost the link to {}: {}", device->display(), event.reason));
                tell({KeeperEvent::Kind::lost, event.reason, 0, {}, device->host()});
            }
        }
        wake.cancel();
    }

    void reported(const ReportEvent& event) {
        if (stopped || event.command == Message::GRATUITOUS_UPDATE || !event.dps.is_object())
            return;
        const std::uint64_t generation = device->connection_generation();
        if (!device->connected() || refreshed == generation) return;
        std::vector<int> missing;
        std::string listed;
        for (const int id : options.data_points) {
            if (event.dps.contains(std::to_string(id))) continue;
            missing.push_back(id);
            listed += (listed.empty() ? "" : ", ") + std::to_string(id);
        }
        if (missing.empty()) return;
        refreshed = generation;
        log::info("{} answered the status query without data points {}; asking it for them",
                  device->display(), listed);
        spawn(device->executor(), shared_from_this(), refresh(generation, std::move(missing)));
    }

    asio::awaitable<void> refresh(std::uint64_t generation, std::vector<int> ids) {
        // On the connection whose reply lacked them only: a refresh never opens a connection.
        if (stopped || !device->connected() || device->connection_generation() != generation)
            co_return;
        co_await device->async_update_dps(std::move(ids));
    }

    bool attached(std::uint64_t generation) const {
        return device->connected() && device->connection_generation() == generation;
    }

    bool up(std::uint64_t generation) const {
        return !stopped && device->answered() && device->connection_generation() == generation;
    }

    asio::awaitable<void> run() {
        bool at_once = true;
        while (!stopped) {
            if (device->answered()) {
                co_await keep_up();
                at_once = false;
                continue;
            }
            if (!device->connected()) {
                if (!at_once) {
                    const auto delay = backoff.next_delay();
                    log::debug("Next attempt to connect to {} in {}", device->display(),
                               duration_text(delay));
                    tell(
                        {KeeperEvent::Kind::retrying, reason, failures + 1, delay, device->host()});
                    // Someone else's connect in the meantime ends the wait too.
                    const auto until = Clock::now() + delay;
                    while (!stopped && !device->connected() && Clock::now() < until) {
                        wake.expires_at(until);
                        co_await wake.async_wait(use_tuple);
                    }
                    if (stopped || device->connected()) continue;
                }
                at_once = false;
                if (options.attempts_before_discovery > 0 && failures > 0 &&
                    failures % options.attempts_before_discovery == 0) {
                    co_await look_for_device();
                    if (stopped || device->connected()) continue;
                }
                try {
                    auto attempt = device->async_connect();
                    if (!co_await unless_stopped(std::move(attempt))) break;
                } catch (const std::exception& e) {
                    ++failures;
                    reason = e.what();
                    log::debug("Connecting to {} failed: {}", device->display(), reason);
                    continue;
                }
            }
            co_await await_answer();
        }
        running = false;
    }

    // A connection counts once the device has answered on it as itself, within the reply
    // timeout. Until then the peer may be another device that has the address now (its replies
    // do not decrypt), or one that takes connections and serves nobody: either is an attempt
    // that failed, and counts towards looking for the device again.
    asio::awaitable<void> await_answer() {
        const std::uint64_t generation = device->connection_generation();
        const auto until = Clock::now() + options.reply_timeout;
        while (!stopped && attached(generation) && !device->answered() && Clock::now() < until) {
            wake.expires_at(until);
            co_await wake.async_wait(use_tuple);
        }
        if (stopped || device->answered()) co_return;
        ++failures;
        if (attached(generation)) {
            reason = "no status reply under its local key within " +
                     duration_text(options.reply_timeout);
            co_await device->async_disconnect(reason);
        }
        log::debug("Connecting to {} failed: {}", device->display(), reason);
    }

    // While the link lasts: a status query every refresh interval, each answered in time.
    asio::awaitable<void> keep_up() {
        const std::uint64_t generation = device->connection_generation();
        while (up(generation)) {
            const auto until = Clock::now() + options.refresh_interval;
            while (up(generation) && Clock::now() < until) {
                wake.expires_at(until);
                co_await wake.async_wait(use_tuple);
            }
            if (!up(generation)) co_return;
            query = ReplyWait::create(device->executor());
            const auto waiting = query;
            // Connected, the query is queued without a wait and cannot fail.
            co_await device->async_get(waiting->callback());
            const ReplyOutcome outcome = co_await waiting->wait(options.reply_timeout, device);
            query.reset();
            if (outcome.kind == ReplyOutcome::Kind::timed_out && up(generation))
                co_await device->async_disconnect("no answer to a status query within " +
                                                  duration_text(options.reply_timeout));
        }
    }

    asio::awaitable<void> until_stopped() {
        if (!stopped) co_await stop_signal.async_wait(use_tuple);
    }

    static asio::awaitable<void> caught(asio::awaitable<void> task, std::exception_ptr& failure) {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // Runs `task` until it ends or the keeper stops, which cancels it; false for the stop. The
    // task's failure is thrown: operator|| alone would wait for the stop after a task that
    // failed.
    asio::awaitable<bool> unless_stopped(asio::awaitable<void> task) {
        using namespace asio::experimental::awaitable_operators;
        std::exception_ptr failure;
        const auto first = co_await (caught(std::move(task), failure) || until_stopped());
        if (first.index() != 0) co_return false;
        if (failure) std::rethrow_exception(failure);
        co_return true;
    }

    // Listens for the device's announcement, and follows it to the address it gives.
    asio::awaitable<void> look_for_device() {
        using namespace asio::experimental::awaitable_operators;
        std::optional<Announcement> heard;
        try {
            auto found = co_await (async_find_device(device->executor(), device->device_id(),
                                                     options.discovery_window, options.discovery) ||
                                   until_stopped());
            if (found.index() == 0) heard = std::get<0>(std::move(found));
        } catch (const std::exception& e) {
            log::warning("Could not listen for {}: {}", device->device_id(), e.what());
            co_return;
        }
        if (stopped || !heard || heard->ip == device->host() || device->connected() ||
            device->connecting())
            co_return;
        log::info("{} is now at {}", device->display(), heard->ip);
        device->set_host(heard->ip);
        tell({KeeperEvent::Kind::following, {}, 0, {}, heard->ip});
    }
};

LinkKeeper::LinkKeeper(std::shared_ptr<TuyaDevice> device, LinkKeeperOptions options)
    : impl_(std::make_shared<Impl>(std::move(device), std::move(options))) {}

LinkKeeper::~LinkKeeper() {
    impl_->stop();
}

void LinkKeeper::start() {
    impl_->start();
}

void LinkKeeper::stop() {
    impl_->stop();
}

bool LinkKeeper::running() const {
    return impl_->running && !impl_->stopped;
}

Subscription LinkKeeper::on_event(std::function<void(const KeeperEvent&)> subscriber) {
    return impl_->subscribers.subscribe(std::move(subscriber));
}

}  // namespace tuya
