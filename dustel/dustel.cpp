/*
 * Defines the members of the value enumerations and turns each vacuum command into a JSON object
 * with a single data point. A command takes two steps: a static `..._data_points` function builds
 * the object, and the matching `async_...` method hands it to the inherited `async_set` together
 * with the callback. Since the static functions need no device, other senders can use the same
 * objects. The `members()` lists serve the way back, when `enum_from_value` searches them for a
 * reported text.
 */
#include "dustel/dustel.hpp"

#include <string>

namespace dustel {

using tuya::Json;
using tuya::ReplyCallback;

// The second text of each member is compared byte for byte with what the device reports and is
// sent unchanged, so its uneven spelling and capitals (Nosweep, SmallRoom) must stay as they are.
const WorkMode WorkMode::AUTO{"AUTO", "auto"};
const WorkMode WorkMode::NO_SWEEP{"NO_SWEEP", "Nosweep"};
const WorkMode WorkMode::SMALL_ROOM{"SMALL_ROOM", "SmallRoom"};
const WorkMode WorkMode::EDGE{"EDGE", "Edge"};
const WorkMode WorkMode::SPOT{"SPOT", "Spot"};
std::span<const WorkMode* const> WorkMode::members() {
    // The list holds addresses, not copies. A new member must be added here as well, or
    // `enum_from_value` throws for its text although the constant exists.
    static constexpr const WorkMode* all[] = {&AUTO, &NO_SWEEP, &SMALL_ROOM, &EDGE, &SPOT};
    return all;
}

const Direction Direction::LEFT{"LEFT", "left"};
const Direction Direction::RIGHT{"RIGHT", "right"};
const Direction Direction::FORWARD{"FORWARD", "forward"};
const Direction Direction::BACKWARD{"BACKWARD", "backward"};
std::span<const Direction* const> Direction::members() {
    // The `direction` accessor reads plain JSON, so a reported direction is not looked up in this
    // list.
    static constexpr const Direction* all[] = {&LEFT, &RIGHT, &FORWARD, &BACKWARD};
    return all;
}

const WorkStatus WorkStatus::RUNNING{"RUNNING", "Running"};
const WorkStatus WorkStatus::CHARGING{"CHARGING", "Charging"};
const WorkStatus WorkStatus::STAND_BY{"STAND_BY", "standby"};
const WorkStatus WorkStatus::SLEEPING{"SLEEPING", "Sleeping"};
const WorkStatus WorkStatus::RECHARGE_NEEDED{"RECHARGE_NEEDED", "Recharge"};
const WorkStatus WorkStatus::COMPLETED{"COMPLETED", "completed"};
std::span<const WorkStatus* const> WorkStatus::members() {
    static constexpr const WorkStatus* all[] = {&RUNNING,  &CHARGING,        &STAND_BY,
                                                &SLEEPING, &RECHARGE_NEEDED, &COMPLETED};
    return all;
}

const CleanSpeed CleanSpeed::NO_SUCTION{"NO_SUCTION", "No_suction"};
const CleanSpeed CleanSpeed::STANDARD{"STANDARD", "Standard"};
const CleanSpeed CleanSpeed::BOOST_IQ{"BOOST_IQ", "Boost_IQ"};
const CleanSpeed CleanSpeed::MAX{"MAX", "Max"};
std::span<const CleanSpeed* const> CleanSpeed::members() {
    static constexpr const CleanSpeed* all[] = {&NO_SUCTION, &STANDARD, &BOOST_IQ, &MAX};
    return all;
}

// Having no error is a value of its own: a report of no_error gives this member, while an empty
// optional from the accessor means that nothing, or null, was reported.
const ErrorCode ErrorCode::NO_ERROR{"NO_ERROR", "no_error"};
const ErrorCode ErrorCode::WHEEL_STUCK{"WHEEL_STUCK", "Wheel_stuck"};
const ErrorCode ErrorCode::R_BRUSH_STUCK{"R_BRUSH_STUCK", "R_brush_stuck"};
const ErrorCode ErrorCode::CRASH_BAR_STUCK{"CRASH_BAR_STUCK", "Crash_bar_stuck"};
const ErrorCode ErrorCode::SENSOR_DIRTY{"SENSOR_DIRTY", "sensor_dirty"};
const ErrorCode ErrorCode::NOT_ENOUGH_POWER{"NOT_ENOUGH_POWER", "N_enough_pow"};
const ErrorCode ErrorCode::STUCK_5_MIN{"STUCK_5_MIN", "Stuck_5_min"};
const ErrorCode ErrorCode::FAN_STUCK{"FAN_STUCK", "Fan_stuck"};
const ErrorCode ErrorCode::S_BRUSH_STUCK{"S_BRUSH_STUCK", "S_brush_stuck"};
std::span<const ErrorCode* const> ErrorCode::members() {
    static constexpr const ErrorCode* all[] = {&NO_ERROR,        &WHEEL_STUCK,  &R_BRUSH_STUCK,
                                               &CRASH_BAR_STUCK, &SENSOR_DIRTY, &NOT_ENOUGH_POWER,
                                               &STUCK_5_MIN,     &FAN_STUCK,    &S_BRUSH_STUCK};
    return all;
}

namespace {

// The value goes in under the id as a text key, so one("5", "auto") gives {"5":"auto"}.
Json one(std::string_view id, Json value) {
    Json dps = Json::object();
    dps[std::string(id)] = std::move(value);
    return dps;
}

}  // namespace

// The ids are listed by hand, so one added to the class must be added here too. Each must be
// decimal text, because stoi throws on anything that does not start with a number; "101" becomes
// 101.
std::vector<int> Dustel::data_point_numbers() {
    std::vector<int> numbers;
    for (const std::string_view id : {POWER, PLAY_PAUSE, DIRECTION, WORK_MODE, WORK_STATUS, GO_HOME,
                                      CLEAN_SPEED, FIND_ROBOT, BATTERY_LEVEL, ERROR_CODE})
        numbers.push_back(std::stoi(std::string(id)));
    return numbers;
}

// Play and pause write the same data point, 2, and differ only in the boolean.
Json Dustel::play_data_points() {
    return one(PLAY_PAUSE, true);
}

Json Dustel::pause_data_points() {
    return one(PLAY_PAUSE, false);
}

// Cleaning is started by choosing the automatic mode, {"5":"auto"}, the same object that
// work_mode_data_points("auto") builds; neither POWER nor PLAY_PAUSE is written.
Json Dustel::start_cleaning_data_points() {
    return one(WORK_MODE, WorkMode::AUTO.str());
}

Json Dustel::go_home_data_points() {
    return one(GO_HOME, true);
}

// The text is not compared with WorkMode::members(), so a caller that wants unknown modes refused
// must check first, for example with `enum_from_value`.
Json Dustel::work_mode_data_points(std::string work_mode) {
    return one(WORK_MODE, std::move(work_mode));
}

// This command only ever sends true; writing false takes the `find_robot` accessor.
Json Dustel::find_robot_data_points() {
    return one(FIND_ROBOT, true);
}

Json Dustel::clean_speed_data_points(std::string clean_speed) {
    return one(CLEAN_SPEED, std::move(clean_speed));
}

Json Dustel::move_data_points(std::string direction) {
    return one(DIRECTION, std::move(direction));
}

// As with every awaitable coroutine here, nothing is sent until the result is awaited or spawned.
// The callback is taken by value and so lives in the coroutine frame across suspension, but the
// device is reached through `this` and must outlive the operation.
asio::awaitable<void> Dustel::async_play(ReplyCallback callback) {
    co_await async_set(play_data_points(), std::move(callback));
}

asio::awaitable<void> Dustel::async_pause(ReplyCallback callback) {
    co_await async_set(pause_data_points(), std::move(callback));
}

asio::awaitable<void> Dustel::async_start_cleaning(ReplyCallback callback) {
    co_await async_set(start_cleaning_data_points(), std::move(callback));
}

asio::awaitable<void> Dustel::async_go_home(ReplyCallback callback) {
    co_await async_set(go_home_data_points(), std::move(callback));
}

asio::awaitable<void> Dustel::async_set_work_mode(std::string work_mode, ReplyCallback callback) {
    co_await async_set(work_mode_data_points(std::move(work_mode)), std::move(callback));
}

asio::awaitable<void> Dustel::async_find_robot(ReplyCallback callback) {
    co_await async_set(find_robot_data_points(), std::move(callback));
}

asio::awaitable<void> Dustel::async_set_clean_speed(std::string clean_speed,
                                                    ReplyCallback callback) {
    co_await async_set(clean_speed_data_points(std::move(clean_speed)), std::move(callback));
}

// The text is moved into the JSON object before `async_set` starts, so the caller's string need
// not stay alive. An exception from `async_set` passes through the co_await to whoever awaits
// this.
asio::awaitable<void> Dustel::async_move(std::string direction, ReplyCallback callback) {
    co_await async_set(move_data_points(std::move(direction)), std::move(callback));
}

}  // namespace dustel
