#pragma once
// The protocol client's own error kinds. Besides these, the client reports the platform's
// errors: std::invalid_argument (invalid value) and std::system_error (connection failures).
#include <stdexcept>
#include <string>

#include "tuya/codec/version.hpp"

namespace tuya {

class TuyaException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The local key is not 16 characters long.
class InvalidKey : public TuyaException {
  public:
    using TuyaException::TuyaException;
};

/// A malformed frame.
class InvalidMessage : public TuyaException {
  public:
    using TuyaException::TuyaException;
};

/// 3.4 and up: a frame whose HMAC or authentication tag does not match under the key in force.
class FrameAuthenticationFailed : public InvalidMessage {
  public:
    using InvalidMessage::InvalidMessage;
};

/// A payload that is not UTF-8 or not JSON after the decryption attempt. It carries no text of
/// its own; the decoder's error is nested in it as its cause.
class MessageDecodeFailed : public TuyaException {
  public:
    MessageDecodeFailed() : TuyaException("") {}
};

/// Connection failures; raised only as one of the kinds below.
class ConnectionException : public TuyaException {
  public:
    using TuyaException::TuyaException;
};

class ConnectionTimeoutException : public ConnectionException {
  public:
    using ConnectionException::ConnectionException;
};

/// 3.4 and up: TCP connected, and the session key agreement went unanswered within the connect
/// timeout, as it does when the device speaks another protocol version than the one given.
class SessionKeyTimeout : public ConnectionTimeoutException {
  public:
    SessionKeyTimeout(const std::string& text, ProtocolVersion version)
        : ConnectionTimeoutException(text), version(version) {}
    /// The version the agreement was made in.
    ProtocolVersion version;
};

/// 3.4 and up: the connection could not agree a session key; above all, the device's answer did
/// not prove the same local key. Its text never holds a key or a nonce.
class SessionKeyNegotiationFailed : public ConnectionException {
  public:
    using ConnectionException::ConnectionException;
};

/// Part of the library's error family so that programs written against it can name it; this
/// library raises it nowhere, since replies are matched to requests by sequence number.
class RequestResponseCommandMismatch : public TuyaException {
  public:
    using TuyaException::TuyaException;
};

}  // namespace tuya
