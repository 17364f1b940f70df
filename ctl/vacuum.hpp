#pragma once
// The vacuum as one run of dustelctl reaches it: through the running dustel's control socket, or
// directly over the service. The subcommands ask this one interface and print what it answers;
// each way tells its own failures in its own words.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "formats/state_json.hpp"
#include "service/commands.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::ctl {

/// The state as status prints it, and why the run fails, if it does.
struct StateAnswer {
    /// Printed when there: it may come with a failure, when it may be out of date.
    std::optional<tuya::Json> dps{};
    /// Empty when the run is done.
    std::string failure{};
    /// Whether the state came over a live link to the vacuum, and when it was last heard from;
    /// nothing from a dustel that did not say.
    std::optional<formats::LinkState> link{};
};

/// How a command ended: acknowledged, refused, or the failure in words.
struct CommandAnswer {
    std::optional<tuya::Message> acknowledgement{};
    std::optional<std::uint32_t> refused{};
    std::string failure{};
};

/// What stops a watch: the first SIGINT or SIGTERM ends every wait at once.
struct WatchStop {
    explicit WatchStop(const asio::any_io_executor& executor) : wake(executor) {}
    bool requested = false;
    asio::steady_timer wake;
};

/// What a watch prints: the header once it is under way, then every report.
struct WatchPrinter {
    std::function<void()> header;
    std::function<void(const std::string& time, const tuya::Json& dps)> report;
};

class Vacuum {
  public:
    virtual ~Vacuum() = default;

    /// How the run reaches the vacuum, as the text output says it: "via a direct connection".
    virtual std::string route() const = 0;
    /// A failed connect is thrown, as are failures of dustel's control socket.
    virtual asio::awaitable<StateAnswer> async_state() = 0;
    virtual asio::awaitable<CommandAnswer> async_command(
        const service::ResolvedCommand& command) = 0;
    /// Prints until `stop` is requested; the exit status. A failed first connect is thrown; once
    /// under way, a lost link is reconnected after a pause that grows up to a bound.
    virtual asio::awaitable<int> async_watch(const WatchPrinter& print, WatchStop& stop) = 0;
    /// Ends what the watch waits for at once (its stop is already requested).
    virtual void stop() = 0;
};

}  // namespace dustel::ctl
