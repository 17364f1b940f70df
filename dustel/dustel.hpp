#pragma once
// The Dustel robot vacuum: a Tuya device whose data points have names, value enumerations and
// commands. It adds no state and no connection behaviour: every command is one set request,
// and every accessor reads the last reported data points.
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "dustel/property.hpp"
#include "tuya/client/device.hpp"

namespace dustel {

class WorkMode final : public StringEnum {
  public:
    static constexpr std::string_view NAME = "WorkMode";
    using StringEnum::StringEnum;
    static const WorkMode AUTO, NO_SWEEP, SMALL_ROOM, EDGE, SPOT;
    static std::span<const WorkMode* const> members();
};

class Direction final : public StringEnum {
  public:
    static constexpr std::string_view NAME = "Direction";
    using StringEnum::StringEnum;
    static const Direction LEFT, RIGHT, FORWARD, BACKWARD;
    static std::span<const Direction* const> members();
};

class WorkStatus final : public StringEnum {
  public:
    static constexpr std::string_view NAME = "WorkStatus";
    using StringEnum::StringEnum;
    static const WorkStatus RUNNING, CHARGING, STAND_BY, SLEEPING, RECHARGE_NEEDED, COMPLETED;
    static std::span<const WorkStatus* const> members();
};

class CleanSpeed final : public StringEnum {
  public:
    static constexpr std::string_view NAME = "CleanSpeed";
    using StringEnum::StringEnum;
    static const CleanSpeed NO_SUCTION, STANDARD, BOOST_IQ, MAX;
    static std::span<const CleanSpeed* const> members();
};

class ErrorCode final : public StringEnum {
  public:
    static constexpr std::string_view NAME = "ErrorCode";
    using StringEnum::StringEnum;
    static const ErrorCode NO_ERROR, WHEEL_STUCK, R_BRUSH_STUCK, CRASH_BAR_STUCK, SENSOR_DIRTY,
        NOT_ENOUGH_POWER, STUCK_5_MIN, FAN_STUCK, S_BRUSH_STUCK;
    static std::span<const ErrorCode* const> members();
};

class Dustel : public tuya::TuyaDevice {
  public:
    using TuyaDevice::TuyaDevice;

    template <typename... Args>
    static std::shared_ptr<Dustel> create(Args&&... args) {
        return std::make_shared<Dustel>(std::forward<Args>(args)...);
    }

    // Data-point ids.
    static constexpr std::string_view POWER = "1";
    static constexpr std::string_view PLAY_PAUSE = "2";
    static constexpr std::string_view DIRECTION = "3";
    static constexpr std::string_view WORK_MODE = "5";
    static constexpr std::string_view WORK_STATUS = "15";
    static constexpr std::string_view GO_HOME = "101";
    static constexpr std::string_view CLEAN_SPEED = "102";
    static constexpr std::string_view FIND_ROBOT = "103";
    static constexpr std::string_view BATTERY_LEVEL = "104";
    static constexpr std::string_view ERROR_CODE = "106";

    /// Every data point above, by number: what the vacuum's status reply carries.
    static std::vector<int> data_point_numbers();

    // Accessors: Dustel::work_status.get(vacuum), Dustel::clean_speed.set(vacuum, CleanSpeed::MAX).
    static constexpr DeviceProperty<> power{POWER};
    static constexpr DeviceProperty<> play_pause{PLAY_PAUSE};
    static constexpr DeviceProperty<> direction{DIRECTION};
    static constexpr DeviceProperty<WorkMode> work_mode{WORK_MODE};
    static constexpr DeviceProperty<WorkStatus> work_status{WORK_STATUS, true};
    static constexpr DeviceProperty<> go_home{GO_HOME};
    static constexpr DeviceProperty<CleanSpeed> clean_speed{CLEAN_SPEED};
    static constexpr DeviceProperty<> find_robot{FIND_ROBOT};
    static constexpr DeviceProperty<> battery_level{BATTERY_LEVEL, true};
    static constexpr DeviceProperty<ErrorCode> error_code{ERROR_CODE, true};

    // The data points each command below sends, for whoever sends a command another way (a
    // front end through dustel's control socket): one definition, so that both ways send the same.
    static tuya::Json play_data_points();
    static tuya::Json pause_data_points();
    static tuya::Json start_cleaning_data_points();
    static tuya::Json go_home_data_points();
    static tuya::Json work_mode_data_points(std::string work_mode);
    static tuya::Json find_robot_data_points();
    static tuya::Json clean_speed_data_points(std::string clean_speed);
    static tuya::Json move_data_points(std::string direction);

    // Commands: one set request each; the callback fires for the acknowledgement. A text
    // passed for a mode, speed or direction is sent as it is.
    asio::awaitable<void> async_play(tuya::ReplyCallback callback = {});
    asio::awaitable<void> async_pause(tuya::ReplyCallback callback = {});
    asio::awaitable<void> async_start_cleaning(tuya::ReplyCallback callback = {});
    asio::awaitable<void> async_go_home(tuya::ReplyCallback callback = {});
    asio::awaitable<void> async_set_work_mode(std::string work_mode,
                                              tuya::ReplyCallback callback = {});
    asio::awaitable<void> async_find_robot(tuya::ReplyCallback callback = {});
    asio::awaitable<void> async_set_clean_speed(std::string clean_speed,
                                                tuya::ReplyCallback callback = {});
    asio::awaitable<void> async_move(std::string direction, tuya::ReplyCallback callback = {});
};

}  // namespace dustel
