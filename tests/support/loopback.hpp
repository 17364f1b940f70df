#pragma once
// The loopback addresses tests use. A test that needs the device's own port 6668 cannot share an
// address with another test running at the same time, so each test file owns a block
// 127.0.B.x here and takes its addresses from it alone: two files never meet on an address,
// whether ctest runs them in parallel or in one process.
#include <cstdint>
#include <string>

namespace dustel::test {

enum class Block : std::uint8_t {
    // 127.0.0.1 is where dustel-sim listens when given no address; only tests of that default
    // use this block, on free ports.
    program_default = 0,
    // CodecDevice: named in its display form, never bound (codec tests and fuzz targets).
    codec = 1,
    sim_exchange = 2,
    device = 4,
    vacuum = 5,
    control_loop = 6,
    device_soak = 7,
    long_soak = 8,
    program_e2e = 10,
    hostile_device = 11,
    // Shared by the two files of dustelctl: the end-to-end tests take hosts 1 to 20, the
    // in-process ones 21 to 40.
    dustelctl = 12,
    sealed_device = 13,
    discovery = 14,
    program_sealed_e2e = 15,
    // dustelctl scan and --ip auto, most of it inside network namespaces of its own.
    dustelctl_discovery = 16,
    // dustel's control socket: the in-process server takes host 1, the programs 10 and up.
    control_socket = 17,
    // The MQTT client against its own brokers: one host per test, each broker on a free port.
    mqtt_client = 18,
    // dusteld's web page, on free ports; host 10 is the browser's test of dusteld itself.
    web = 20,
    // The link keeper against simulators it loses, and the device's events and reply waits.
    link_keeper = 19,
    device_events = 21,
    // The vacuum service over the simulated vacuum, one host per test.
    service = 22,
    // dusteld's MQTT bridge against its own brokers: one host per test, on free ports.
    mqtt_bridge = 23,
    // dusteld's backend over the vacuum service, one host per test.
    service_backend = 24,
    // dusteld run as a program, with its own simulators and brokers: one host per test.
    dusteld = 25,
    // dustel, dustelctl and dusteld alike: nothing listens there.
    programs = 26,
    // dustel-setup's cloud stand-ins, one host per test, on free ports; the LAN tests in network
    // namespaces of their own take hosts 100 and up.
    setup = 27,
    // A test file still to come: add a block here first.
};

/// 127.0.<block>.<host> as text, the form devices and the programs take.
inline std::string loopback(Block block, std::uint8_t host) {
    return "127.0." + std::to_string(static_cast<unsigned>(block)) + "." +
           std::to_string(static_cast<unsigned>(host));
}

/// The same address as a host-order IPv4 word, the form a raw socket takes.
inline std::uint32_t loopback_word(Block block, std::uint8_t host) {
    return std::uint32_t{127} << 24 | std::uint32_t{static_cast<std::uint8_t>(block)} << 8 | host;
}

}  // namespace dustel::test
