#pragma once
// The vacuum on MQTT, for Home Assistant: the bridge keeps its client connected to the broker,
// publishes the daemon's and the link's availability, the state on every report and the
// discovery configs, and turns what arrives on its command topics into the vacuum's commands,
// answering each on its result topic. It sends nothing to the vacuum of its own accord. When the
// daemon has schedules, it publishes them on every change, each run's outcome on the result
// topic, and pauses and resumes them as its switch asks.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "daemon/backend/vacuum_backend.hpp"
#include "daemon/bridge/commands.hpp"
#include "daemon/bridge/discovery.hpp"
#include "daemon/bridge/topics.hpp"
#include "daemon/mqtt/client.hpp"
#include "daemon/mqtt/settings.hpp"
#include "daemon/schedules/scheduler.hpp"

namespace dustel::mqtt {

struct BridgeOptions {
    /// The broker and the client's intervals; the bridge sets the will.
    ClientOptions client;
    std::string topic;
    /// Home Assistant's discovery prefix; nothing to publish no discovery.
    std::optional<std::string> discovery_prefix;
    DeviceInfo device;
    /// Commands waiting for the vacuum's answer at once; more are answered "busy", unsent.
    std::size_t commands_in_flight = 8;
};

/// The options for these settings, with the client's defaults (keep-alive 30 s, reconnect
/// from 1 s doubling to 60 s).
BridgeOptions bridge_options(const Settings& settings, DeviceInfo device);

class Bridge : public std::enable_shared_from_this<Bridge> {
  public:
    /// `backend` must outlive the bridge and every command it has started, and `scheduler`
    /// the bridge; no scheduler (nullptr) is a daemon without schedules.
    Bridge(asio::any_io_executor executor, daemon::VacuumBackend& backend, BridgeOptions options,
           schedules::Scheduler* scheduler = nullptr);
    static std::shared_ptr<Bridge> create(asio::any_io_executor executor,
                                          daemon::VacuumBackend& backend, BridgeOptions options,
                                          schedules::Scheduler* scheduler = nullptr) {
        return std::make_shared<Bridge>(std::move(executor), backend, std::move(options),
                                        scheduler);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    /// Starts connecting to the broker, and watching the vacuum.
    void start();
    /// Publishes offline on the availability topic, disconnects from the broker and stops
    /// watching; a command still waiting for the vacuum publishes no result. Bounded by `limit`.
    asio::awaitable<void> stop(std::chrono::milliseconds limit = std::chrono::seconds(2));

    const BridgeTopics& topics() const { return topics_; }
    bool connected() const { return client_->connected(); }

  private:
    void on_connected();
    void on_message(const Message& message);
    void on_vacuum(const service::WatchEvent& event);
    void publish_discovery();
    void publish_state();
    void publish_link(bool connected);
    void publish_schedules();
    void take_schedules_command(const Message& message);
    std::string topic_of(CommandTopic topic) const;
    void take_command(CommandTopic topic, const Message& message);
    asio::awaitable<void> run_command(CommandTopic topic, std::string payload,
                                      service::ResolvedCommand command);
    /// `outcome` is the outcome's name, or the bridge's own ("invalid", "busy"); `details`
    /// the vacuum's outcome, when the command was sent.
    void publish_result(CommandTopic topic, const std::string& payload,
                        const std::optional<service::ResolvedCommand>& command,
                        std::string_view outcome, const service::Outcome* details,
                        const std::string& message);
    void publish_result(const tuya::Json& result);

    asio::any_io_executor executor_;
    daemon::VacuumBackend& backend_;
    BridgeOptions options_;
    BridgeTopics topics_;
    std::shared_ptr<Client> client_;
    schedules::Scheduler* scheduler_;
    tuya::Subscription watching_;
    tuya::Subscription schedule_changes_;
    tuya::Subscription schedule_runs_;
    // The data points the bridge has been told of: a refresh that repeats them is not published.
    tuya::Json known_ = tuya::Json::object();
    std::size_t in_flight_ = 0;
    bool stopped_ = false;
};

}  // namespace dustel::mqtt
