#include "daemon/bridge/bridge.hpp"

#include <cstdint>

#include "daemon/backend/outcome_name.hpp"
#include "daemon/backend/report_changes.hpp"
#include "daemon/bridge/schedules_payload.hpp"
#include "daemon/bridge/state_payload.hpp"
#include "daemon/mqtt/log.hpp"
#include "tuya/client/background.hpp"

namespace dustel::mqtt {
namespace {

// What the daemon says of itself (its availability, its will) and the discovery configs, once a
// connect: acknowledged. Commands are taken at it too.
constexpr int QOS = 1;
// What follows the vacuum and answers commands (the state, the link, the results): nothing for
// the broker to acknowledge. Its PUBACKs, two or more a command, went out back to back on a
// socket with Nagle's algorithm on (a broker's defaults), and the second waited, with the next
// command behind it, for the daemon's delayed ACK: about 40 ms a command. The retained copies,
// published again on every connect, are the recovery of one lost with a connection.
constexpr int FOLLOW_QOS = 0;

// What the bridge takes: commands of a few dozen bytes (MAX_COMMAND_BYTES at most, a longer one
// is answered as invalid) and Home Assistant's birth. The broker holds back anything larger.
constexpr std::uint32_t MAX_PACKET_BYTES = 4096;

}  // namespace

BridgeOptions bridge_options(const Settings& settings, DeviceInfo device) {
    BridgeOptions options;
    options.client.broker = settings.broker;
    options.topic = settings.topic;
    options.discovery_prefix = settings.discovery_prefix;
    options.device = std::move(device);
    return options;
}

Bridge::Bridge(asio::any_io_executor executor, daemon::VacuumBackend& backend,
               BridgeOptions options, schedules::Scheduler* scheduler)
    : executor_(std::move(executor)),
      backend_(backend),
      options_(std::move(options)),
      topics_(options_.topic),
      scheduler_(scheduler) {
    ClientOptions client = options_.client;
    client.will = Message{topics_.availability, OFFLINE, QOS, true};
    client.max_packet_size = MAX_PACKET_BYTES;
    client_ = Client::create(executor_, std::move(client));
}

void Bridge::start() {
    std::weak_ptr<Bridge> weak = weak_from_this();
    client_->on_connected([weak] {
        if (auto self = weak.lock()) self->on_connected();
    });
    client_->on_message([weak](const Message& message) {
        if (auto self = weak.lock()) self->on_message(message);
    });
    client_->subscribe(topics_.command, QOS);
    client_->subscribe(topics_.fan_speed, QOS);
    client_->subscribe(topics_.send_command, QOS);
    if (options_.discovery_prefix) client_->subscribe(*options_.discovery_prefix + "/status", QOS);
    known_ = backend_.state().dps;
    watching_ = backend_.watch([weak](const service::WatchEvent& event) {
        if (auto self = weak.lock()) self->on_vacuum(event);
    });
    if (scheduler_) {
        client_->subscribe(topics_.schedules_set, QOS);
        schedule_changes_ = scheduler_->watch_changes([weak] {
            if (auto self = weak.lock(); self && !self->stopped_) self->publish_schedules();
        });
        schedule_runs_ = scheduler_->watch_runs([weak](const schedules::RunRecord& run) {
            if (auto self = weak.lock(); self && !self->stopped_)
                self->publish_result(run_result(run, self->scheduler_->zone()));
        });
    }
    client_->start();
}

asio::awaitable<void> Bridge::stop(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    if (stopped_) co_return;
    stopped_ = true;
    watching_.reset();
    schedule_changes_.reset();
    schedule_runs_.reset();
    // Built apart from the co_await: g++ 12 mishandles temporaries in the awaited expression.
    std::optional<Message> last = Message{topics_.availability, OFFLINE, QOS, true};
    co_await client_->stop(std::move(last), limit);
}

void Bridge::on_connected() {
    // In this order: Home Assistant reads the configs, then finds their topics already filled.
    client_->publish(topics_.availability, ONLINE, QOS, true);
    publish_discovery();
    publish_link(backend_.state().connected);
    publish_state();
    publish_schedules();
}

void Bridge::publish_discovery() {
    if (!options_.discovery_prefix) return;
    for (const auto& config : discovery_configs(*options_.discovery_prefix, topics_,
                                                options_.device, scheduler_ != nullptr))
        client_->publish(config.topic, config.payload, QOS, true);
}

void Bridge::publish_state() {
    client_->publish(topics_.state, state_payload(backend_.state()), FOLLOW_QOS, true);
}

void Bridge::publish_link(bool connected) {
    client_->publish(topics_.link, connected ? ONLINE : OFFLINE, FOLLOW_QOS, true);
}

void Bridge::publish_schedules() {
    if (!scheduler_) return;
    const tuya::Json view = scheduler_->view(false);
    client_->publish(topics_.schedules,
                     view.dump(-1, ' ', false, tuya::Json::error_handler_t::replace), FOLLOW_QOS,
                     true);
    client_->publish(topics_.next_cleaning, next_cleaning_payload(view), FOLLOW_QOS, true);
}

void Bridge::on_vacuum(const service::WatchEvent& event) {
    if (stopped_) return;
    if (const auto* link = std::get_if<service::LinkEvent>(&event)) {
        // The state says nothing of the link: its retained copy stands.
        publish_link(link->connected);
    } else if (!daemon::take_report(known_, std::get<service::ReportEvent>(event).dps).empty()) {
        // A refresh that repeats the state is not published: every 30 s for nothing.
        publish_state();
    }
}

std::string Bridge::topic_of(CommandTopic topic) const {
    return options_.topic + "/" + std::string(topic_suffix(topic));
}

void Bridge::on_message(const Message& message) {
    if (stopped_) return;
    if (options_.discovery_prefix && message.topic == *options_.discovery_prefix + "/status") {
        // Home Assistant has (re)started and forgotten what it was told.
        if (message.payload == ONLINE) {
            mqtt_log.info("Home Assistant is online: publishing the discovery and the state again");
            publish_discovery();
            publish_state();
            publish_schedules();
        }
        return;
    }
    if (scheduler_ && message.topic == topics_.schedules_set) {
        take_schedules_command(message);
        return;
    }
    for (const CommandTopic topic :
         {CommandTopic::command, CommandTopic::fan_speed, CommandTopic::send_command}) {
        if (message.topic == topic_of(topic)) {
            take_command(topic, message);
            return;
        }
    }
}

void Bridge::take_command(CommandTopic topic, const Message& message) {
    if (message.retain) {
        // A retained command would run again on every connect of every client: never sent.
        mqtt_log.warning("Ignored a retained command on {}: commands are never retained",
                         message.topic);
        publish_result(topic, message.payload, std::nullopt, "invalid", nullptr,
                       "retained: commands are never retained");
        return;
    }
    daemon::ParsedCommand parsed = parse_command(topic, message.payload);
    if (!parsed.command) {
        mqtt_log.warning("Ignored {} on {}: {}", daemon::shown_text(message.payload), message.topic,
                         parsed.problem);
        publish_result(topic, message.payload, std::nullopt, "invalid", nullptr, parsed.problem);
        return;
    }
    if (in_flight_ >= options_.commands_in_flight) {
        mqtt_log.warning("Ignored {} on {}: {} commands are already waiting for the vacuum",
                         daemon::shown_text(message.payload), message.topic, in_flight_);
        publish_result(topic, message.payload, parsed.command, "busy", nullptr,
                       std::to_string(in_flight_) + " commands are already waiting for the vacuum");
        return;
    }
    ++in_flight_;
    tuya::spawn(executor_, shared_from_this(),
                run_command(topic, message.payload, std::move(*parsed.command)));
}

void Bridge::take_schedules_command(const Message& message) {
    tuya::Json result = tuya::Json::object();
    result["topic"] = "schedules/set";
    result["payload"] = message.payload.size() <= MAX_COMMAND_BYTES
                            ? message.payload
                            : message.payload.substr(0, MAX_COMMAND_BYTES) + "...";
    const auto pause = pause_of(message.payload);
    if (message.retain || !pause) {
        const std::string problem = message.retain ? "retained: commands are never retained"
                                                   : "the schedules' switch takes ON or OFF";
        mqtt_log.warning("Ignored {} on {}: {}", daemon::shown_text(message.payload), message.topic,
                         problem);
        result["outcome"] = "invalid";
        result["message"] = problem;
        publish_result(result);
        return;
    }
    try {
        // Published anew through the scheduler's changes, and stored before this answer.
        scheduler_->set_paused(*pause);
        mqtt_log.info("{} on {}: schedules {}", daemon::shown_text(message.payload), message.topic,
                      *pause ? "paused" : "running");
        result["outcome"] = "stored";
    } catch (const std::exception& e) {
        mqtt_log.error("{} on {}: cannot store the schedules: {}",
                       daemon::shown_text(message.payload), message.topic, e.what());
        result["outcome"] = "failed";
        result["message"] = std::string("cannot store the schedules: ") + e.what();
    }
    publish_result(result);
}

asio::awaitable<void> Bridge::run_command(CommandTopic topic, std::string payload,
                                          service::ResolvedCommand command) {
    service::Outcome outcome;
    try {
        outcome = co_await backend_.command(command);
    } catch (const std::exception&) {
        // The backend promises an outcome; should it fail anyway, the sender still hears of it:
        // the wait ended without an answer.
        outcome = {service::Outcome::Kind::cancelled};
    }
    --in_flight_;
    if (stopped_) co_return;
    const std::string message = service::outcome_text(outcome);
    // Each command is an event of the daemon's journal; one that did not take effect is a
    // warning.
    if (outcome.acknowledged()) {
        mqtt_log.info("{} on {}: acknowledged", daemon::shown_text(payload), topic_of(topic));
    } else {
        mqtt_log.warning("{} on {}: {}{}", daemon::shown_text(payload), topic_of(topic),
                         daemon::outcome_name(outcome), message.empty() ? "" : ": " + message);
    }
    publish_result(topic, payload, command, daemon::outcome_name(outcome), &outcome, message);
}

void Bridge::publish_result(CommandTopic topic, const std::string& payload,
                            const std::optional<service::ResolvedCommand>& command,
                            std::string_view outcome, const service::Outcome* details,
                            const std::string& message) {
    tuya::Json result = tuya::Json::object();
    result["topic"] = topic_suffix(topic);
    result["payload"] = payload.size() <= MAX_COMMAND_BYTES
                            ? payload
                            : payload.substr(0, MAX_COMMAND_BYTES) + "...";
    if (command) {
        result["command"] = command->name();
        if (!command->argument().empty()) result["argument"] = command->argument();
    }
    result["outcome"] = outcome;
    if (details && details->kind == service::Outcome::Kind::refused)
        // As the vacuum means it: a signed code on the wire as 32 bits ("-3").
        result["return_code"] = static_cast<std::int32_t>(details->return_code);
    if (!message.empty()) result["message"] = message;
    publish_result(result);
}

void Bridge::publish_result(const tuya::Json& result) {
    client_->publish(topics_.result,
                     result.dump(-1, ' ', false, tuya::Json::error_handler_t::replace), FOLLOW_QOS,
                     false);
}

}  // namespace dustel::mqtt
