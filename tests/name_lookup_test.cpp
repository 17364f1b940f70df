// A device's host name is looked up beside the loop: the loop serves everything else while a name
// server keeps it waiting, and a stop ends the lookup at once and leaves no process behind. Each
// test has a network and an /etc of its own, with a name server of the test's making.
#include "tuya/client/name_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/loop_helpers.hpp"
#include "support/network_namespace.hpp"
#include "support/test_vectors.hpp"
#include "tuya/client/device.hpp"

namespace {

using namespace std::chrono_literals;
using dustel::test::alone;
using dustel::test::can_make_network_namespaces;
using dustel::test::run_until;

// An /etc of the test's own in a mount namespace of its own: the lookup's child reads these
// files, and the machine's own stay as they are.
bool own_etc(const std::map<std::string, std::string>& files) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return false;
    for (const auto& [name, text] : files) {
        std::ofstream("/etc/" + name) << text;
    }
    return true;
}

// A name server that takes the question and never answers.
int silent_name_server() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// The longest gap between the ticks of a 10 ms timer while it runs.
struct Ticker {
    explicit Ticker(asio::io_context& io) : timer(io) { arm(); }
    // A tick already queued when the timer is cancelled still runs: the loop must run it
    // before the ticker goes.
    void stop(asio::io_context& io) {
        stopped = true;
        timer.cancel();
        dustel::test::run_for(io, 20ms);
    }
    void arm() {
        timer.expires_after(10ms);
        timer.async_wait([this](std::error_code error) {
            if (error || stopped) return;
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
            arm();
        });
    }
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    bool stopped = false;
};

bool no_child_left() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// How a lookup ended: the address, or the failure's text and whether it was the abort.
struct Ended {
    std::optional<asio::ip::address_v4> address;
    std::string failure;
    bool aborted = false;
};

void look_up(asio::io_context& io, tuya::NameLookup& lookup, std::string host,
             asio::cancellation_signal& signal, std::optional<Ended>& ended) {
    asio::co_spawn(io, lookup.async_look_up(std::move(host)),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&ended](std::exception_ptr e, asio::ip::address_v4 found) {
                           Ended result;
                           if (!e) {
                               result.address = found;
                           } else {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::system_error& error) {
                                   result.failure = error.what();
                                   result.aborted = error.code() == asio::error::operation_aborted;
                               }
                           }
                           ended = result;
                       }));
}

TEST(NameLookup, AnswersFromTheHostsFileAndTheNameServersFailure) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for namespaces";
    EXPECT_EXIT(alone([] {
                    ASSERT_TRUE(own_etc({{"hosts", "127.0.0.1 localhost\n127.0.0.7 vacuum.home\n"},
                                         {"nsswitch.conf", "hosts: files dns\n"},
                                         {"resolv.conf", "nameserver 127.0.0.1\n"}}));
                    asio::io_context io;
                    const struct {
                        const char* host;
                        const char* address;  // nothing: fails
                    } cases[] = {
                        {"192.0.2.7", "192.0.2.7"},
                        {"vacuum.home", "127.0.0.7"},
                        {"localhost", "127.0.0.1"},
                        // Nobody listens on the name server's port: the resolver says so.
                        {"vacuum.elsewhere", nullptr},
                    };
                    for (const auto& c : cases) {
                        SCOPED_TRACE(c.host);
                        tuya::NameLookup lookup(io.get_executor());
                        asio::cancellation_signal signal;
                        std::optional<Ended> ended;
                        look_up(io, lookup, c.host, signal, ended);
                        ASSERT_TRUE(run_until(
                            io, [&] { return ended.has_value(); }, 10s));
                        if (c.address) {
                            ASSERT_TRUE(ended->address) << ended->failure;
                            EXPECT_EQ(ended->address->to_string(), c.address);
                        } else {
                            EXPECT_FALSE(ended->address);
                            EXPECT_FALSE(ended->aborted);
                            EXPECT_FALSE(ended->failure.empty());
                        }
                        EXPECT_TRUE(no_child_left());
                    }
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(NameLookup, ASilentNameServerHoldsNeitherTheLoopNorAStop) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for namespaces";
    EXPECT_EXIT(
        alone([] {
            ASSERT_TRUE(own_etc(
                {{"hosts", "127.0.0.1 localhost\n"},
                 {"nsswitch.conf", "hosts: files dns\n"},
                 {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"}}));
            const int server = silent_name_server();
            ASSERT_GE(server, 0);
            asio::io_context io;

            // A lookup of its own, ended by its cancellation or by cancel().
            for (const bool by_signal : {true, false}) {
                SCOPED_TRACE(by_signal ? "cancellation" : "cancel()");
                Ticker ticker(io);
                tuya::NameLookup lookup(io.get_executor());
                asio::cancellation_signal signal;
                std::optional<Ended> ended;
                look_up(io, lookup, "vacuum.home", signal, ended);
                dustel::test::run_for(io, 300ms);
                EXPECT_FALSE(ended.has_value());
                const auto stopped = std::chrono::steady_clock::now();
                if (by_signal)
                    signal.emit(asio::cancellation_type::terminal);
                else
                    lookup.cancel();
                ASSERT_TRUE(run_until(
                    io, [&] { return ended.has_value(); }, 1s));
                EXPECT_LT(std::chrono::steady_clock::now() - stopped, 100ms);
                EXPECT_TRUE(ended->aborted) << ended->failure;
                EXPECT_LT(ticker.longest, 100ms);
                EXPECT_TRUE(no_child_left());
                ticker.stop(io);
            }

            // A device whose address is such a name: it counts as connecting, so that other
            // sends wait for it, and a disconnect ends the attempt.
            Ticker ticker(io);
            auto device = tuya::TuyaDevice::create(io.get_executor(), "abc123", "vacuum.home",
                                                   dustel::test::KEY, 6668, std::nullopt,
                                                   tuya::VERSION_3_3, 2s);
            std::optional<std::exception_ptr> connect_ended;
            asio::co_spawn(io, device->async_connect(),
                           [&](std::exception_ptr e) { connect_ended = std::move(e); });
            dustel::test::run_for(io, 300ms);
            EXPECT_TRUE(device->connecting());
            EXPECT_FALSE(connect_ended.has_value());
            asio::co_spawn(io, device->async_disconnect(), asio::detached);
            ASSERT_TRUE(run_until(
                io, [&] { return connect_ended.has_value(); }, 1s));
            EXPECT_TRUE(*connect_ended);
            EXPECT_FALSE(device->connecting());
            EXPECT_LT(ticker.longest, 100ms);
            EXPECT_TRUE(no_child_left());
            ticker.stop(io);
            ::close(server);
        }),
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
