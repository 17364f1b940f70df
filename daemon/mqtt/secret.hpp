#pragma once
// A secret of the MQTT settings (the broker's password). It has no text form: fmt, streams and
// debug output cannot show it by accident; reveal() is the one way to its characters, for the
// call that hands it to the broker. Its memory is wiped when it goes.
#include <string>
#include <string_view>
#include <utility>

#include "tuya/codec/crypto.hpp"

namespace dustel::mqtt {

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    Secret(const Secret&) = default;
    Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    Secret& operator=(const Secret& other) {
        if (this != &other) {
            wipe();
            value_ = other.value_;
        }
        return *this;
    }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            value_ = std::move(other.value_);
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    bool empty() const { return value_.empty(); }
    const std::string& reveal() const { return value_; }
    bool operator==(const Secret&) const = default;

  private:
    // Over the whole buffer: a moved-from or shortened string keeps old characters past its
    // end, in its inline buffer too.
    void wipe() {
        value_.resize(value_.capacity());
        tuya::crypto::wipe(value_);
        value_.clear();
    }

    std::string value_;
};

}  // namespace dustel::mqtt
