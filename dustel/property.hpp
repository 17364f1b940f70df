#pragma once
// Named data points: text-valued enumerations, and typed accessors that read a device's last
// reported data points and write through set requests.
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tuya/client/device.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel {

/// Writing a read-only data point.
class AttributeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A member of an enumeration of text values. Its text form is its value, which is exactly
/// what the device sends and accepts.
class StringEnum {
  public:
    constexpr StringEnum(std::string_view name, std::string_view value)
        : name_(name), value_(value) {}

    constexpr std::string_view name() const { return name_; }
    constexpr std::string_view value() const { return value_; }
    constexpr operator std::string_view() const { return value_; }
    operator std::string() const { return std::string(value_); }
    std::string str() const { return std::string(value_); }

    friend constexpr bool operator==(const StringEnum& a, const StringEnum& b) {
        return a.value_ == b.value_;
    }

  private:
    std::string_view name_;
    std::string_view value_;
};

/// The member of `Enum` whose value is `value`, or std::invalid_argument.
template <typename Enum>
Enum enum_from_value(std::string_view value) {
    for (const Enum* member : Enum::members())
        if (member->value() == value) return *member;
    throw std::invalid_argument(tuya::literal_text(value) + " is not a valid " +
                                std::string(Enum::NAME));
}

/// An accessor of one data point, shared by every device it is used on. `Value` is the
/// enumeration read values are converted to, or Json to read them as reported.
template <typename Value = tuya::Json>
class DeviceProperty {
  public:
    constexpr explicit DeviceProperty(std::string_view key, bool read_only = false)
        : key(key), read_only(read_only) {}

    /// Nothing when the device has not reported the data point, or reported null.
    std::optional<Value> get(const tuya::TuyaDevice& device) const {
        const tuya::Json state = device.state();
        const auto found = state.find(std::string(key));
        if (found == state.end() || found->is_null()) return std::nullopt;
        if constexpr (std::is_same_v<Value, tuya::Json>) {
            return *found;
        } else {
            // A reported value of another type than text matches no member either.
            if (!found->is_string())
                throw std::invalid_argument(tuya::literal(*found) + " is not a valid " +
                                            std::string(Value::NAME));
            return enum_from_value<Value>(found->template get_ref<const std::string&>());
        }
    }

    /// Sends {key: value} in the background. Booleans, numbers, text and null go unchanged;
    /// other values go as their text form.
    void set(tuya::TuyaDevice& device, const tuya::Json& value) const {
        check_writable();
        const bool plain =
            value.is_boolean() || value.is_number() || value.is_string() || value.is_null();
        device.set(
            tuya::Json{{std::string(key), plain ? value : tuya::Json(tuya::literal(value))}});
    }
    void set(tuya::TuyaDevice& device, const StringEnum& member) const {
        check_writable();
        device.set(tuya::Json{{std::string(key), member.str()}});
    }

    std::string_view key;
    bool read_only;

  private:
    void check_writable() const {
        if (read_only) throw AttributeError("can't set attribute");
    }
};

}  // namespace dustel
