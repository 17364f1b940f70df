/*
 * Broadcasts a datagram describing the device at a fixed interval and, from version 3.5, also
 * whenever a probe arrives. Two coroutines share the running flag and both send through
 * announce(). Each is launched from a lambda that holds a shared pointer, so a shared_ptr must own
 * the object before start() is called. start() settles the target and source addresses that every
 * send reads; stop() clears the flag and then wakes both loops so that they see it.
 */
#include "sim/announcer.hpp"

#include <fmt/core.h>

#include <array>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "tuya/codec/discovery.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::sim {

Announcer::Announcer(asio::any_io_executor executor, AnnouncerOptions options, SimLog log)
    : executor_(executor),
      options_(std::move(options)),
      log_(std::move(log)),
      timer_(executor),
      probes_(executor) {}

void Announcer::start(const asio::ip::address& address) {
    std::error_code ec;
    const auto target = asio::ip::make_address_v4(options_.broadcast_address, ec);
    if (ec) throw std::invalid_argument("Not an IPv4 address: " + options_.broadcast_address);
    // A port given in the options wins. With port 0, version 3.4 fails both version tests and gets
    // 6667.
    const std::uint16_t port = options_.broadcast_port != 0            ? options_.broadcast_port
                               : options_.version >= tuya::VERSION_3_5 ? 7000
                               : options_.version < tuya::VERSION_3_3  ? 6666
                                                                       : 6667;
    announce_to_ = asio::ip::udp::endpoint(target, port);
    if (address.is_v4()) announce_from_ = address.to_v4();
    // Set before the loops are spawned, since both test it on entry and would otherwise end at
    // once.
    running_ = true;
    spawn_logged(
        executor_, [self = shared_from_this()] { return self->announce_loop(); }, log_);
    // A probe socket on the very address and port it announces to would take its own
    // announcements away from the clients listening there (unicast goes to the socket bound
    // most exactly); such a vacuum announces on its interval alone.
    const bool own_target = announce_to_ == asio::ip::udp::endpoint(address, options_.probe_port);
    if (own_target && options_.version >= tuya::VERSION_3_5)
        log_("not answering probes: it announces to its own probe port");
    if (options_.version >= tuya::VERSION_3_5 && options_.probe_port != 0 && !own_target) {
        probes_.open(asio::ip::udp::v4());
        // Takes effect only when set before the bind.
        probes_.set_option(asio::socket_base::reuse_address(true));
        probes_.bind(asio::ip::udp::endpoint(address, options_.probe_port));
        spawn_logged(
            executor_, [self = shared_from_this()] { return self->probe_loop(); }, log_);
    }
}

void Announcer::stop() {
    // The flag goes first: the cancelled timer and the closed socket resume the loops, which then
    // find it cleared.
    running_ = false;
    timer_.cancel();
    std::error_code ignored;
    probes_.close(ignored);
}

// Opens a fresh socket each time and logs errors instead of throwing, so a failed send costs one
// announcement and the calling loop goes on.
void Announcer::announce() {
    tuya::Json fields = tuya::Json::object();
    fields["ip"] = options_.address;
    fields["gwId"] = options_.device_id;
    fields["active"] = 2;
    fields["ability"] = 0;
    fields["mode"] = 0;
    fields["encrypt"] = options_.version >= tuya::VERSION_3_3;
    fields["productKey"] = "dustelsim";
    fields["version"] = options_.version.text();
    const std::string datagram = tuya::announcement_datagram(options_.version.text(), fields);
    asio::ip::udp::socket socket(executor_);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    socket.set_option(asio::socket_base::broadcast(true), ec);
    socket.bind(asio::ip::udp::endpoint(announce_from_, 0), ec);
    // A socket that failed to open fails to bind too, so this one test covers both.
    if (!ec) socket.send_to(asio::buffer(datagram), announce_to_, 0, ec);
    if (ec)
        log_(
            fmt::format("announcement to {} failed: {}", options_.broadcast_address, ec.message()));
}

asio::awaitable<void> Announcer::announce_loop() {
    while (running_) {
        announce();
        timer_.expires_after(options_.interval);
        std::error_code ec;
        // The wait's error is not looked at: whether the timer ran out or stop() cancelled it, the
        // loop condition decides.
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The reply goes to the broadcast target, not to the sender, whose address is only logged. Another
// device's announcement decodes and is dropped silently. Decoding errors are caught here because
// they would otherwise end probe_loop().
void Announcer::answer(std::string_view datagram, const asio::ip::udp::endpoint& sender) {
    try {
        // A probe decodes to no announcement; anything else here is not one.
        if (!tuya::decode_announcement(datagram)) {
            log_(fmt::format("probe from {}; announcing", sender.address().to_string()));
            announce();
        }
    } catch (const std::exception& e) {
        log_(fmt::format("ignored a datagram on the probe port: {}", e.what()));
    }
}

asio::awaitable<void> Announcer::probe_loop() {
    std::array<char, 1024> buffer{};
    asio::ip::udp::endpoint sender;
    while (running_) {
        std::error_code ec;
        const std::size_t size = co_await probes_.async_receive_from(
            asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
        // A receive may already have completed when stop() runs, so the error code alone does not
        // tell that the loop must end.
        if (!running_ || ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        answer(std::string_view(buffer.data(), size), sender);
    }
}

}  // namespace dustel::sim
