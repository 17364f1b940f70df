// dustel-setup against a stand-in for the vendor's cloud API over HTTPS on loopback
// (support/cloud_stand_in.py), which checks every request's signature with its own Python
// signing, pages its device list, can expire a token once and answers the codes people meet.
// The client in-process first, then the program as a user runs it. Addresses from the setup
// block, one host per stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/cloud_client.hpp"
#include "setup/https_client.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/file_text.hpp"
#include "support/loopback.hpp"
#include "support/network_namespace.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/setup_run.hpp"
#include "support/temporary_directory.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

std::string cloud_host(std::uint8_t number) {
    return loopback(Block::setup, number);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
}

// Five devices of two linked accounts, two to a page: a plug, the vacuum (a key with the
// characters keys have), a light whose name holds a screen clear, a sub-device the cloud gives
// no key for, and another plug. The cloud's "ip" of each is the home's public address, never
// the LAN address.
tuya::Json five_devices() {
    tuya::Json devices = tuya::Json::array();
    devices.push_back(
        cloud_device("bf11111111111111aaaa", "Kitchen plug", "cz", "plugkey000000001"));
    devices.push_back(
        cloud_device("bf22222222222222bbbb", "Robot vacuum", "sd", "vacuum'key{1}=23"));
    devices.push_back(
        cloud_device("bf33333333333333cccc", "Hall light\x1b[2J", "dj", "lightkey00000003", false));
    tuya::Json sensor = cloud_device("bf44444444444444dddd", "Gateway sensor", "wsdcg", "");
    sensor["sub"] = true;
    devices.push_back(sensor);
    devices.push_back(
        cloud_device("bf55555555555555eeee", "Lounge plug", "cz", "plugkey000000005"));
    return devices;
}

tuya::Json paged(tuya::Json config = tuya::Json::object()) {
    config["devices"] = five_devices();
    config["page_size"] = 2;
    return config;
}

// The program's arguments for a stand-in, the secret in a file of `dir`, the stand-in's
// authority trusted unless `trusted` is false.
std::vector<std::string> setup_args(const CloudStandIn& cloud, const TemporaryDirectory& dir,
                                    std::vector<std::string> more, bool trusted = true) {
    const std::string secret = dir.write("secret", std::string(CLOUD_ACCESS_SECRET) + "\n");
    std::vector<std::string> args{"--api-url",
                                  cloud.url(),
                                  "--access-id",
                                  std::string(CLOUD_ACCESS_ID),
                                  "--access-secret-file",
                                  secret};
    if (trusted) args.insert(args.end(), {"--cafile", cloud.ca_file()});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::string TOKEN = "GET /v1.0/token?grant_type=1 token=- -> ok";
const std::string PAGES = "GET /v1.0/iot-01/associated-users/devices?";

TEST(SetupCloud, PagesThroughEveryDeviceAndRenewsAnExpiredTokenOnce) {
    tuya::Json config = paged();
    config["expire_token_on_page"] = 2;
    CloudStandIn cloud({cloud_host(1), config});
    asio::io_context io;
    std::vector<setup::CloudDevice> devices;
    std::exception_ptr failure;
    bool done = false;
    {
        setup::HttpsClient https(io.get_executor(), {cloud.ca_file()});
        setup::CloudClient client(https, cloud.url(),
                                  {std::string(CLOUD_ACCESS_ID), std::string(CLOUD_ACCESS_SECRET)});
        asio::co_spawn(io, client.async_devices(),
                       [&](std::exception_ptr e, std::vector<setup::CloudDevice> got) {
                           failure = e;
                           devices = std::move(got);
                           done = true;
                       });
        io.run_for(10s);
    }
    ASSERT_TRUE(done);
    ASSERT_FALSE(failure) << cloud.errors();
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"bf11111111111111aaaa", "bf22222222222222bbbb",
                                             "bf33333333333333cccc", "bf44444444444444dddd",
                                             "bf55555555555555eeee"}));
    const setup::CloudDevice& vacuum = devices[1];
    EXPECT_EQ(vacuum.name, "Robot vacuum");
    EXPECT_EQ(vacuum.local_key, "vacuum'key{1}=23");
    EXPECT_EQ(vacuum.category, "sd");
    EXPECT_EQ(vacuum.product_id, "prod0001");
    EXPECT_EQ(vacuum.product_name, "Product of sd");
    EXPECT_TRUE(vacuum.online);
    EXPECT_FALSE(vacuum.sub);
    EXPECT_FALSE(devices[2].online);
    EXPECT_TRUE(devices[3].sub);
    EXPECT_EQ(devices[3].local_key, "");
    // The second page's first request meets an expired token: a new token, and the same
    // request again, once.
    EXPECT_EQ(cloud.requests(),
              (std::vector<std::string>{TOKEN, PAGES + "size=50 token=tok1 -> ok",
                                        PAGES + "last_row_key=ROW2&size=50 token=tok1 -> 1010",
                                        TOKEN, PAGES + "last_row_key=ROW2&size=50 token=tok2 -> ok",
                                        PAGES + "last_row_key=ROW4&size=50 token=tok2 -> ok"}));
}

// The table's columns are as wide as their widest cell; text from the cloud is escaped. The
// cloud's "ip" (the home's public address) is no LAN address: nothing was heard.
const std::vector<std::string> TABLE = {
    "NAME               ID                    CATEGORY  PRODUCT           ONLINE  ADDRESS  "
    "VERSION",
    "Kitchen plug       bf11111111111111aaaa  cz        Product of cz     yes     -        -",
    "Robot vacuum       bf22222222222222bbbb  sd        Product of sd     yes     -        -",
    "Hall light\\x1b[2J  bf33333333333333cccc  dj        Product of dj     no      -        -",
    "Gateway sensor     bf44444444444444dddd  wsdcg     Product of wsdcg  yes     -        -",
    "Lounge plug        bf55555555555555eeee  cz        Product of cz     yes     -        -",
    "5 devices; the local network was not listened to."};

TEST(SetupProgram, ListsEveryDeviceAsATableOrAsJsonLines) {
    CloudStandIn cloud({cloud_host(2), paged()});
    const TemporaryDirectory dir("dustel-setup-list");

    const SetupRan table = run_setup(setup_args(cloud, dir, {"--list", "--no-scan"}));
    EXPECT_EQ(table.status, 0) << table.err << cloud.errors();
    EXPECT_EQ(lines(table.out), TABLE);
    EXPECT_EQ(table.err, "");
    // Keys only where asked for.
    for (const char* key : {"plugkey", "vacuum'key", "lightkey"})
        EXPECT_EQ(table.out.find(key), std::string::npos) << key;

    const SetupRan keys = run_setup(setup_args(cloud, dir, {"--show-keys", "--no-scan"}));
    EXPECT_EQ(keys.status, 0);
    const auto rows = lines(keys.out);
    ASSERT_EQ(rows.size(), 7u) << keys.out;
    EXPECT_EQ(rows[0], TABLE[0] + "  KEY");
    EXPECT_EQ(rows[2],
              "Robot vacuum       bf22222222222222bbbb  sd        Product of sd     "
              "yes     -        -        vacuum'key{1}=23");
    EXPECT_EQ(rows[4],
              "Gateway sensor     bf44444444444444dddd  wsdcg     Product of wsdcg  "
              "yes     -        -        -");

    const SetupRan json = run_setup(setup_args(cloud, dir, {"--json", "--no-scan"}));
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    const auto objects = lines(json.out);
    ASSERT_EQ(objects.size(), 5u) << json.out;
    EXPECT_EQ(objects[1],
              R"({"id":"bf22222222222222bbbb","name":"Robot vacuum","category":"sd",)"
              R"("product_name":"Product of sd","local_key":"vacuum'key{1}=23","online":true,)"
              R"("ip":null,"version":null})");
    EXPECT_EQ(objects[2],
              R"({"id":"bf33333333333333cccc","name":"Hall light\u001b[2J","category":"dj",)"
              R"("product_name":"Product of dj","local_key":"lightkey00000003","online":false,)"
              R"("ip":null,"version":null})");

    // The log of every request names it, and shows neither the secret (run_setup checks) nor a
    // key nor the token that the secret earned.
    const SetupRan logged = run_setup(setup_args(cloud, dir, {"-v", "--list", "--no-scan"}));
    EXPECT_EQ(logged.status, 0);
    EXPECT_EQ(lines(logged.out), TABLE);
    EXPECT_THAT(logged.err,
                ::testing::HasSubstr(cloud.url() + "/v1.0/token?grant_type=1: HTTP 200"));
    EXPECT_THAT(logged.err,
                ::testing::HasSubstr(cloud.url() +
                                     "/v1.0/iot-01/associated-users/devices?last_row_key=ROW4&"
                                     "size=50: HTTP 200"));
    const std::string last = cloud.requests().back();
    const std::string token =
        last.substr(last.find("token=") + 6, last.find(" -> ") - last.find("token=") - 6);
    ASSERT_THAT(token, ::testing::StartsWith("tok"));
    for (const std::string hidden : {"plugkey", "vacuum'key", "lightkey", token.c_str()})
        EXPECT_EQ(logged.err.find(hidden), std::string::npos) << hidden;

    // A token that expires on the way is renewed without a word.
    tuya::Json expiring = paged();
    expiring["expire_token_on_page"] = 3;
    CloudStandIn renewing({cloud_host(4), expiring});
    const SetupRan renewed = run_setup(setup_args(renewing, dir, {"--list", "--no-scan"}));
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_EQ(lines(renewed.out), TABLE);
    EXPECT_EQ(renewed.err, "");
    EXPECT_THAT(renewing.requests(), ::testing::Contains(::testing::EndsWith("-> 1010")));

    // --device lists that one alone.
    const SetupRan one = run_setup(
        setup_args(cloud, dir, {"--json", "--no-scan", "--device", "bf55555555555555eeee"}));
    EXPECT_EQ(one.status, 0);
    ASSERT_EQ(lines(one.out).size(), 1u) << one.out;
    EXPECT_THAT(one.out, ::testing::HasSubstr(R"("local_key":"plugkey000000005")"));
}

TEST(SetupProgram, WritesTheOneVacuumForItsOwnerAloneAndReplacesAFileOnlyWhenForced) {
    CloudStandIn cloud({cloud_host(3), paged()});
    const TemporaryDirectory dir("dustel-setup-file");
    const std::string path = dir.file("vacuum.conf");
    const std::string file =
        "# Robot vacuum, Product of sd: written by dustel-setup\n"
        "device_id = bf22222222222222bbbb\nip = auto\nlocal_code = vacuum'key{1}=23\n";

    const SetupRan wrote = run_setup(setup_args(cloud, dir, {"--write", path, "--no-scan"}));
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(wrote.err, "");
    EXPECT_EQ(lines(wrote.out),
              (std::vector<std::string>{
                  "Wrote " + path +
                      " for Robot vacuum (bf22222222222222bbbb), not heard on the local network: "
                      "ip = auto, found by its announcement at every start.",
                  "Try it: dustelctl -c " + path + " status"}));
    EXPECT_EQ(file_text(path), file);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // An existing file is left as it is, and the cloud is not even asked.
    const std::size_t asked = cloud.requests().size();
    dir.write("vacuum.conf", "mine\n");
    const SetupRan kept = run_setup(setup_args(cloud, dir, {"--write", path, "--no-scan"}));
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out, "");
    EXPECT_EQ(kept.err,
              "dustel-setup: " + path + " exists; left as it is (give --force to replace it)\n");
    EXPECT_EQ(file_text(path), "mine\n");
    EXPECT_EQ(cloud.requests().size(), asked);

    const SetupRan forced =
        run_setup(setup_args(cloud, dir, {"--write", path, "--force", "--no-scan"}));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(file_text(path), file);

    // Another device by its id; one without a key cannot be written.
    const std::string plug = dir.file("plug.conf");
    const SetupRan other = run_setup(
        setup_args(cloud, dir, {"--device", "bf11111111111111aaaa", "--write", plug, "--no-scan"}));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_THAT(file_text(plug), ::testing::HasSubstr("local_code = plugkey000000001\n"));
    const SetupRan keyless = run_setup(setup_args(
        cloud, dir,
        {"--device", "bf44444444444444dddd", "--write", dir.file("s.conf"), "--no-scan"}));
    EXPECT_EQ(keyless.status, 1);
    EXPECT_EQ(keyless.err,
              "dustel-setup: the cloud gives no local key for 'Gateway sensor' "
              "(bf44444444444444dddd)\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("secret", "vacuum.conf", "plug.conf"));
}

// Each refusal is one line that says what to do, exit status 1 and nothing on standard output.
TEST(SetupProgram, EachRefusalOfTheCloudIsOneLineInTheUsersWords) {
    struct Case {
        const char* name;
        tuya::Json config;
        std::vector<std::string> more;  // arguments
        std::string line;               // after "dustel-setup: "
    };
    const auto failing = [](const char* on, int code, const char* message) {
        tuya::Json config = paged();
        config["fail"] = {{"on", on}, {"code", code}, {"msg", message}};
        return config;
    };
    tuya::Json other_secret = paged();
    other_secret["access_secret"] = "fedcba9876543210fedcba9876543210";
    tuya::Json clock_ahead = paged();
    clock_ahead["clock_offset_ms"] = 12 * 60'000 + 20'000;
    clock_ahead["clock_tolerance_ms"] = 5 * 60'000;
    tuya::Json another_project = paged();
    another_project["access_id"] = "zyxwvutsrqponmlkjihg";
    tuya::Json token_always_expired = paged();
    token_always_expired["expire_every_token"] = true;
    const Case cases[] = {
        {"a secret that does not match",
         other_secret,
         {},
         "the cloud refused the request's signature (1004 sign invalid): the Access Secret does "
         "not match the Access ID; copy both again from the cloud project's overview"},
        {"a clock 12 minutes behind the server's",
         clock_ahead,
         {},
         "the cloud refused the request's signature (1004 sign invalid): this machine's clock "
         "is 12 minutes behind the server's; set it right (timedatectl set-ntp true) and try "
         "again"},
        {"an expired subscription",
         failing("token", 28841002, "No permission. The subscription expired."),
         {},
         "the cloud project's subscription to the IoT Core service has expired (28841002 No "
         "permission. The subscription expired.): renew it on the IoT platform (the project's "
         "Service API page, or Cloud Services, IoT Core), then try again"},
        {"an Access ID of another data centre",
         another_project,
         {"--region", "eu"},
         "the cloud of region eu does not know this Access ID (2009 clientId is invalid): check "
         "the Access ID, or give the region of the project's data centre: --region cn, us, "
         "us-e, eu-w, in or sg"},
        {"no permission",
         failing("devices", 1106, "permission deny"),
         {},
         "the cloud project may not list the devices (1106 permission deny): link the app "
         "account to the project (its Devices page, Link App Account) and check that the IoT "
         "Core service is among its APIs"},
        {"another code",
         failing("devices", 1100, "param is empty"),
         {},
         "the cloud API answered 1100: param is empty"},
        {"a token that renewing does not mend",
         token_always_expired,
         {},
         "the cloud API answered 1010: token invalid"},
    };
    std::uint8_t number = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudStandIn cloud({cloud_host(number++), c.config});
        const TemporaryDirectory dir("dustel-setup-refused");
        const SetupRan ran = run_setup(setup_args(cloud, dir, [&] {
            std::vector<std::string> more{"--list", "--no-scan"};
            more.insert(more.end(), c.more.begin(), c.more.end());
            return more;
        }()));
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "dustel-setup: " + c.line + "\n") << cloud.errors();
        // Every request carried a signature the stand-in could check, and no secret.
        for (const auto& request : cloud.requests())
            EXPECT_EQ(request.find("9999"), std::string::npos);
    }
}

// TLS verifies the server's certificate and its name; one the program cannot trust ends the run
// with one line before any request is sent.
TEST(SetupProgram, RefusesACertificateItCannotTrust) {
    struct Case {
        const char* name;
        std::string certificate_for;
        bool give_cafile;
        std::string line_start;
    };
    const Case cases[] = {
        {"issued by an authority the system does not know", "", false,
         "dustel-setup: the certificate of " + cloud_host(30) +
             " is not trusted: SSL certificate problem: unable to get local issuer certificate"},
        {"issued for another name", cloud_host(99), true,
         "dustel-setup: the certificate of " + cloud_host(31) +
             " is not trusted: SSL: no alternative certificate subject name matches target host "
             "name '" +
             cloud_host(31) + "'"},
    };
    std::uint8_t number = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudStandIn cloud({cloud_host(number++), paged(), c.certificate_for});
        const TemporaryDirectory dir("dustel-setup-tls");
        const SetupRan ran =
            run_setup(setup_args(cloud, dir, {"--list", "--no-scan"}, c.give_cafile));
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, c.line_start + "\n");
        EXPECT_THAT(cloud.requests(), ::testing::IsEmpty());
    }
}

// A machine without Debian's ca-certificates has no authority to verify the cloud with: the line
// says what to install, and an authority given with --cafile is enough on its own. The system's
// store is hidden under an empty directory in a mount namespace of the test's own.
TEST(SetupProgram, SaysWhatToInstallWhenTheSystemHasNoCertificateAuthorities) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for its own namespaces";
    EXPECT_EXIT(
        alone([] {
            const TemporaryDirectory dir("dustel-setup-no-store", 0755);
            const std::string empty = dir.file("certs");
            ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
            ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(::mount(empty.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0);
            CloudStandIn cloud({cloud_host(32), paged()});
            const SetupRan bare = run_setup(setup_args(cloud, dir, {"--list", "--no-scan"}, false));
            EXPECT_EQ(bare.status, 1);
            EXPECT_EQ(bare.out, "");
            EXPECT_EQ(bare.err,
                      "dustel-setup: this machine has no certificate authorities to "
                      "verify " +
                          cloud_host(32) +
                          " with (error setting certificate file: "
                          "/etc/ssl/certs/ca-certificates.crt): install the package "
                          "ca-certificates, or give one with --cafile FILE\n");
            EXPECT_THAT(cloud.requests(), ::testing::IsEmpty());

            const SetupRan given = run_setup(setup_args(cloud, dir, {"--list", "--no-scan"}));
            EXPECT_EQ(given.status, 0) << given.err;
            EXPECT_EQ(lines(given.out), TABLE);
        }),
        ::testing::ExitedWithCode(0), "");
}

// The secret from the environment, wiped there once read; typed at a terminal, where it does
// not show; never from the command line, which is refused before anything is asked.
TEST(SetupProgram, TakesTheSecretFromTheEnvironmentOrTheTerminalNeverTheCommandLine) {
    CloudStandIn cloud({cloud_host(40), paged()});
    const std::vector<std::string> base{
        "--api-url", cloud.url(),     "--access-id", std::string(CLOUD_ACCESS_ID),
        "--cafile",  cloud.ca_file(), "--list",      "--no-scan"};
    const std::string variable = "DUSTEL_ACCESS_SECRET=" + std::string(CLOUD_ACCESS_SECRET);

    const SetupRan from_environment = run_setup(base, {variable});
    EXPECT_EQ(from_environment.status, 0) << from_environment.err;
    EXPECT_EQ(lines(from_environment.out), TABLE);

    const SetupRan blank = run_setup(base, {"DUSTEL_ACCESS_SECRET=  "});
    EXPECT_EQ(blank.status, 2);
    EXPECT_EQ(blank.err,
              "dustel-setup: error: no Access Secret in DUSTEL_ACCESS_SECRET: it is empty\n");

    const SetupRan none = run_setup(base);
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.err, ::testing::StartsWith("dustel-setup: error: no Access Secret: "));

    auto on_line = base;
    on_line.insert(on_line.end(), {"--access-secret", std::string(CLOUD_ACCESS_SECRET)});
    const std::size_t asked = cloud.requests().size();
    const SetupRan refused = run_setup(on_line);
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, ::testing::StartsWith("dustel-setup: error: the Access Secret is not "
                                                   "taken from the command line"));
    EXPECT_EQ(cloud.requests().size(), asked);

    // At a terminal it is asked for, and what is typed is not echoed.
    std::vector<std::string> argv{DUSTEL_SETUP};
    argv.insert(argv.end(), base.begin(), base.end());
    const TerminalRun typed =
        run_on_terminal(argv, 15s, {{"(not shown): ", std::string(CLOUD_ACCESS_SECRET) + "\n"}});
    EXPECT_EQ(typed.status, 0) << typed.output;
    EXPECT_EQ(typed.output.find(CLOUD_ACCESS_SECRET), std::string::npos) << typed.output;
    EXPECT_THAT(typed.output,
                ::testing::HasSubstr("Access Secret of the cloud project (not shown): "));
    EXPECT_THAT(typed.output, ::testing::HasSubstr("Kitchen plug"));
}

#ifdef DUSTEL_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Debian's libcurl looks a host name up in a thread of its own; the program looks it up in a
// child process and hands curl the address. A name that only the hosts file of a mount
// namespace of the test's own knows, and a program that is ended by any thread it starts.
TEST(SetupProgram, LooksTheHostUpWithoutAThread) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for its own namespaces";
    EXPECT_EXIT(
        alone([] {
            const TemporaryDirectory dir("dustel-setup-hosts", 0755);
            const std::string hosts = dir.write("hosts", cloud_host(50) + " cloud.dustel.test\n");
            ::chmod(hosts.c_str(), 0644);
            ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
            CloudStandIn cloud({cloud_host(50), paged(), "cloud.dustel.test"});
            auto args = setup_args(cloud, dir, {"--list", "--no-scan"});
            args[1] = "https://cloud.dustel.test:" + std::to_string(cloud.port());
            std::vector<std::string> environment{"LD_PRELOAD=" + std::string(DUSTEL_THREAD_GUARD)};
            // The sanitizer's runtime wants to come first; the guard only has to be there
            // before the program's own libraries.
            if (SANITIZED) environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
            const SetupRan ran = run_setup(args, environment);
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(lines(ran.out), TABLE);
            EXPECT_EQ(ran.err, "");
        }),
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dustel::test
