#pragma once
// A simulated vacuum: a Tuya local protocol peer written from the device's side, for tests, the
// demo and anyone without a vacuum at hand. It listens on TCP, serves any number of connections
// at once (or, as the vacuums do, one at a time), keeps a plausible vacuum state, answers status
// queries, sets and pings as a device does, pushes reports when its state moves on by itself, and
// can misbehave on request.
//
// Everything runs on the executor it is given, on one thread; tests share their io_context
// with it and read what it received.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/vacuum_state.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::sim {

/// Ways to misbehave. Frame faults are budgets shared by all connections: each frame sent
/// while a budget lasts spends one unit and goes out spoilt, the over-long fault first, then
/// the undecodable one, then the bad CRC.
struct Faults {
    /// Receive and record, but send nothing at all.
    bool silent = false;
    /// Leave pings unanswered.
    bool no_pongs = false;
    /// Leave status queries unanswered while still answering pings: a vacuum that stays
    /// reachable but no longer reports.
    bool no_status_replies = false;
    /// Close a connection once it has delivered this many decoded frames, without answering the
    /// last one; 0 never.
    std::size_t close_after = 0;
    /// Frames sent with a CRC that does not match (from 3.4 on: an HMAC or tag).
    std::size_t bad_crc = 0;
    /// Frames sent with a payload that neither decrypts nor reads as UTF-8 JSON.
    std::size_t undecodable = 0;
    /// Frames sent with 65,537 bytes before their suffix, one more than a client buffers.
    std::size_t over_long = 0;
    /// Status replies and reports as plain, unencrypted JSON (3.3 and below).
    bool plain = false;
    /// 3.4 and up: answer the session key agreement with a proof that does not hold, as a
    /// device with another local key would.
    bool wrong_key_proof = false;
    /// Acknowledge every set with this return code and no payload, and leave the state as it
    /// was: a device that refuses the command. 0 accepts them.
    std::uint32_t refuse_sets = 0;
    /// Every frame waits this long before it is sent.
    std::chrono::milliseconds delay{0};
    /// Answer status queries with no data points until a client asks for them with a
    /// data-point refresh (command 18), as some vacuums do after a power cut; the refresh is
    /// answered with a report of the data points asked for.
    bool empty_until_refreshed = false;
};

struct SimulatorOptions {
    std::string address = "127.0.0.1";
    /// 0 picks a free port; start() returns the one bound.
    std::uint16_t port = 6668;
    /// Listening anywhere but loopback must be asked for.
    bool allow_non_loopback = false;
    std::string device_id = "dustelsim0000000001";
    /// 16 ASCII characters. Never logged.
    std::string local_key;
    /// 3.3; 3.1 for the older layouts; 3.4 or 3.5 for sealed frames and a session key.
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    /// Number replies with a counter of the device's own instead of the request's sequence, as
    /// some 3.4 and 3.5 devices do.
    bool own_sequence = false;
    /// Serve one client at a time, as these vacuums do: while a connection is open, close any
    /// further one at once, unanswered (and log it).
    bool single_client = false;
    Faults faults;
    VacuumTiming timing;
    /// One line per frame received and sent, on standard error or `log_output`.
    bool log_frames = true;
    /// Keep every decoded frame for received(); a long-running program does without.
    bool keep_received = true;
    /// Receives whole log lines (ending in "\n") instead of standard error.
    std::function<void(std::string_view line)> log_output;
    /// Announce itself by UDP to this address like a device of its version (none when empty),
    /// every `broadcast_interval`. Port 0 is the version's own: 6666 for 3.1, 7000 for 3.5, 6667
    /// otherwise. A 3.5 vacuum also answers a client's probe on UDP `probe_port` of its address
    /// at once.
    std::string broadcast_address;
    std::uint16_t broadcast_port = 0;
    std::chrono::milliseconds broadcast_interval{5'000};
    std::uint16_t probe_port = 7000;
};

/// A frame a client sent, decoded, with the index of the connection it came on (0 for the
/// first connection accepted).
struct ReceivedFrame {
    std::size_t connection;
    tuya::Message message;
};

class Simulator {
  public:
    /// Fails with std::invalid_argument when the local key is not 16 ASCII characters or the
    /// version is not one of 3.1, 3.3, 3.4 and 3.5.
    Simulator(asio::any_io_executor executor, SimulatorOptions options);
    /// Stops.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Binds, listens and starts accepting; returns the port bound. Fails with
    /// std::invalid_argument for an address that is not an IP address or not loopback (unless
    /// allowed), and with std::system_error when it cannot listen.
    std::uint16_t start();
    /// Closes the listener and every connection and stops the state's own changes. The tasks
    /// end on the executor's next turns.
    void stop();

    /// The port bound by start(); 0 before.
    std::uint16_t port() const;
    /// Every decoded frame received so far, in order of arrival.
    const std::vector<ReceivedFrame>& received() const;
    /// Frames received that failed to decode, skipped.
    std::size_t invalid_frames() const;
    /// The current data points.
    const tuya::Json& dps() const;
    /// Connections served, and those closed at once because another one was open.
    std::size_t connections_accepted() const;
    std::size_t connections_refused() const;
    std::size_t open_connections() const;

    /// Replaces the fault options, budgets included.
    void set_faults(const Faults& faults);
    /// The fault options, with what is left of the frame budgets.
    const Faults& faults() const;

    /// Sets data points as the vacuum itself would and pushes a report of them to every
    /// connection.
    void push_report(const tuya::Json& dps);
    /// Sends bytes as they are, to one connection or to all; for frames split at awkward places
    /// or several frames in one write. They go ahead of frames that a delay still holds back.
    void send_raw(std::string bytes, std::optional<std::size_t> connection = std::nullopt);
    /// Closes every open connection after what is queued for it has been sent; keeps listening.
    void close_connections();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace dustel::sim
