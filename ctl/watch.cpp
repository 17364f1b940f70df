#include "ctl/watch.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "ctl/named_state.hpp"
#include "ctl/reply_wait.hpp"
#include "ctl/value_text.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/payloads.hpp"

namespace dustel::ctl {
namespace {

// Status replies (10, or 16 from 3.4 on) and reports (8) all carry data points: the first line
// shows the whole state, each further one what changed, and the line after a reconnect the whole
// state again.
class ReportPrinter final : public tuya::DispatchHandler {
  public:
    ReportPrinter(bool json, Output output) : json_(json), output_(std::move(output)) {}

    asio::awaitable<void> operator()(tuya::Message message,
                                     std::shared_ptr<tuya::TuyaDevice> device) override {
        const tuya::Json* dps =
            tuya::reported_data_points(message.payload, device->version() >= tuya::VERSION_3_4);
        if (dps == nullptr) co_return;
        const std::string now = utc_timestamp(std::chrono::system_clock::now());
        output_.out(json_ ? report_json(now, *dps) : report_text(now, *dps));
    }

  private:
    bool json_;
    Output output_;
};

// The printer stays in the device's table for as long as the watch lasts, however it ends.
class Registration {
  public:
    Registration(std::shared_ptr<tuya::TuyaDevice> device,
                 std::shared_ptr<tuya::DispatchHandler> handler)
        : device_(std::move(device)), handler_(std::move(handler)) {
        for (const auto command : COMMANDS) device_->add_handler(command, handler_);
    }
    ~Registration() {
        for (const auto command : COMMANDS) device_->remove_handler(command, handler_.get());
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    // 3.4 and up answer the status query with 16; an older device never sends it.
    static constexpr std::uint32_t COMMANDS[] = {tuya::Message::GRATUITOUS_UPDATE,
                                                 tuya::Message::GET_COMMAND,
                                                 tuya::Message::GET_COMMAND_NEW};
    std::shared_ptr<tuya::TuyaDevice> device_;
    std::shared_ptr<tuya::DispatchHandler> handler_;
};

}  // namespace

asio::awaitable<int> async_watch(Session session) {
    const auto executor = session.vacuum->executor();
    const auto& vacuum = session.vacuum;
    const auto first_reply = ReplyWait::create(executor);
    asio::steady_timer wake(executor);
    bool stop = false;
    // Declared after what its handler touches, so that it goes first. One signal is enough:
    // once it is caught the set stays installed, and a second one cannot kill the stop.
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec) return;
        stop = true;
        wake.cancel();
        first_reply->cancel();
    });

    const Registration printer(vacuum,
                               std::make_shared<ReportPrinter>(session.json, session.output));
    co_await vacuum->async_connect(first_reply->callback());
    if (!session.json)
        session.output.out("Watching " + session.target.where() + ", protocol " +
                           session.target.version.text() + ", " + session.route() +
                           "; Ctrl-C to stop.");
    const auto first = co_await first_reply->wait(session.timing.reply_timeout);
    if (!first && !stop) {
        co_await async_finish(session);
        session.output.err(failure_line(
            session.target.where() + " did not answer the status query within " +
            duration_text(session.timing.reply_timeout) + "; is the local key right?"));
        co_return EXIT_UNREACHABLE;
    }

    const std::string where = session.target.where();
    auto retry = session.timing.first_retry;
    bool lost = false;
    while (!stop) {
        if (vacuum->connected()) {
            wake.expires_after(session.timing.link_check);
            co_await wake.async_wait(tuya::use_tuple);
            continue;
        }
        if (!lost) {
            session.output.err(failure_line("lost the connection to " + where +
                                            "; reconnecting in " + duration_text(retry)));
            lost = true;
        }
        wake.expires_after(retry);
        co_await wake.async_wait(tuya::use_tuple);
        if (stop) break;
        std::string failure;
        try {
            co_await vacuum->async_connect();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) {
            session.output.err(failure_line("reconnected to " + where));
            retry = session.timing.first_retry;
            lost = false;
        } else {
            retry = std::min(retry * 2, session.timing.longest_retry);
            session.output.err(failure_line("reconnecting to " + where + " failed: " + failure +
                                            "; next attempt in " + duration_text(retry)));
        }
    }
    co_await async_finish(session);
    co_return EXIT_DONE;
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       since_epoch.count() % 1000);
}

std::string report_text(const std::string& timestamp, const tuya::Json& dps) {
    std::string text = timestamp;
    const char* separator = " ";
    for (const auto& [label, value] : labelled_values(dps)) {
        text += separator + label + ": " + value;
        separator = ", ";
    }
    return text;
}

std::string report_json(const std::string& timestamp, const tuya::Json& dps) {
    tuya::Json object = tuya::Json::object();
    object["time"] = timestamp;
    object["dps"] = json_writable(dps);
    object["state"] = json_writable(named_state(dps));
    return tuya::compact_json(object);
}

}  // namespace dustel::ctl
