#pragma once
// Payload encryption under the device's local key, in the layout its protocol version requires:
//   3.3 and up, commands 7 and 8: "3.3" + 12 bytes + AES-128-ECB ciphertext
//   3.3 and up, other commands:   ciphertext alone
//   below 3.3:                    "3.1" + 16-character signature + Base64 of the ciphertext
// From 3.4 on, frames are sealed whole (sealed_frame.hpp); this cipher then gives their key.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tuya/codec/version.hpp"

namespace tuya {

class FrameKey;

class TuyaCipher {
  public:
    /// The key's 16 ASCII bytes are the AES key; any other key is an std::invalid_argument.
    TuyaCipher(std::string_view key, ProtocolVersion version);
    ~TuyaCipher();
    TuyaCipher(TuyaCipher&&) noexcept;
    TuyaCipher& operator=(TuyaCipher&&) noexcept;

    /// Never fails; an empty input gives an empty ciphertext.
    std::string encrypt(std::uint32_t command, std::string_view data) const;
    void append_encrypted(std::string& out, std::uint32_t command, std::string_view data) const;

    /// 3.3 only (3.4 and up seal whole frames), to encrypt a payload written straight into the
    /// frame: put the prefix before it, then, once everything from `plain_start` to the end is
    /// the plaintext, pad and encrypt that where it stands. The two give what append_encrypted
    /// appends.
    void append_prefix(std::string& out, std::uint32_t command) const;
    void encrypt_tail(std::string& out, std::size_t plain_start) const;

    /// The plaintext, or std::invalid_argument when `data` is not a payload of this cipher.
    std::string decrypt(std::uint32_t command, std::string_view data) const;
    /// The same into `plain`, whose capacity is reused (a received frame's buffer, kept).
    /// `plain` holds nothing meaningful after a failure.
    void decrypt(std::uint32_t command, std::string_view data, std::string& plain) const;

    /// Bytes before the ciphertext: 0, 15 (3.3 set or report) or 19 (version and signature).
    std::size_t get_prefix_size_and_validate(std::uint32_t command,
                                             std::string_view encrypted_data) const;

    /// The 16-character signature of an ASCII payload body (protocols below 3.3).
    std::string hash(std::string_view data) const;

    /// The local key as frames of 3.4 and up are sealed with before a session key is agreed.
    const FrameKey& local_key() const;

    ProtocolVersion version() const { return version_; }
    const std::string& version_text() const { return version_text_; }

  private:
    struct Contexts;
    void encrypt_blocks(std::string& out, std::string_view data) const;

    ProtocolVersion version_;
    std::string version_text_;
    std::string key_;
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace tuya
