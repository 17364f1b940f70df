// dustel-setup joins the cloud's devices to their announcements on the local network: the
// simulated vacuums announce themselves (every second), a stand-in serves the cloud's list. The
// discovery ports are fixed and bound on every address, so each test runs in a forked child
// alone in a network namespace of its own. Addresses from the setup block, hosts 100 and up.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/gather.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/file_text.hpp"
#include "support/loopback.hpp"
#include "support/network_namespace.hpp"
#include "support/setup_run.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "tuya/codec/discovery.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

std::string lan_host(std::uint8_t number) {
    return loopback(Block::setup, number);
}

// The simulated vacuums announce themselves here; the listener hears it on every address.
const std::string ANNOUNCE_TO = lan_host(109);

std::vector<std::string> announcing(const std::string& device_id, const std::string& version) {
    return {"--device_id", device_id, "--protocol",           version, "--broadcast",
            ANNOUNCE_TO,   "--quiet", "--broadcast_interval", "1"};
}

// Three devices in the cloud: a plug that speaks 3.5, the vacuum (3.3), and a light that is not
// on this network. Besides them a device the cloud does not list announces itself.
tuya::Json three_devices() {
    tuya::Json config = tuya::Json::object();
    config["devices"] = {
        cloud_device("bf11111111111111aaaa", "Kitchen plug", "cz", "plugkey000000001"),
        cloud_device("bf22222222222222bbbb", "Robot vacuum", "sd", "vacuumkey0000002"),
        cloud_device("bf33333333333333cccc", "Hall light", "dj", "lightkey00000003", false)};
    return config;
}

TEST(SetupLan, TheCloudsDevicesGetTheAddressAndVersionTheyAnnounce) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(
        alone([] {
            CloudStandIn cloud({lan_host(100), three_devices()});
            SimProgram plug(lan_host(101), announcing("bf11111111111111aaaa", "3.5"));
            SimProgram vacuum(lan_host(102), announcing("bf22222222222222bbbb", "3.3"));
            SimProgram stranger(lan_host(103), announcing("bf99999999999999zzzz", "3.4"));

            setup::GatherOptions options;
            options.api_url = cloud.url();
            options.account = {std::string(CLOUD_ACCESS_ID), std::string(CLOUD_ACCESS_SECRET)};
            options.https.cafile = cloud.ca_file();
            options.scan.window = 2s;
            const setup::Gathered gathered = setup::gather_devices(std::move(options));
            ASSERT_FALSE(gathered.failure) << *gathered.failure;
            EXPECT_FALSE(gathered.scan_failure);
            ASSERT_EQ(gathered.devices.size(), 3u);
            EXPECT_EQ(gathered.heard, 2u);
            const auto& [plug_heard, vacuum_heard, light_heard] =
                std::tie(gathered.devices[0], gathered.devices[1], gathered.devices[2]);
            EXPECT_EQ(plug_heard.cloud.id, "bf11111111111111aaaa");
            EXPECT_EQ(plug_heard.ip, lan_host(101));
            EXPECT_EQ(plug_heard.version, "3.5");
            EXPECT_EQ(vacuum_heard.cloud.id, "bf22222222222222bbbb");
            EXPECT_EQ(vacuum_heard.ip, lan_host(102));
            EXPECT_EQ(vacuum_heard.version, "3.3");
            EXPECT_EQ(vacuum_heard.cloud.local_key, "vacuumkey0000002");
            // Not heard: no address, whatever the cloud says of the home's public one.
            EXPECT_EQ(light_heard.cloud.id, "bf33333333333333cccc");
            EXPECT_EQ(light_heard.ip, std::nullopt);
            EXPECT_EQ(light_heard.version, std::nullopt);
        }),
        ::testing::ExitedWithCode(0), "");
}

TEST(SetupLan, TheFileNamesTheVacuumsAddressAndVersionWhenHeardElseAuto) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(
        alone([] {
            CloudStandIn cloud({lan_host(110), three_devices()});
            SimProgram vacuum(lan_host(112), announcing("bf22222222222222bbbb", "3.3"));
            const TemporaryDirectory dir("dustel-setup-lan");
            const std::string secret = dir.write("secret", std::string(CLOUD_ACCESS_SECRET));
            const std::vector<std::string> base{"--api-url",
                                                cloud.url(),
                                                "--access-id",
                                                std::string(CLOUD_ACCESS_ID),
                                                "--access-secret-file",
                                                secret,
                                                "--cafile",
                                                cloud.ca_file()};
            const auto with = [&](std::vector<std::string> more) {
                auto args = base;
                args.insert(args.end(), more.begin(), more.end());
                return args;
            };
            const std::string path = dir.file("vacuum.conf");
            const SetupRan heard = run_setup(with({"--write", path, "--scan-seconds", "2"}));
            EXPECT_EQ(heard.status, 0) << heard.err;
            EXPECT_EQ(heard.out, "Wrote " + path + " for Robot vacuum (bf22222222222222bbbb), at " +
                                     lan_host(112) + ", protocol 3.3.\nTry it: dustelctl -c " +
                                     path + " status\n");
            EXPECT_EQ(file_text(path),
                      "# Robot vacuum, Product of sd: written by dustel-setup\n"
                      "device_id = bf22222222222222bbbb\nip = " +
                          lan_host(112) + "\nlocal_code = vacuumkey0000002\nversion = 3.3\n");

            // A discovery port that another program holds: the cloud's devices all the same,
            // without their addresses, and one line that says so.
            const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(6666);
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
            const SetupRan held = run_setup(with({"--list", "--scan-seconds", "2"}));
            ::close(holder);
            EXPECT_EQ(held.status, 0) << held.err;
            EXPECT_EQ(held.err,
                      "dustel-setup: warning: cannot listen for the devices on the local network "
                      "(bind: Address already in use); their addresses stay unknown\n");
            EXPECT_THAT(held.out, ::testing::HasSubstr(
                                      "3 devices; the local network could not be listened to.\n"));
        }),
        ::testing::ExitedWithCode(0), "");
}

// A device that announces a protocol version the programs do not speak (as a newer firmware
// might): the file gets its address but no version, and the program does not claim one. The
// announcements come from a child of the test's own, every 100 ms until the program is done.
TEST(SetupLan, AVersionTheProgramsDoNotSpeakIsNeitherWrittenNorClaimed) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(
        alone([] {
            CloudStandIn cloud({lan_host(120), three_devices()});
            const std::string from = lan_host(122);
            const std::string datagram =
                tuya::announcement_datagram("3.3", {{"ip", from},
                                                    {"gwId", "bf22222222222222bbbb"},
                                                    {"encrypt", true},
                                                    {"productKey", "key"},
                                                    {"version", "3.9"}});
            const pid_t announcer = ::fork();
            ASSERT_GE(announcer, 0);
            if (announcer == 0) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in own{};
                own.sin_family = AF_INET;
                ::inet_pton(AF_INET, from.c_str(), &own.sin_addr);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(6667);
                ::inet_pton(AF_INET, ANNOUNCE_TO.c_str(), &to.sin_addr);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) ::_exit(1);
                for (int i = 0; i < 150; ++i) {
                    ::sendto(fd, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
                    ::usleep(100'000);
                }
                ::_exit(0);
            }
            const TemporaryDirectory dir("dustel-setup-lan-version");
            const std::string secret = dir.write("secret", std::string(CLOUD_ACCESS_SECRET));
            const std::string path = dir.file("vacuum.conf");
            const SetupRan ran =
                run_setup({"--api-url", cloud.url(), "--access-id", std::string(CLOUD_ACCESS_ID),
                           "--access-secret-file", secret, "--cafile", cloud.ca_file(), "--write",
                           path, "--scan-seconds", "1"});
            ::kill(announcer, SIGKILL);
            ::waitpid(announcer, nullptr, 0);
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(ran.out, "Wrote " + path + " for Robot vacuum (bf22222222222222bbbb), at " +
                                   from + ".\nTry it: dustelctl -c " + path + " status\n");
            EXPECT_EQ(file_text(path),
                      "# Robot vacuum, Product of sd: written by dustel-setup\n"
                      "device_id = bf22222222222222bbbb\nip = " +
                          from + "\nlocal_code = vacuumkey0000002\n");
        }),
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dustel::test
