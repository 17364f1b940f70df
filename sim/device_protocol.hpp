#pragma once
// The device's side of the protocol, free of sockets: a client's frame decoded into a request
// whatever the version, and the device's frames (replies, reports, the key agreement's answer)
// encoded in the version's layout, spoilt as the fault options ask.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/connection.hpp"
#include "sim/simulator.hpp"
#include "tuya/codec/cipher.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::sim {

/// A frame a client sent, decoded.
struct Request {
    /// As logged and kept for received(): the key agreement's nonces and proofs left out.
    tuya::Message message;
    /// 3.4 and up: the nonce or proof a key agreement frame carries.
    std::string agreement{};
};

class DeviceProtocol {
  public:
    /// `options` and `faults` must outlive it. Fails with std::invalid_argument when the local
    /// key is not 16 ASCII characters or the version is not one of 3.1, 3.3, 3.4 and 3.5.
    DeviceProtocol(const SimulatorOptions& options, Faults& faults);

    /// From 3.4 on: frames sealed under a key agreed per connection.
    bool sealed() const;
    /// Sets up a new connection's protocol state.
    void open(Connection& connection) const;

    /// The request in a client's frame. Fails with the reason (tuya::InvalidMessage,
    /// std::invalid_argument) when the frame does not decode.
    Request decode(Connection& connection, std::string_view frame) const;
    /// The sequence of a frame that did not decode but starts a key agreement: a device answers
    /// it all the same (the client then finds the proof wrong). Nothing for any other frame.
    std::optional<std::uint32_t> undecoded_key_start(const Connection& connection,
                                                     std::string_view frame) const;

    /// The commands of this version's status query and set.
    std::uint32_t status_command() const;
    std::uint32_t set_command() const;
    /// What the device answers a status query with, and reports changes in.
    tuya::Json status_payload(const tuya::Json& dps) const;
    tuya::Json report_payload(const tuya::Json& dps) const;

    /// The device's frame of `command`, as a reply to `sequence` (reports: 0), spoilt when a
    /// fault budget lasts (and spent).
    Outgoing frame(Connection& connection, std::uint32_t command, std::uint32_t sequence,
                   const tuya::Json& payload, std::uint32_t return_code = 0) const;
    /// The answer to a key agreement's start: the device's nonce and proof of the client's.
    Outgoing key_start_answer(Connection& connection, std::uint32_t sequence,
                              std::string_view client_nonce) const;

  private:
    std::uint32_t reply_sequence(Connection& connection, std::uint32_t request) const;
    tuya::Json sealed_payload(std::string_view plain) const;

    const SimulatorOptions& options_;
    Faults& faults_;
    tuya::TuyaCipher cipher_;
};

}  // namespace dustel::sim
