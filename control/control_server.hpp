#pragma once
// dustel's control socket: while dustel runs, it is the vacuum's one client, and other programs
// (dustelctl, a home-automation integration) ask and command the vacuum through it instead of
// connecting themselves, which a vacuum of this kind refuses or answers by dropping dustel.
// Requests are served on the run's own event loop from what dustel already knows, and no client
// can make the cleaning cycle wait: every wait of a client is its own and bounded.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_limits.hpp"
#include "formats/socket_path.hpp"
#include "service/vacuum_service.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::control {

class ControlServer {
  public:
    /// Serves clients of the program's one vacuum service, on its vacuum's executor, once
    /// opened; `service` must outlive the server. In `debug` mode, as dustel sends nothing
    /// itself, it sends no client's set either and says so.
    explicit ControlServer(service::VacuumService& service, ControlLimits limits = {},
                           bool debug = false);
    /// Stops.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    /// Listens at `configured`, else at <default_directory>/<device id>.sock, for clients of
    /// dustel's user and root. When it cannot, it logs one ERROR line and returns false: dustel
    /// runs on without it. A default directory that does not exist is no error, only a DEBUG
    /// line: that is every run outside the service, which makes the directory.
    bool open(const std::optional<std::string>& configured,
              std::string_view default_directory = formats::CONTROL_SOCKET_DIRECTORY);
    /// Closes the socket and every client, and removes the socket's file. Idempotent.
    void stop();

    /// Tells `observer` of each client's set and how it ended (a set whose sending failed as
    /// not_connected), once it has; for a program that keeps a journal of the commands.
    using SetObserver = std::function<void(const tuya::Json& dps, const service::Outcome& outcome)>;
    void on_set(SetObserver observer);

    /// Answers a request of the program's own: the request as sent (its "op" included) in, the
    /// reply out. An exception it throws is answered as {"error": its text}; the client may ask
    /// again on the same connection either way.
    using Handler = std::function<tuya::Json(const tuya::Json& request)>;
    /// Serves requests whose "op" is `op` (not status, set or watch) with `handler`, from the
    /// clients that connect after the call. A program serves none of its own unless it says so,
    /// and answers them as it answers any unknown op.
    void serve(std::string op, Handler handler);

    /// Where it listens, once open.
    const std::string& path() const;
    /// Clients connected now.
    std::size_t clients() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace dustel::control
