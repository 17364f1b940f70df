#include "tuya/client/discovery_listener.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "tuya/client/background.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/log.hpp"

namespace tuya {
namespace {

using asio::ip::udp;

// Announcements are a few hundred bytes; anything longer is cut and then fails to decode.
constexpr std::size_t DATAGRAM_LIMIT = 4096;

// One window: its sockets, what it has heard, and its end. The receive tasks hold it, so it
// lives until the last of them has seen its socket closed.
struct Window : std::enable_shared_from_this<Window> {
    Window(const asio::any_io_executor& executor, const DiscoveryOptions& options,
           std::shared_ptr<std::size_t> undecodable, std::shared_ptr<std::size_t> misaddressed)
        : options(options),
          undecodable(std::move(undecodable)),
          misaddressed(std::move(misaddressed)),
          end(executor),
          probe(executor) {}

    const DiscoveryOptions options;
    std::shared_ptr<std::size_t> undecodable;
    std::shared_ptr<std::size_t> misaddressed;
    std::vector<std::unique_ptr<udp::socket>> sockets;
    asio::steady_timer end;
    asio::steady_timer probe;
    std::vector<Announcement> heard;
    std::function<void(const Announcement&)> found;
    std::function<bool(const Announcement&)> enough;
    bool over = false;

    void close() {
        over = true;
        std::error_code ignored;
        for (const auto& socket : sockets) socket->close(ignored);
        end.cancel();
        probe.cancel();
    }

    void take(std::string_view datagram, const udp::endpoint& sender) {
        std::optional<Announcement> announcement;
        try {
            announcement = decode_announcement(datagram);
        } catch (const std::exception& e) {
            ++*undecodable;
            log::debug("Ignored a datagram of {} bytes on a discovery port: {}", datagram.size(),
                       e.what());
            return;
        }
        if (!announcement) return;  // a probe
        // Anyone on the network can announce any address, a host name or the address of
        // another machine among them, and the client then connects there. A device announces
        // from its own address: only that one is taken.
        const std::string source = sender.address().to_string();
        if (announcement->ip != source) {
            ++*misaddressed;
            log::debug("Ignored an announcement from {} that gives {} as its address", source,
                       literal_text(announcement->ip));
            return;
        }
        const auto known = std::find_if(heard.begin(), heard.end(), [&](const auto& one) {
            return one.id == announcement->id;
        });
        if (known != heard.end()) {
            *known = std::move(*announcement);
            return;
        }
        if (heard.size() >= options.max_devices) return;
        heard.push_back(std::move(*announcement));
        if (found) found(heard.back());
        if (enough && enough(heard.back())) close();
    }

    asio::awaitable<void> receive(udp::socket& socket) {
        auto self = shared_from_this();
        std::array<char, DATAGRAM_LIMIT> buffer{};
        udp::endpoint sender;
        while (!over) {
            const auto [ec, size] =
                co_await socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
            if (over) co_return;
            if (ec) {
                // An error left by an earlier send (an ICMP refusal, say) is not the end; a pause
                // keeps a lasting one from spinning.
                log::debug("Discovery receive failed: {}", ec.message());
                asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(10));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            take(std::string_view(buffer.data(), size), sender);
        }
    }

    asio::awaitable<void> send_probes() {
        auto self = shared_from_this();
        if (options.probe_address.empty()) co_return;
        std::error_code ec;
        const udp::endpoint target(asio::ip::make_address_v4(options.probe_address, ec),
                                   options.probe_port);
        if (ec) {
            log::error("Not an IPv4 address to probe: {}", options.probe_address);
            co_return;
        }
        udp::socket socket(probe.get_executor());
        socket.open(udp::v4(), ec);
        socket.set_option(asio::socket_base::broadcast(true), ec);
        const std::string datagram = discovery_probe(local_address(target));
        while (!over) {
            socket.send_to(asio::buffer(datagram), target, 0, ec);
            if (ec)
                log::debug("Discovery probe to {} failed: {}", options.probe_address, ec.message());
            probe.expires_after(options.probe_interval);
            co_await probe.async_wait(use_tuple);
        }
    }

    // The address this host reaches `target` from, which the probe names so that a device
    // knows whom to answer; the kernel picks it for a connected datagram socket without any
    // datagram being sent.
    std::string local_address(const udp::endpoint& target) {
        udp::socket socket(probe.get_executor());
        std::error_code ec;
        socket.open(udp::v4(), ec);
        socket.set_option(asio::socket_base::broadcast(true), ec);
        socket.connect(target, ec);
        const auto local = socket.local_endpoint(ec);
        return ec ? std::string("0.0.0.0") : local.address().to_string();
    }
};

}  // namespace

DiscoveryListener::DiscoveryListener(asio::any_io_executor executor, DiscoveryOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

asio::awaitable<std::vector<Announcement>> DiscoveryListener::async_listen(
    std::chrono::milliseconds window, std::function<void(const Announcement&)> found,
    std::function<bool(const Announcement&)> enough) {
    auto state = std::make_shared<Window>(executor_, options_, undecodable_, misaddressed_);
    state->found = std::move(found);
    state->enough = std::move(enough);
    const auto address = asio::ip::make_address(options_.address);
    for (const std::uint16_t port : options_.ports) {
        auto socket = std::make_unique<udp::socket>(executor_);
        socket->open(udp::v4());
        // Several programs may listen at once (a scan while dustel looks for its vacuum): each
        // gets every broadcast.
        socket->set_option(asio::socket_base::reuse_address(true));
        socket->bind(udp::endpoint(address, port));
        state->sockets.push_back(std::move(socket));
    }
    for (const auto& socket : state->sockets) spawn(executor_, state, state->receive(*socket));
    spawn(executor_, state, state->send_probes());

    state->end.expires_after(window);
    co_await state->end.async_wait(use_tuple);
    state->close();
    co_return std::move(state->heard);
}

asio::awaitable<std::optional<Announcement>> async_find_device(asio::any_io_executor executor,
                                                               std::string device_id,
                                                               std::chrono::milliseconds window,
                                                               DiscoveryOptions options) {
    log::info("Looking for {} on the local network", device_id);
    DiscoveryListener listener(std::move(executor), std::move(options));
    const auto wanted = [&](const Announcement& one) { return one.id == device_id; };
    const std::vector<Announcement> heard = co_await listener.async_listen(window, {}, wanted);
    const auto found = std::find_if(heard.begin(), heard.end(), wanted);
    if (found == heard.end()) co_return std::nullopt;
    log::info("Found {} at {}, protocol {}", device_id, found->ip, printable_text(found->version));
    co_return *found;
}

}  // namespace tuya
