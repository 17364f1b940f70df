// Reads a device's status and prints its data points:
//   tuya_status DEVICE_ID HOST LOCAL_KEY [PORT]
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tuya/client/device.hpp"
#include "tuya/codec/literal.hpp"

namespace {

asio::awaitable<void> print_status(std::shared_ptr<tuya::TuyaDevice> device, asio::io_context& io,
                                   bool& answered) {
    // The connect sends a status query; its reply is merged into the device's state before
    // the callback runs.
    co_await device->async_connect(
        [&io, &answered](tuya::Message,
                         std::shared_ptr<tuya::TuyaDevice> replied) -> asio::awaitable<void> {
            std::printf("%s\n", tuya::literal(replied->state()).c_str());
            answered = true;
            co_await replied->async_disconnect();
            co_await replied->async_wait_closed();
            io.stop();
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s DEVICE_ID HOST LOCAL_KEY [PORT]\n", argv[0]);
        return 2;
    }
    asio::io_context io;
    const auto port = static_cast<std::uint16_t>(argc == 5 ? std::atoi(argv[4]) : 6668);
    bool answered = false;
    try {
        auto device = tuya::TuyaDevice::create(io.get_executor(), argv[1], argv[2], argv[3], port);
        asio::co_spawn(io, print_status(device, io, answered), [](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
        });
        io.run_for(std::chrono::seconds(10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return answered ? 0 : 1;
}
