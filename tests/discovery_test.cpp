// Discovery: the announcement datagrams of every version against datagrams built outside this
// project (tests/support/discovery_vectors.hpp), and the listener on loopback, each test on the
// discovery ports of its own loopback address.
#include "tuya/codec/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "sim/simulator.hpp"
#include "support/discovery_vectors.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/simulator_options.hpp"
#include "support/test_vectors.hpp"
#include "tuya/client/discovery_listener.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/sealed_frame.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;
namespace d = discovery;

// Checks the announcement codec against fixed datagrams, then a DiscoveryListener with real UDP
// datagrams on loopback. The codec tests call the decoder and the builders directly. The listener
// tests share a fixture that owns the io_context: they spawn the listening coroutine, then run the
// loop until its completion handler has stored a result in an optional or a flag. Where datagrams
// are sent, the loop first runs for 20 ms, because one sent before the ports are bound would be
// lost. Results are then checked by device id together with the listener's counts of what it
// dropped.
TEST(Discovery, DecodesEveryVersionsAnnouncement) {
    struct Case {
        const char* name;
        // Hex text, turned into bytes by unhex for decoding and compared as hex again below.
        std::string_view datagram;
        std::string_view json;
        std::string ip, version, product_key;
        bool encrypted;
    };
    const Case cases[] = {
        {"3.1 in the clear", d::ANNOUNCE_31, d::ANNOUNCE_31_JSON, "127.0.0.1", "3.1", "keyabc31",
         false},
        {"3.3, command 0x13", d::ANNOUNCE_33, d::ANNOUNCE_33_JSON, "127.0.0.2", "3.3", "keyabc33",
         true},
        {"3.4, command 0x23", d::ANNOUNCE_34, d::ANNOUNCE_34_JSON, "127.0.0.3", "3.4", "keyabc34",
         true},
        {"3.5, sealed", d::ANNOUNCE_35, d::ANNOUNCE_35_JSON, "127.0.0.4", "3.5", "keyabc35", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto announcement = decode_announcement(unhex(c.datagram));
        ASSERT_TRUE(announcement);
        EXPECT_EQ(announcement->id, "abc123");
        EXPECT_EQ(announcement->ip, c.ip);
        EXPECT_EQ(announcement->version, c.version);
        EXPECT_EQ(announcement->product_key, c.product_key);
        EXPECT_EQ(announcement->encrypted, c.encrypted);
        // Both sides are parsed JSON, so spacing in the expected text does not matter here; the
        // comparison of built datagrams below is the strict one.
        EXPECT_EQ(announcement->fields, Json::parse(c.json));
        // The simulated vacuum's datagrams are the devices' own; a 3.5 one has its own IV.
        const std::string built = announcement_datagram(c.version, announcement->fields);
        if (c.version != "3.5") {
            // The bytes match only if the fields are written out as exactly the same JSON text, so
            // this also pins how the payload is serialised.
            EXPECT_EQ(to_hex(built), c.datagram);
        }
        // The round trip is the check that also covers 3.5, whose bytes cannot be compared.
        EXPECT_EQ(decode_announcement(built)->fields, announcement->fields);
    }
}

// Decoding has three outcomes: an announcement, an empty optional for a valid probe, and an
// exception for the rest. The listener test below depends on the difference, since a probe must
// not add to undecodable().
TEST(Discovery, ProbesAreNoDevicesAndGarbageSaysWhy) {
    EXPECT_FALSE(decode_announcement(unhex(d::PROBE)));
    const std::string probe = discovery_probe("127.0.0.1");
    EXPECT_FALSE(decode_announcement(probe));
    // The key comes from the vectors, so the probe is opened with a key that discovery_probe did
    // not supply.
    const FrameKey udp_key(crypto::bytes_of(unhex(d::UDP_KEY)));
    EXPECT_EQ(open_frame(VERSION_3_5, udp_key, probe, false).payload, d::PROBE_JSON);

    std::string bad_crc = unhex(d::ANNOUNCE_33);
    // Flips the lowest bit of one byte. The xor works on int, hence the cast back to char.
    bad_crc[30] = static_cast<char>(bad_crc[30] ^ 1);
    std::string bad_tag = unhex(d::ANNOUNCE_35);
    bad_tag[40] = static_cast<char>(bad_tag[40] ^ 1);
    // A well-formed 3.3 datagram whose JSON has an ip but no gwId, so decryption succeeds and the
    // fields are what is refused.
    const std::string ours = announcement_datagram("3.3", Json::parse(R"({"ip":"1.2.3.4"})"));
    // From the outside in: input too short or unframed, a datagram cut to 30 bytes, one flipped
    // bit in a 3.3 and in a 3.5 datagram, then intact frames whose content is no announcement,
    // such as a JSON array instead of an object.
    const std::string cases[] = {"",
                                 "\x01\x02\x03",
                                 "hello, world",
                                 unhex(d::ANNOUNCE_31).substr(0, 30),
                                 bad_crc,
                                 bad_tag,
                                 ours,
                                 announcement_datagram("3.3", Json::array()),
                                 unhex(test::STATUS_3_3)};
    for (const auto& datagram : cases) {
        // These cases have no names, so a failure is identified by the datagram's hex; the empty
        // one shows as an empty trace.
        SCOPED_TRACE(to_hex(datagram));
        EXPECT_THROW(decode_announcement(datagram), std::exception);
    }
}

class ListenerTest : public ::testing::Test {
  protected:
    // Starting point for the listeners here: bound to one loopback address and with no probe
    // address. Tests that need probes set probe_address again on the copy they get.
    DiscoveryOptions options(const std::string& address) {
        DiscoveryOptions options;
        options.address = address;
        options.probe_address.clear();
        return options;
    }

    // From `from`: a device announces from the address it gives.
    void send(const std::string& address, std::uint16_t port, std::string_view datagram,
              const std::string& from = "127.0.0.1") {
        asio::ip::udp::socket socket(io);
        socket.open(asio::ip::udp::v4());
        // Port 0 lets the system choose the port. The bind is there for the address, which the
        // listener compares with the ip inside the announcement.
        socket.bind(asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
        // Sends synchronously, so the loop need not run: the datagram waits in the receiving
        // socket until the test runs the loop again.
        socket.send_to(asio::buffer(datagram),
                       asio::ip::udp::endpoint(asio::ip::make_address(address), port));
    }

    // The version is used twice, to choose the datagram's form and as the version field inside it.
    // The ip is whatever the caller claims, which need not be the address the datagram is sent
    // from.
    static std::string device(const std::string& id, const std::string& version,
                              const std::string& ip) {
        return announcement_datagram(
            version, Json{{"ip", ip}, {"gwId", id}, {"version", version}, {"productKey", "k"}});
    }

    asio::io_context io;
    LogCapture logs;
};

TEST_F(ListenerTest, YieldsEachDeviceOnceWithItsLatestAnnouncementAndCountsGarbage) {
    const std::string address = loopback(Block::discovery, 1);
    DiscoveryListener listener(io.get_executor(), options(address));
    std::vector<std::string> found;
    // Empty until the coroutine completes, which tells a window still open from one that ended
    // with no devices.
    std::optional<std::vector<Announcement>> heard;
    asio::co_spawn(
        io, listener.async_listen(300ms, [&](const Announcement& one) { found.push_back(one.id); }),
        [&](std::exception_ptr e, std::vector<Announcement> all) {
            // On an exception heard stays empty, so the wait below fails after 2 s instead of the
            // test comparing an empty list.
            if (!e) heard = std::move(all);
        });
    run_for(io, 20ms);  // bound
    const auto host = [](std::uint8_t number) { return loopback(Block::discovery, number); };
    send(address, 6666, device("first", "3.1", host(21)), host(21));
    // The first of the two datagrams that undecodable() must count.
    send(address, 6667, "garbage");
    send(address, 6667, device("second", "3.3", host(22)), host(22));
    send(address, 7000, device("third", "3.5", host(23)), host(23));
    send(address, 7000, discovery_probe("192.168.1.2"));               // another client's probe
    send(address, 6667, device("second", "3.4", host(32)), host(32));  // it moved on
    // The first 60 bytes of a valid 3.4 datagram, the second one that must be counted as
    // undecodable.
    send(address, 6667, unhex(d::ANNOUNCE_34).substr(0, 60));
    ASSERT_TRUE(run_until(
        io, [&] { return heard.has_value(); }, 2s));
    // Datagrams on different ports may be read in another order than sent.
    std::sort(found.begin(), found.end());
    // Three ids although second was announced twice: the callback runs for a new device, not for a
    // later announcement of a known one.
    EXPECT_EQ(found, (std::vector<std::string>{"first", "second", "third"}));
    ASSERT_EQ(heard->size(), 3u);
    // Looked up by id, as the position depends on which port was read first.
    const auto second = std::find_if(heard->begin(), heard->end(),
                                     [](const auto& one) { return one.id == "second"; });
    ASSERT_NE(second, heard->end());
    EXPECT_EQ(second->ip, host(32));
    EXPECT_EQ(second->version, "3.4");
    // The garbage and the cut datagram; the other client's probe is not counted.
    EXPECT_EQ(listener.undecodable(), 2u);
    EXPECT_EQ(listener.misaddressed(), 0u);

    // Each window starts afresh.
    heard.reset();
    asio::co_spawn(io, listener.async_listen(100ms),
                   [&](std::exception_ptr, std::vector<Announcement> all) { heard = all; });
    ASSERT_TRUE(run_until(
        io, [&] { return heard.has_value(); }, 2s));
    EXPECT_TRUE(heard->empty());
}

TEST_F(ListenerTest, KeepsAtMostItsLimitAndEndsWhenEnough) {
    const std::string address = loopback(Block::discovery, 2);
    DiscoveryOptions limited = options(address);
    // Well below the 50 distinct ids sent, so the limit and not the traffic decides the result.
    limited.max_devices = 5;
    DiscoveryListener listener(io.get_executor(), limited);
    std::optional<std::vector<Announcement>> heard;
    asio::co_spawn(io, listener.async_listen(300ms),
                   [&](std::exception_ptr, std::vector<Announcement> all) { heard = all; });
    run_for(io, 20ms);
    for (int i = 0; i < 50; ++i)
        send(address, 6667, device("id" + std::to_string(i), "3.3", "127.0.0.1"));
    ASSERT_TRUE(run_until(
        io, [&] { return heard.has_value(); }, 2s));
    // The ids differ while the address is the same, so the limit applies to devices by id.
    EXPECT_EQ(heard->size(), 5u);

    // Looking for one device ends the window as soon as it is heard.
    heard.reset();
    const auto started = std::chrono::steady_clock::now();
    // With a 10 s window, a result within the 2 s wait below can only come from the last argument,
    // the predicate that ends the window early.
    asio::co_spawn(
        io,
        listener.async_listen(10s, {}, [](const Announcement& one) { return one.id == "wanted"; }),
        [&](std::exception_ptr, std::vector<Announcement> all) { heard = all; });
    run_for(io, 20ms);
    // Does not satisfy the predicate, so hearing it must leave the window open.
    send(address, 6667, device("other", "3.3", "127.0.0.1"));
    send(address, 7000, device("wanted", "3.5", "127.0.0.1"));
    ASSERT_TRUE(run_until(
        io, [&] { return heard.has_value(); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Holds whichever port is read first: the match ends the window, so nothing can follow it in
    // the list, whether or not the other device was heard before.
    EXPECT_EQ(heard->back().id, "wanted");
}

// Anyone on the network can announce any address; the client would connect where it says. Only
// the address an announcement came from is taken, in the dotted form the datagram's source has.
TEST_F(ListenerTest, TakesAnAnnouncedAddressOnlyWhereTheAnnouncementCameFrom) {
    const std::string address = loopback(Block::discovery, 5);
    const auto host = [](std::uint8_t number) { return loopback(Block::discovery, number); };
    struct Case {
        const char* name;
        // The address written in the announcement and the address its datagram is sent from.
        std::string ip, from;
        bool taken;
    };
    // In most of the refused cases a lenient parser or resolver could still get an address out of
    // the text. A part such as 045, for example, is 45 read as decimal and 37 read as octal.
    const Case cases[] = {
        {"its own address", host(41), host(41), true},
        {"another machine's address", "192.168.1.22", host(42), false},
        {"another loopback address", host(50), host(43), false},
        {"a host name", "vacuum.example", host(44), false},
        {"leading zeros", "127.0.14.045", host(45), false},
        {"an escape sequence after it", host(46) + "\x1b[2J", host(46), false},
        {"a space after it", host(47) + " ", host(47), false},
        {"the IPv6 form", "::ffff:" + host(48), host(48), false},
        {"three parts", "127.0.3630", host(49), false},
    };
    DiscoveryListener listener(io.get_executor(), options(address));
    std::optional<std::vector<Announcement>> heard;
    asio::co_spawn(io, listener.async_listen(300ms),
                   [&](std::exception_ptr, std::vector<Announcement> all) { heard = all; });
    run_for(io, 20ms);
    // The case's name serves as the device id, so each result can be traced back to its case.
    for (const auto& c : cases) send(address, 6667, device(c.name, "3.3", c.ip), c.from);
    ASSERT_TRUE(run_until(
        io, [&] { return heard.has_value(); }, 2s));
    // Counted from the table, so a new case needs no change to the totals checked below.
    std::size_t dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = std::find_if(heard->begin(), heard->end(),
                                      [&](const auto& device) { return device.id == c.name; });
        EXPECT_EQ(one != heard->end(), c.taken);
        if (one != heard->end()) {
            EXPECT_EQ(one->ip, c.from);
        }
        if (!c.taken) ++dropped;
    }
    // Eight of the nine cases. They decode properly, so they belong in this count and leave
    // undecodable() at zero.
    EXPECT_EQ(listener.misaddressed(), dropped);
    EXPECT_EQ(listener.undecodable(), 0u);
}

// `ip = auto` and --ip auto: a forged announcement of the wanted device, heard first, is passed
// over for the device's own.
TEST_F(ListenerTest, FindsTheDeviceAtTheAddressItAnnouncesFromNotAtAForgedOne) {
    const std::string address = loopback(Block::discovery, 8);
    const auto host = [](std::uint8_t number) { return loopback(Block::discovery, number); };
    DiscoveryOptions listening = options(address);
    // With a single port the datagrams are read in the order sent, which guarantees that the
    // forged ones come first.
    listening.ports = {DISCOVERY_PORT_ENCRYPTED};
    // The outer optional says the search has ended, the inner one whether it found the device.
    std::optional<std::optional<Announcement>> found;
    asio::co_spawn(io, async_find_device(io.get_executor(), "abc123", 2s, listening),
                   [&](std::exception_ptr, std::optional<Announcement> one) { found = one; });
    run_for(io, 20ms);
    send(address, 6667, device("abc123", "3.3", "192.168.1.66"), host(9));
    // Names the device's true address but comes from another one. It has the same ip as the
    // genuine announcement, so the version, 3.3 here and 3.4 there, shows which was taken.
    send(address, 6667, device("abc123", "3.3", host(10)), host(9));
    send(address, 6667, device("abc123", "3.4", host(10)), host(10));
    // Waits longer than the 2 s search, so that a search that finds nothing still ends and fails
    // at the check below.
    ASSERT_TRUE(run_until(
        io, [&] { return found.has_value(); }, 3s));
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->ip, host(10));
    EXPECT_EQ((*found)->version, "3.4");
}

TEST_F(ListenerTest, ProbesAtTheStartAndEveryIntervalAfter) {
    const std::string address = loopback(Block::discovery, 3);
    // Stands in for a device and is bound before the listener starts, so even the first probe is
    // queued here.
    asio::ip::udp::socket device_side(
        io, asio::ip::udp::endpoint(asio::ip::make_address(loopback(Block::discovery, 4)), 7000));
    DiscoveryOptions probing = options(address);
    probing.probe_address = loopback(Block::discovery, 4);
    probing.probe_interval = 50ms;
    DiscoveryListener listener(io.get_executor(), probing);
    bool over = false;
    // With probes due at 0, 50, 100 and 150 ms, a 175 ms window has room for four.
    asio::co_spawn(io, listener.async_listen(175ms),
                   [&](std::exception_ptr, std::vector<Announcement>) { over = true; });
    ASSERT_TRUE(run_until(
        io, [&] { return over; }, 2s));
    std::size_t probes = 0;
    std::array<char, 512> buffer{};
    const FrameKey udp_key(crypto::bytes_of(unhex(d::UDP_KEY)));
    // The probes have waited in the socket since the window; checking available() first keeps the
    // blocking receive from hanging once they are used up.
    while (device_side.available() > 0) {
        const std::size_t size = device_side.receive(asio::buffer(buffer));
        const SealedFrame probe =
            open_frame(VERSION_3_5, udp_key, std::string_view(buffer.data(), size), false);
        EXPECT_EQ(probe.command, DISCOVERY_PROBE_COMMAND);
        EXPECT_EQ(Json::parse(probe.payload)["from"], "app");
        EXPECT_EQ(Json::parse(probe.payload)["ip"], "127.0.0.1");
        ++probes;
    }
    // One either side of the nominal four, for timers that run late on a busy machine.
    EXPECT_GE(probes, 3u);
    EXPECT_LE(probes, 5u);
}

}  // namespace
}  // namespace dustel::test

namespace dustel::test {
namespace {

// The simulated vacuum announces itself like a device of its version, and at 3.5 answers probes.
TEST_F(ListenerTest, FindsTheSimulatedVacuumInEveryVersionForm) {
    for (const char* version : {"3.1", "3.3", "3.4", "3.5"}) {
        SCOPED_TRACE(version);
        // The same addresses serve every round: the listener and the simulator are local to the
        // loop body, so their sockets are closed before the next version binds.
        const std::string listen = loopback(Block::discovery, 6);
        sim::SimulatorOptions sim_options = simulator_options(loopback(Block::discovery, 7));
        sim_options.version = *parse_supported_version(version);
        sim_options.broadcast_address = listen;
        sim_options.broadcast_interval = 60s;  // the first announcement, then only on a probe
        // Declared before the simulator, whose log callback writes to it, so it is destroyed after
        // the simulator.
        std::vector<std::string> sim_log;
        sim_options.log_frames = true;
        sim_options.log_output = [&](std::string_view line) { sim_log.emplace_back(line); };
        sim::Simulator simulator(io.get_executor(), sim_options);
        DiscoveryOptions probing = options(listen);
        probing.probe_address = loopback(Block::discovery, 7);
        probing.probe_interval = 50ms;
        DiscoveryListener listener(io.get_executor(), probing);
        std::optional<std::vector<Announcement>> heard;
        asio::co_spawn(io, listener.async_listen(300ms),
                       [&](std::exception_ptr, std::vector<Announcement> all) { heard = all; });
        run_for(io, 20ms);
        // Started once the listener is bound: with 60 s between broadcasts, a first announcement
        // sent too early would not be repeated within the window.
        simulator.start();
        ASSERT_TRUE(run_until(
            io, [&] { return heard.has_value(); }, 2s));
        // At 3.5 the simulator may announce several times, once for itself and again for probes,
        // and must still be listed once.
        ASSERT_EQ(heard->size(), 1u);
        EXPECT_EQ(heard->front().id, std::string(DEVICE_ID));
        EXPECT_EQ(heard->front().ip, loopback(Block::discovery, 7));
        EXPECT_EQ(heard->front().version, version);
        const bool answered = std::any_of(sim_log.begin(), sim_log.end(), [](const auto& line) {
            return line.find("probe from 127.0.0.1; announcing") != std::string::npos;
        });
        // Probes go out in every round, so for the older versions this also shows that the
        // simulator leaves them unanswered.
        EXPECT_EQ(answered, std::string_view(version) == "3.5");
        EXPECT_EQ(listener.undecodable(), 0u);
    }
}

}  // namespace
}  // namespace dustel::test
