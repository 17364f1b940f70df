/*
 * Runs the device's half of the key agreement and the sealing of frames around it. respond()
 * stores both nonces and drops any earlier session key, so frames go under the local key again;
 * finish() checks the client's proof against the stored device nonce and derives the new key from
 * the pair. open() and seal() use whichever key is in force when they are called.
 */
#include "sim/device_session.hpp"

#include <algorithm>

#include "tuya/codec/crypto.hpp"

namespace dustel::sim {

tuya::SealedFrame DeviceSession::open(std::string_view frame) const {
    return tuya::open_frame(cipher_.version(), key_in_force(), frame, false);
}

std::string DeviceSession::seal(std::uint32_t sequence, std::uint32_t command,
                                std::string_view plain, std::uint32_t return_code) const {
    return tuya::seal_frame(cipher_.version(), key_in_force(),
                            tuya::SealedFrame{sequence, command, return_code, std::string(plain)});
}

std::string DeviceSession::respond(std::string_view client_nonce, bool wrong_proof) {
    tuya::Nonce nonce{};
    // A nonce of another length is proved as it came: the client then finds the proof wrong.
    std::copy_n(client_nonce.begin(), std::min(client_nonce.size(), nonce.size()),
                reinterpret_cast<char*>(nonce.data()));
    client_nonce_ = nonce;
    device_nonce_ = tuya::fresh_nonce();
    session_key_.reset();
    std::string proof =
        tuya::nonce_proof(cipher_.local_key(), tuya::crypto::bytes_of(client_nonce));
    // One flipped bit makes the comparison fail while the proof keeps its length.
    if (wrong_proof) proof[0] = static_cast<char>(proof[0] ^ 0x01);
    return std::string(reinterpret_cast<const char*>(device_nonce_->data()),
                       device_nonce_->size()) +
           proof;
}

bool DeviceSession::finish(std::string_view proof) {
    // Success clears both nonces, so a repeated proof ends here, and the key already agreed stays
    // in force.
    if (!client_nonce_ || !device_nonce_) return false;
    const std::string expected = tuya::nonce_proof(cipher_.local_key(), *device_nonce_);
    if (!tuya::crypto::equal(tuya::crypto::bytes_of(expected), tuya::crypto::bytes_of(proof)))
        return false;
    tuya::SessionKeyBytes key = tuya::derive_session_key(cipher_.version(), cipher_.local_key(),
                                                         *client_nonce_, *device_nonce_);
    session_key_ = std::make_unique<tuya::FrameKey>(key);
    tuya::crypto::wipe(key);
    client_nonce_.reset();
    device_nonce_.reset();
    return true;
}

}  // namespace dustel::sim
