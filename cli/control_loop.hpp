#pragma once
// What the program does once its settings are resolved: connect to the vacuum, serve the control
// socket, repeat a pass of commands until a signal asks to stop, then send the vacuum home and
// disconnect.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/stop_event.hpp"
#include "dustel/dustel.hpp"

namespace dustel::cli {

/// The address that asks for the vacuum's own announcement instead.
inline constexpr std::string_view AUTO_ADDRESS = "auto";

/// The program's waits. Tests shorten them; the program uses the defaults.
struct RunTiming {
    /// The unit of the cleaning wait (a minute is 60 of them), of the settling wait after
    /// connecting (2) and of the pause after a pass in which nothing waited (1).
    std::chrono::milliseconds second{1000};
    std::chrono::milliseconds ping_interval{std::chrono::seconds(tuya::TuyaDevice::PING_INTERVAL)};
    /// How long `ip = auto` listens for the vacuum's announcement.
    std::chrono::milliseconds discovery_window{std::chrono::seconds(20)};
};

struct RunSettings {
    std::string device_id{};
    /// An IPv4 address or host name, or "auto": the address the vacuum announces.
    std::string ip{};
    std::string local_code{};
    std::int64_t time = 20;  // minutes
    bool go_home = false;
    bool debug = false;
    bool pause = false;
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    /// Serve the control socket while connected: at `control_socket` (the credentials file's
    /// key) when given, else at /run/dustel/<device_id>.sock. Tests of the cycle alone go
    /// without.
    bool serve_control = false;
    std::optional<std::string> control_socket{};
};

/// The whole run. Any failure of construction, connect or a command ends it and is thrown.
/// SIGINT and SIGTERM set `stop` while it runs.
asio::awaitable<void> async_main(RunSettings settings, StopEvent& stop, RunTiming timing = {});

/// Prints "\nExiting..." and sets the stop flag.
void signal_handler(StopEvent& stop);

/// Waits `time` minutes, or until the stop flag is set; true when it waited at all.
asio::awaitable<bool> stepper(std::int64_t time, StopEvent& stop, RunTiming timing = {});

/// Starts automatic cleaning, waits `time` minutes, pauses; true when it waited at all.
asio::awaitable<bool> async_auto_clean(std::shared_ptr<Dustel> vacuum, std::int64_t time,
                                       StopEvent& stop, RunTiming timing = {});
asio::awaitable<void> async_go_home(std::shared_ptr<Dustel> vacuum);
asio::awaitable<void> async_pause(std::shared_ptr<Dustel> vacuum);

}  // namespace dustel::cli
