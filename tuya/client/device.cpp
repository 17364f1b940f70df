// Construction, data points, requests and the dispatch table of a device. Connecting, the
// receive loop and the keep-alive live in device_connection.cpp, device_receive.cpp and
// device_keep_alive.cpp.
#include "tuya/client/device.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tuya/client/connection.hpp"
#include "tuya/client/wrapped_callback.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/payloads.hpp"

namespace tuya {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives one per
// character: "é" is 0xC3 0xA9, the mask leaves 0xC0 and 0x80, and only the first counts. Malformed
// UTF-8 is not detected.
std::size_t count_characters(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The key is checked before it reaches the cipher, whose own error is for keys of the right
// length that are not ASCII.
std::string_view checked_key(std::string_view local_key) {
    if (count_characters(local_key) != 16)
        throw InvalidKey("Local key should be a 16-character string");
    return local_key;
}

// The table sets no limit on waiting reply callbacks, so a burst of requests can grow a list
// far beyond its usual few entries; its storage is given back as the list empties again, or a
// burst would keep its peak for the life of the device.
void release_spare(std::vector<std::shared_ptr<DispatchHandler>>& handlers) {
    // With a capacity of 64 the list shrinks once fewer than 16 entries remain. Below a capacity
    // of 4 the quotient is 0, so a small list is never reallocated.
    if (handlers.size() < handlers.capacity() / 4) handlers.shrink_to_fit();
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Handlers of the initial dispatch table.
class StateUpdate final : public DispatchHandler {
  public:
    // The device arrives with each call and the handler stores nothing, so one instance can serve
    // several commands.
    asio::awaitable<void> operator()(Message message, std::shared_ptr<TuyaDevice> device) override {
        co_await device->async_update_state(std::move(message));
    }
};

class PongReceived final : public DispatchHandler {
  public:
    asio::awaitable<void> operator()(Message message, std::shared_ptr<TuyaDevice> device) override {
        co_await device->_async_pong_received(std::move(message));
    }
};

}  // namespace

// gateway_id_ is computed from the members options_ and device_id_, since the parameters have been
// moved from by then; both members must therefore stay declared before it. An empty gateway id
// counts as none and falls back to the device id. A key of the wrong length throws InvalidKey out
// of the initializer list, so no device comes into being.
TuyaDevice::TuyaDevice(asio::any_io_executor executor, std::string device_id, std::string host,
                       std::string_view local_key, DeviceOptions options)
    : executor_(std::move(executor)),
      device_id_(std::move(device_id)),
      host_(std::move(host)),
      options_(std::move(options)),
      gateway_id_(options_.gateway_id && !options_.gateway_id->empty() ? *options_.gateway_id
                                                                       : device_id_),
      cipher_(checked_key(local_key), options_.version),
      connect_done_(executor_, asio::steady_timer::time_point::max()),
      _dps(Json::object()) {
    const ProtocolVersion version = options_.version;
    const auto state_update = std::make_shared<StateUpdate>();
    _handlers[Message::GET_COMMAND].push_back(state_update);
    _handlers[Message::GRATUITOUS_UPDATE].push_back(state_update);
    _handlers[Message::PING_COMMAND].push_back(std::make_shared<PongReceived>());
    // Devices of 3.4 and up answer the status query with command 16.
    if (version >= VERSION_3_4) _handlers[Message::GET_COMMAND_NEW].push_back(state_update);
}

// Delegates to the constructor above, so the key check and the dispatch table are the same;
// options not named here keep their defaults.
TuyaDevice::TuyaDevice(asio::any_io_executor executor, std::string device_id, std::string host,
                       std::string_view local_key, std::uint16_t port,
                       std::optional<std::string> gateway_id, ProtocolVersion version,
                       std::chrono::milliseconds timeout)
    : TuyaDevice(std::move(executor), std::move(device_id), std::move(host), local_key,
                 DeviceOptions{.port = port,
                               .gateway_id = std::move(gateway_id),
                               .version = version,
                               .connect_timeout = timeout}) {}

TuyaDevice::~TuyaDevice() = default;

// Refused while a connection attempt is under way too, not just once connected, so host_ stays the
// same throughout an attempt.
void TuyaDevice::set_host(std::string host) {
    if (_connected || connecting_)
        throw std::logic_error("The address of a connected device cannot change");
    host_ = std::move(host);
}

double TuyaDevice::wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string TuyaDevice::display() const {
    return fmt::format("{} ({}:{})", device_id_, host_, port());
}

std::string TuyaDevice::repr() const {
    return fmt::format("TuyaDevice({}, {}, {})", literal_text(device_id_), literal_text(host_),
                       port());
}

// From 3.4 on the query is an empty object under another command; below that its payload carries
// the gateway and device ids. The device must be held by a shared_ptr, as shared_from_this()
// requires.
asio::awaitable<void> TuyaDevice::async_get(ReplyCallback callback) {
    const bool current = version() >= VERSION_3_4;
    // Status queries travel in the clear below 3.3.
    Message query(current ? Message::GET_COMMAND_NEW : Message::GET_COMMAND,
                  current ? Json::object() : status_query_payload(gateway_id_, device_id_),
                  next_sequence(), version() >= VERSION_3_3 ? this : nullptr);
    co_await async_send(std::move(query), shared_from_this(), std::move(callback));
}

// Unlike the status query, this passes the device to the message at every version, below 3.3 as
// well. The payload for 3.4 and up is built without the device id.
asio::awaitable<void> TuyaDevice::async_set(Json dps, ReplyCallback callback) {
    Message request =
        version() >= VERSION_3_4
            ? Message(Message::SET_COMMAND_NEW, set_payload_new(unix_seconds(), std::move(dps)),
                      next_sequence(), this)
            : Message(Message::SET_COMMAND, set_payload(device_id_, unix_seconds(), std::move(dps)),
                      next_sequence(), this);
    co_await async_send(std::move(request), shared_from_this(), std::move(callback));
}

asio::awaitable<void> TuyaDevice::async_update_dps(std::vector<int> ids, ReplyCallback callback) {
    // Encrypted from 3.3 on, like the status query, and like it without the version header.
    Message refresh(Message::UPDATE_DPS_COMMAND, update_dps_payload(ids), next_sequence(),
                    version() >= VERSION_3_3 ? this : nullptr);
    co_await async_send(std::move(refresh), shared_from_this(), std::move(callback));
}

// Milliseconds of the steady clock, or the previous number plus one when the clock has not moved
// past it: after 5000, a call at 5000 gives 5001 and one at 5200 gives 5200. The comparison uses
// the 64-bit value, so numbers keep advancing when the returned low 32 bits wrap to 0, about every
// 49.7 days.
std::uint32_t TuyaDevice::next_sequence() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    last_sequence_ = std::max(static_cast<std::uint64_t>(now), last_sequence_ + 1);
    return static_cast<std::uint32_t>(last_sequence_);
}

void TuyaDevice::set(Json dps) {
    // On the loop's next turn, like any _call_async: a caller's frames already under way go first.
    _call_async([self = shared_from_this(), dps = std::move(dps)]() mutable {
        // Moves the data points out of the closure, so the closure is good for one call only.
        return self->background_set(std::move(dps));
    });
}

void TuyaDevice::state_setter(Json dps) {
    spawn(executor_, background_set(std::move(dps)));
}

// A plain function, not a coroutine: shared_from_this() runs at the call, and holding() keeps that
// reference in its frame. The frame of async_set() has only a raw `this`, which could dangle in a
// task nobody awaits.
asio::awaitable<void> TuyaDevice::background_set(Json dps) {
    return holding(shared_from_this(), async_set(std::move(dps)));
}

asio::awaitable<void> TuyaDevice::async_update_state(Message message) {
    const Json* found = reported_data_points(message.payload, version() >= VERSION_3_4);
    if (found == nullptr)
        throw std::invalid_argument(
            "A state update needs a JSON object with an object under 'dps'");
    // An object here stores its pairs in insertion order with random access, and dps_index_ maps
    // each id to its position, which spares a linear search per data point. Anything that removes
    // or reorders entries of _dps must rebuild the index.
    auto& known = _dps.get_ref<Json::object_t&>();
    std::size_t ignored = 0;
    for (const auto& [id, value] : found->items()) {
        // A known id is overwritten in place even when the map is full; the limit holds back new
        // ids only.
        if (const auto place = dps_index_.find(id); place != dps_index_.end()) {
            (known.begin() + static_cast<std::ptrdiff_t>(place->second))->second = value;
        } else if (known.size() < options_.max_data_points) {
            // The size before the append is the new entry's position, so this must come first:
            // with two entries stored, the third is indexed as 2.
            dps_index_.emplace(id, known.size());
            known.emplace_back(id, value);
        } else {
            ++ignored;
        }
    }
    // No id is ever removed, so without a limit whoever speaks for the device could grow the
    // map without end.
    if (ignored > 0)
        log::error("Ignored {} new data points from {}: it already has {}", ignored, display(),
                   options_.max_data_points);
    // The level is tested first so that the whole state is not formatted for a line nobody will
    // see.
    if (log::enabled(options_.report_log_level))
        log::write(options_.report_log_level,
                   fmt::format("Received updated state {}: {}", display(), literal(_dps)));
    // Subscribers are told after the merge and get the data points of this message alone,
    // including those ignored above for the limit. Without a last_heard_ the current time stands
    // in.
    if (!report_subscribers_.empty())
        report_subscribers_.notify(ReportEvent{
            *found, last_heard_.value_or(std::chrono::system_clock::now()), message.command});
    co_return;
}

asio::awaitable<void> TuyaDevice::_async_pong_received(Message message) {
    (void)message;
    // The pong is noted on both clocks: the wall clock can be set back or forward, the steady one
    // cannot, so only the latter suits measuring elapsed time.
    last_pong_ = wall_clock_seconds();
    pong_received_ = std::chrono::steady_clock::now();
    co_return;
}

// Duplicates are not checked: a handler added twice is listed twice, and remove_handler() takes
// out one entry per call.
void TuyaDevice::add_handler(std::uint32_t command, std::shared_ptr<DispatchHandler> handler) {
    _handlers[command].push_back(std::move(handler));
}

// Matches by address, and does nothing when the command or the handler is unknown.
void TuyaDevice::remove_handler(std::uint32_t command, const DispatchHandler* handler) {
    const auto list = _handlers.find(command);
    if (list == _handlers.end()) return;
    auto& handlers = list->second;
    const auto it = std::find_if(handlers.begin(), handlers.end(),
                                 [handler](const auto& known) { return known.get() == handler; });
    if (it != handlers.end()) handlers.erase(it);
    release_spare(handlers);
}

std::size_t TuyaDevice::handler_count(std::uint32_t command) const {
    // Looked up with find() because operator[] would insert an empty list for a command merely
    // asked about.
    const auto list = _handlers.find(command);
    return list == _handlers.end() ? 0 : list->second.size();
}

// Each handler decides for itself whether it ends with that connection, so callbacks of another
// generation stay, in their order. Emptied lists remain in the table.
void TuyaDevice::drop_reply_callbacks(std::uint64_t generation) {
    for (auto& [command, handlers] : _handlers) {
        std::erase_if(handlers, [generation](const auto& handler) {
            return handler->ends_with_connection(generation);
        });
        release_spare(handlers);
    }
}

// The same sweep by age instead of by connection: `sent_before` is the cutoff instant, which each
// handler compares with its own sending.
void TuyaDevice::drop_unanswered_callbacks(std::chrono::steady_clock::time_point sent_before) {
    for (auto& [command, handlers] : _handlers) {
        std::erase_if(handlers, [sent_before](const auto& handler) {
            return handler->sent_before(sent_before);
        });
        release_spare(handlers);
    }
}

}  // namespace tuya
