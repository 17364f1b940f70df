#include "ctl/watch.hpp"

#include <algorithm>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdint>

#include "front/control_protocol.hpp"
#include "front/named_state.hpp"
#include "front/reply_wait.hpp"
#include "front/state_json.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/payloads.hpp"

namespace dustel::ctl {
namespace {

void print_report(bool json, const Output& output, const std::string& timestamp,
                  const tuya::Json& dps) {
    output.out(json ? front::report_json(timestamp, dps) : report_text(timestamp, dps));
}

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
        print_report(json_, output_, front::utc_timestamp(std::chrono::system_clock::now()), *dps);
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

// What stops a watch: the first SIGINT or SIGTERM ends every wait at once.
struct Stop {
    explicit Stop(const asio::any_io_executor& executor) : wake(executor) {}
    bool requested = false;
    asio::steady_timer wake;
};

void header(const Session& session) {
    if (!session.json)
        session.output.out("Watching " + session.target.where() + ", protocol " +
                           session.target.version.text() + ", " + session.route() +
                           "; Ctrl-C to stop.");
}

// Prints the lines dustel sends after the watch request until the socket ends.
asio::awaitable<void> print_dustels_lines(const Session& session) {
    co_await session.control->send(front::watch_request());
    while (const auto line = co_await session.control->read_line(std::chrono::milliseconds(0))) {
        try {
            const tuya::Json object = front::read_reply(*line);
            if (const auto error = front::reply_error(object)) {
                session.output.err(failure_line("dustel's control socket " +
                                                session.control->path() + ": " + *error));
                co_return;
            }
            const auto report = front::read_report_line(object);
            print_report(session.json, session.output, report.time, report.dps);
        } catch (const std::invalid_argument& e) {
            session.output.err(failure_line("dustel's control socket " + session.control->path() +
                                            " sent an unreadable line: " + e.what()));
            co_return;
        }
    }
}

asio::awaitable<int> watch_through_dustel(Session& session, Stop& stop) {
    header(session);
    const std::string path = session.control->path();
    auto retry = session.timing.first_retry;
    while (!stop.requested) {
        try {
            co_await print_dustels_lines(session);
        } catch (const ControlSocketFailure& e) {
            session.output.err(failure_line(e.what()));
        }
        if (stop.requested) break;
        session.output.err(failure_line("lost dustel's control socket " + path +
                                        "; reconnecting in " + duration_text(retry)));
        while (!stop.requested) {
            stop.wake.expires_after(retry);
            co_await stop.wake.async_wait(tuya::use_tuple);
            if (stop.requested) break;
            std::string failure;
            try {
                session.control = co_await ControlLink::open(path, session.target.device_id,
                                                             session.timing.control_reply);
                if (!session.control)
                    failure = "dustel's control socket " + path + ": no dustel answers there";
            } catch (const std::exception& e) {
                session.control.reset();
                failure = e.what();
            }
            if (failure.empty()) {
                session.output.err(failure_line("reconnected to dustel's control socket " + path));
                retry = session.timing.first_retry;
                break;
            }
            retry = std::min(retry * 2, session.timing.longest_retry);
            session.output.err(failure_line("reconnecting failed: " + failure +
                                            "; next attempt in " + duration_text(retry)));
        }
    }
    if (session.control) session.control->close();
    co_return EXIT_DONE;
}

asio::awaitable<int> watch_directly(Session& session, Stop& stop,
                                    const std::shared_ptr<front::ReplyWait>& first_reply) {
    const auto& vacuum = session.vacuum;
    const Registration printer(vacuum,
                               std::make_shared<ReportPrinter>(session.json, session.output));
    co_await vacuum->async_connect(first_reply->callback());
    header(session);
    const auto first =
        co_await first_reply->wait(session.timing.reply_timeout, vacuum, session.timing.link_check);
    if (!first && !stop.requested) {
        const bool closed = !vacuum->connected();
        co_await async_finish(session);
        session.output.err(failure_line(closed ? closed_without_reply(session)
                                               : session.target.where() +
                                                     " did not answer the status query within " +
                                                     duration_text(session.timing.reply_timeout) +
                                                     "; is the local key right?"));
        co_return EXIT_UNREACHABLE;
    }

    const std::string where = session.target.where();
    auto retry = session.timing.first_retry;
    bool lost = false;
    while (!stop.requested) {
        if (vacuum->connected()) {
            stop.wake.expires_after(session.timing.link_check);
            co_await stop.wake.async_wait(tuya::use_tuple);
            continue;
        }
        if (!lost) {
            session.output.err(failure_line("lost the connection to " + where +
                                            "; reconnecting in " + duration_text(retry)));
            lost = true;
        }
        stop.wake.expires_after(retry);
        co_await stop.wake.async_wait(tuya::use_tuple);
        if (stop.requested) break;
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

}  // namespace

asio::awaitable<int> async_watch(Session session) {
    const auto executor = session.vacuum->executor();
    const auto first_reply = front::ReplyWait::create(executor);
    Stop stop(executor);
    // Declared after what its handler touches, so that it goes first. One signal is enough:
    // once it is caught the set stays installed, and a second one cannot kill the stop.
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec) return;
        stop.requested = true;
        stop.wake.cancel();
        first_reply->cancel();
        if (session.control) session.control->close();
    });
    if (session.control) co_return co_await watch_through_dustel(session, stop);
    co_return co_await watch_directly(session, stop, first_reply);
}

std::string report_text(const std::string& timestamp, const tuya::Json& dps) {
    std::string text = timestamp;
    const char* separator = " ";
    for (const auto& [label, value] : front::labelled_values(dps)) {
        text += separator + label + ": " + value;
        separator = ", ";
    }
    return text;
}

}  // namespace dustel::ctl
