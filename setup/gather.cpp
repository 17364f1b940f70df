/*
 * Runs two coroutines on one event loop and joins their results once the loop ends. Their
 * completion handlers write into locals of gather_devices, which live as long as the loop runs,
 * and the merge waits until both lists are settled.
 */
#include "setup/gather.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

namespace dustel::setup {
namespace {

// Rethrows to learn the exception's type: a refusal gets the text that names the place, other
// standard exceptions keep their own.
std::string failure_text(std::exception_ptr failure, const CloudPlace& place) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudRefusal& refusal) {
        return refusal_text(refusal, place);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

Gathered gather_devices(GatherOptions options) {
    Gathered gathered;
    std::vector<CloudDevice> cloud_devices;
    std::vector<tuya::Announcement> heard;
    asio::io_context io;
    {
        // Declared after the loop, so the client closes while the loop still exists.
        HttpsClient https(io.get_executor(), std::move(options.https));
        CloudClient cloud(https, std::move(options.api_url), std::move(options.account));
        asio::co_spawn(io, cloud.async_devices(),
                       [&](std::exception_ptr failure, std::vector<CloudDevice> devices) {
                           if (failure) {
                               gathered.failure = failure_text(failure, options.place);
                               // The listening is of no use without the cloud's list.
                               io.stop();
                               return;
                           }
                           cloud_devices = std::move(devices);
                       });
        if (options.scan.window.count() > 0) {
            asio::co_spawn(io, async_hear_devices(io.get_executor(), std::move(options.scan)),
                           [&](std::exception_ptr failure, std::vector<tuya::Announcement> all) {
                               if (failure) {
                                   // The cloud's requests go on; heard just stays empty.
                                   gathered.scan_failure = failure_text(failure, options.place);
                                   return;
                               }
                               heard = std::move(all);
                           });
        }
        // Returns when neither coroutine has work left, or early through the stop above.
        io.run();
    }
    // Devices stay empty on this path, even if announcements came in.
    if (gathered.failure) return gathered;
    gathered.devices = merge_lan(std::move(cloud_devices), heard);
    for (const auto& device : gathered.devices)
        if (device.ip) ++gathered.heard;
    return gathered;
}

}  // namespace dustel::setup
