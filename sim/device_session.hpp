#pragma once
// The device's half of a 3.4 or 3.5 connection: it answers the client's session key agreement,
// then opens the client's frames and seals its own under the key in force (the local key until
// the agreement is done, the session key after).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tuya/codec/cipher.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/session_key.hpp"

namespace dustel::sim {

class DeviceSession {
  public:
    /// `cipher` gives the local key and the version (3.4 or 3.5); it must outlive the session.
    explicit DeviceSession(const tuya::TuyaCipher& cipher) : cipher_(cipher) {}

    /// A client's frame opened under the key in force; tuya::InvalidMessage when it is no
    /// frame or does not authenticate, std::invalid_argument when its padding is wrong.
    tuya::SealedFrame open(std::string_view frame) const;
    /// A frame of the device's, with `return_code`, sealed under the key in force.
    std::string seal(std::uint32_t sequence, std::uint32_t command, std::string_view plain,
                     std::uint32_t return_code = 0) const;

    /// The payload of command 4 for the client nonce of command 3: a fresh device nonce and
    /// the proof of the client's. With `wrong_proof` the proof is spoilt, as from a device that
    /// holds another local key.
    std::string respond(std::string_view client_nonce, bool wrong_proof);
    /// Command 5: checks the client's proof of the device nonce and, when it holds, agrees the
    /// session key. False when there is no agreement under way or the proof is wrong.
    bool finish(std::string_view proof);
    bool agreed() const { return session_key_ != nullptr; }

  private:
    const tuya::FrameKey& key_in_force() const {
        return session_key_ ? *session_key_ : cipher_.local_key();
    }

    const tuya::TuyaCipher& cipher_;
    std::optional<tuya::Nonce> client_nonce_;
    std::optional<tuya::Nonce> device_nonce_;
    std::unique_ptr<tuya::FrameKey> session_key_;
};

}  // namespace dustel::sim
