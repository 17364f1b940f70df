#pragma once
// dustelctl's end of dustel's control socket: one connection to the running dustel, request
// lines out and reply lines in, each wait bounded. It is opened only when the dustel there
// answers for the vacuum this run is about.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "formats/state_json.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::ctl {

/// A dustel answers on the socket but cannot serve this run; the text says why, after the path.
class ControlSocketFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ControlLink {
  public:
    /// The longest reply line read: a status reply holds every data point twice.
    static constexpr std::size_t MAX_REPLY_LINE = 1 << 20;

    /// Connects to the socket at `path` and asks for the state. Nothing when no dustel listens
    /// there (no such file, or one left by a dustel that has ended) or when the dustel there
    /// controls another vacuum than `device_id`; ControlSocketFailure when a dustel is there and
    /// cannot serve this run (no permission, closed at once, no reply within `limit`), or when
    /// what answers there cannot be trusted to be dustel: its uid is not the socket file's
    /// owner, or others may write the file's directory (formats::directory_open_to_others).
    static asio::awaitable<std::shared_ptr<ControlLink>> open(std::string path,
                                                              std::string device_id,
                                                              std::chrono::milliseconds limit);

    ControlLink(const asio::any_io_executor& executor, std::string path);
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

    const std::string& path() const { return path_; }
    /// The data points dustel reported when the link was opened.
    const tuya::Json& first_state() const { return first_state_; }
    /// The vacuum's address and protocol version as dustel named them then (empty if not).
    const std::string& vacuum_ip() const { return vacuum_ip_; }
    const std::string& vacuum_version() const { return vacuum_version_; }
    /// Whether dustel was connected to the vacuum then, and when it last heard from it; nothing
    /// from a dustel that did not say.
    const std::optional<formats::LinkState>& link() const { return link_; }

    /// Sends one request line and returns the reply line read as JSON; ControlSocketFailure
    /// when none came within `limit`, the connection ended, or the line is not a JSON object.
    asio::awaitable<tuya::Json> request(const std::string& line, std::chrono::milliseconds limit);
    /// Sends one line, and returns once it is written.
    asio::awaitable<void> send(const std::string& line);
    /// The next line, without its newline; nothing at the end of the stream or after close().
    /// Waits without a bound when `limit` is zero.
    asio::awaitable<std::optional<std::string>> read_line(std::chrono::milliseconds limit);
    /// Ends the connection; a pending read returns nothing.
    void close();

  private:
    asio::local::stream_protocol::socket socket_;
    asio::steady_timer deadline_;
    std::string path_;
    std::string in_;
    tuya::Json first_state_;
    std::string vacuum_ip_;
    std::string vacuum_version_;
    std::optional<formats::LinkState> link_;
    bool timed_out_ = false;
};

}  // namespace dustel::ctl
