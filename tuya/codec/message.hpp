#pragma once
// One frame's content and its wire form:
//   00 00 55 AA | sequence | command | length | [return code] payload | CRC-32 | 00 00 AA 55
// all words big-endian. The length counts everything after the 16-byte header. Frames from a
// device may carry a return code word before the payload, which a received message keeps.
// Devices of 3.4 and up seal their frames instead (sealed_frame.hpp); a message built for one is
// sealed the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuya/codec/device_view.hpp"
#include "tuya/codec/json.hpp"

namespace tuya {

inline constexpr std::uint32_t MAGIC_PREFIX = 0x55AA;
inline constexpr std::uint32_t MAGIC_SUFFIX = 0xAA55;
inline constexpr std::string_view MAGIC_SUFFIX_BYTES{"\x00\x00\xaa\x55", 4};
inline constexpr std::size_t MESSAGE_PREFIX_SIZE = 16;  // four big-endian words
inline constexpr std::size_t MESSAGE_SUFFIX_SIZE = 8;   // CRC-32 and MAGIC_SUFFIX

class Message {
  public:
    static constexpr std::uint32_t SET_COMMAND = 7;
    static constexpr std::uint32_t GRATUITOUS_UPDATE = 8;
    static constexpr std::uint32_t PING_COMMAND = 9;
    static constexpr std::uint32_t GET_COMMAND = 10;
    /// 3.4 and up: set and status query, in place of 7 and 10.
    static constexpr std::uint32_t SET_COMMAND_NEW = 13;
    static constexpr std::uint32_t GET_COMMAND_NEW = 16;
    /// A data-point refresh: the device reports the data points asked for.
    static constexpr std::uint32_t UPDATE_DPS_COMMAND = 18;

    /// A one-shot reply callback; defined with the device connection.
    class AsyncWrappedCallback;

    /// A null payload becomes an empty byte string. Without a sequence, the monotonic clock's
    /// milliseconds (low 32 bits) are used. With `encrypt_for`, the payload is encrypted under
    /// that device's cipher when the frame is built.
    explicit Message(std::uint32_t command, Json payload = nullptr,
                     std::optional<std::uint32_t> sequence = std::nullopt,
                     const DeviceView* encrypt_for = nullptr);
    /// Takes the payload apart from its leaves up, which the frame codec's figures count on
    /// (message.cpp); copies and moves are the members'.
    ~Message();
    Message(const Message&) = default;
    Message(Message&&) noexcept = default;
    Message& operator=(const Message&) = default;
    Message& operator=(Message&&) noexcept = default;

    std::uint32_t command;
    Json payload;  // an object, text, a byte string (binary), or what a device sent
    std::uint32_t sequence;
    bool encrypt;
    const DeviceView* device;  // not owned
    /// A device's return code, where its version puts it (before the payload; at 3.4 in the
    /// clear before the ciphertext, at 3.5 first in the sealed body): 0 when it took the
    /// request, another value when it refused it. None on messages built here and on frames
    /// that carry none.
    std::optional<std::uint32_t> return_code;

    /// The complete frame.
    std::string bytes() const;
    void append_bytes(std::string& out) const;
    /// bytes() as lowercase hexadecimal.
    std::string hex() const;
    /// Message(0x8, {'dps': {'15': 'Running'}}, 0, None)
    std::string repr() const;

    /// Parses one received frame, decrypting its payload with `cipher` when it can. Fails with
    /// InvalidMessage for framing, magic and CRC faults and MessageDecodeFailed for payloads
    /// that are not UTF-8 JSON. From 3.4 on (the cipher's version), the frame is a sealed one
    /// from a device, opened with `session_key` or, without one, the local key; one that does
    /// not authenticate is an InvalidMessage.
    static Message from_bytes(std::string_view data, const TuyaCipher* cipher,
                              const FrameKey* session_key = nullptr);

  private:
    static Message from_sealed_bytes(std::string_view data, const TuyaCipher& cipher,
                                     const FrameKey& key);
    /// A received payload's text as JSON, or MessageDecodeFailed with its two log lines.
    static Json parse_payload(std::string_view text);
};

/// The sequence number of a message made without one: the monotonic clock's milliseconds, low
/// 32 bits kept.
std::uint32_t monotonic_sequence();

/// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);

}  // namespace tuya
