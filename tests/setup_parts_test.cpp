// dustel-setup's parts that need no network: its command line, where the file goes and for
// which device, the file's text and its writing, the list's forms, the texts of the cloud's
// refusals and where the Access Secret comes from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/access_secret.hpp"
#include "setup/cloud_failure.hpp"
#include "setup/credentials_writer.hpp"
#include "setup/destination.hpp"
#include "setup/device_choice.hpp"
#include "setup/device_list.hpp"
#include "setup/options.hpp"
#include "support/file_text.hpp"
#include "support/temporary_directory.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using program::Exit;
using setup::CloudDevice;
using setup::SetupDevice;
using setup::SetupOptions;

// These four arguments form a command line that parses by itself. What with_base appends therefore
// starts at index 4, and the argument positions expected of secret_places below count on that.
const std::vector<std::string> BASE = {"--region", "eu", "--access-id", "abcdefghijklmnopqrst"};

// Works on a copy, so BASE stays the same for the next case. The additions come last:
// with_base({"--json"}) has "--json" at index 4.
std::vector<std::string> with_base(std::vector<std::string> more) {
    std::vector<std::string> args = BASE;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each row runs parse_options on a whole argument list and expects either filled-in options or an
// Exit with the exact error text.
TEST(SetupOptions, ReadsWhatIsGivenAndRefusesWhatDoesNotGoTogether) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Left empty ({}) in the rows that must fail. The loop tests the function itself to choose
        // between the two outcomes, so a row with a check never has its error text compared.
        std::function<void(const SetupOptions&)> check;  // when it parses
        std::string error;                               // the usage error's text otherwise
    };
    const Case cases[] = {
        {"a region gives its host, and the defaults", BASE,
         [](const SetupOptions& o) {
             // The region is turned into the host's URL during parsing, so api_url is filled in
             // whether the user gave a region or a URL.
             EXPECT_EQ(o.api_url, "https://openapi.tuyaeu.com");
             EXPECT_EQ(o.region, "eu");
             EXPECT_EQ(o.access_id, "abcdefghijklmnopqrst");
             EXPECT_FALSE(o.list);
             // No --write leaves the option unset, which is not the same as --write with an empty
             // path: that one is a usage error, in the last row.
             EXPECT_FALSE(o.write);
             // The scan window when neither --scan-seconds nor --no-scan is given: six seconds,
             // held in milliseconds.
             EXPECT_EQ(o.scan, 6000ms);
             EXPECT_EQ(o.cafile, "");
         },
         ""},
        {"--api-url replaces the region's host, and needs no region",
         {"--api-url", "https://127.0.0.1:8443/", "--access-i", "ID", "--no-scan"},
         [](const SetupOptions& o) {
             // The URL is kept as typed, its trailing slash included, and no region is derived
             // from it.
             EXPECT_EQ(o.api_url, "https://127.0.0.1:8443/");
             EXPECT_EQ(o.region, "");
             // The argument was the abbreviation --access-i. It is unambiguous, because the other
             // --access options go on with an "s" at that place.
             EXPECT_EQ(o.access_id, "ID");
             // --no-scan has no flag of its own in these checks: it shows as a window of zero.
             EXPECT_EQ(o.scan, 0ms);
         },
         ""},
        {"--json and --show-keys list", with_base({"--json", "--scan-seconds", "2"}),
         [](const SetupOptions& o) {
             // --list is not among the arguments: --json alone turns listing on. The same rule
             // makes --json with --force fail below with the error that speaks of --list.
             EXPECT_TRUE(o.list);
             EXPECT_TRUE(o.json);
             EXPECT_EQ(o.scan, 2000ms);
         },
         ""},
        {"write and force", with_base({"--device", "bf01", "--write", "v.conf", "--force"}),
         [](const SetupOptions& o) {
             EXPECT_EQ(o.device, "bf01");
             EXPECT_EQ(o.write, "v.conf");
             EXPECT_TRUE(o.force);
             // Writing and listing exclude each other, so a command line with --write must leave
             // list off.
             EXPECT_FALSE(o.list);
         },
         ""},
        {"no Access ID",
         {"--region", "eu"},
         {},
         "dustel-setup: error: give the cloud project's Access ID with --access-id\n"},
        {"no region",
         {"--access-id", "ID"},
         {},
         "dustel-setup: error: give the region of the cloud project's data centre with "
         "--region: cn, us, us-e, eu, eu-w, in, sg\n"},
        {"an unknown region",
         {"--access-id", "ID", "--region", "europe"},
         {},
         "dustel-setup: error: unknown region 'europe'; choose one of: cn, us, us-e, eu, eu-w, "
         "in, sg\n"},
        {"an API URL that is not https",
         with_base({"--api-url", "http://127.0.0.1:80"}),
         {},
         "dustel-setup: error: --api-url takes an https URL (https://HOST[:PORT][/PATH])\n"},
        {"--list with --write",
         with_base({"--list", "--write", "x"}),
         {},
         "dustel-setup: error: --list prints the devices and writes nothing: leave out --write "
         "and --force\n"},
        {"--json with --force",
         with_base({"--json", "--force"}),
         {},
         "dustel-setup: error: --list prints the devices and writes nothing: leave out --write "
         "and --force\n"},
        {"--no-scan with --scan-seconds",
         with_base({"--no-scan", "--scan-seconds", "3"}),
         {},
         "dustel-setup: error: --no-scan and --scan-seconds do not go together\n"},
        {"an empty --write",
         with_base({"--write", ""}),
         {},
         "dustel-setup: error: --write needs the path of a file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = setup::parse_options(c.args);
        if (c.check) {
            // The streamed std::get runs only when the assertion fails, that is, when parsed does
            // hold an Exit. The assertion also leaves the test before the std::get of the next
            // line could throw on the wrong alternative.
            ASSERT_TRUE(std::holds_alternative<SetupOptions>(parsed)) << std::get<Exit>(parsed).err;
            c.check(std::get<SetupOptions>(parsed));
        } else {
            ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
            // Status 2 marks a usage error. Failures that come from the cloud's data, such as an
            // unknown device in SetupDeviceChoice, end with 1.
            EXPECT_EQ(std::get<Exit>(parsed).status, 2);
            EXPECT_EQ(std::get<Exit>(parsed).err, c.error);
        }
    }
}

// The secret given on the command line is refused in every form, its text never in the error,
// and found where the program blanks it; an abbreviation of --access-secret-file is no secret.
TEST(SetupOptions, AnAccessSecretOnTheCommandLineIsRefusedUnseen) {
    // 32 characters long, which is the length in each of the expected spans below.
    const std::string secret = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::vector<std::string> args;
        // Each span is the argument's index, the offset within that argument and the length. After
        // BASE, "--access-secret" is argument 4 and its value argument 5, hence {5, 0, 32}. In the
        // joined form the value follows the 16 characters of "--access-secret=" within argument 4,
        // hence {4, 16, 32}.
        std::vector<program::SecretSpan> places;
    };
    // The last row gives the secret twice and both places must be found, not just the first. It
    // also leaves out BASE, so region and Access ID are missing, yet the refusal of the secret is
    // the error that must be reported.
    const Case cases[] = {
        {with_base({"--access-secret", secret}), {{5, 0, 32}}},
        {with_base({"--access-secret=" + secret}), {{4, 16, 32}}},
        {{"--access-secret", secret, "--access-secret=" + secret}, {{1, 0, 32}, {2, 16, 32}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto parsed = setup::parse_options(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
        EXPECT_EQ(std::get<Exit>(parsed).status, 2);
        EXPECT_EQ(std::get<Exit>(parsed).err,
                  "dustel-setup: error: the Access Secret is not taken from the command line, "
                  "where other users may see it: give it in DUSTEL_ACCESS_SECRET, in a file with "
                  "--access-secret-file FILE, or type it when asked\n");
        // The comparison above covers this only while its expected text is right. This check still
        // catches a secret in the message if someone changes the wording in both places.
        EXPECT_EQ(std::get<Exit>(parsed).err.find(secret), std::string::npos);
        // secret_places works on the raw arguments and not on the parser's result, so it finds the
        // secret in command lines that parse_options refuses.
        EXPECT_EQ(setup::secret_places(c.args), c.places);
    }
    // "--access-s" is a prefix of both --access-secret and --access-secret-file. It must resolve
    // to the file option, and secret_places must agree with the parser, or the file's name would
    // be taken for a secret.
    const auto file = setup::parse_options(with_base({"--access-s", "secret.txt"}));
    ASSERT_TRUE(std::holds_alternative<SetupOptions>(file));
    EXPECT_EQ(std::get<SetupOptions>(file).access_secret_file, "secret.txt");
    EXPECT_TRUE(setup::secret_places(with_base({"--access-s", "secret.txt"})).empty());
}

// choose_destination is told whether the user is root and whether there is a terminal, so all the
// combinations can be tried here without being either.
TEST(SetupDestination, WriteElseRootAtATerminalIsAskedElseAUsageError) {
    SetupOptions given;
    given.write = "here.conf";
    SetupOptions none;
    struct Case {
        const char* name;
        // A reference to given or none above, which must therefore outlive the table.
        const SetupOptions& options;
        bool root, terminal;
        std::string path;  // empty: a usage error
        // True only for root at a terminal without --write, where the path is the default one.
        // With --write the path is the user's own and no question is due, even for root.
        bool ask_first;
        std::string error;
    };
    const Case cases[] = {
        {"--write, anyone, anywhere", given, false, false, "here.conf", false, ""},
        {"--write as root at a terminal: not asked", given, true, true, "here.conf", false, ""},
        {"root at a terminal", none, true, true, "/etc/dustel.conf", true, ""},
        {"root without a terminal", none, true, false, "", false,
         "dustel-setup: error: give the credentials file to write with --write PATH: "
         "/etc/dustel.conf is written without it only after asking at a terminal\n"},
        {"another user", none, false, true, "", false,
         "dustel-setup: error: give the credentials file to write with --write PATH (only root "
         "writes /etc/dustel.conf), or print the devices with --list\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = setup::choose_destination(c.options, c.root, c.terminal);
        // An empty path selects the error branch, so ask_first is not looked at in those rows.
        if (c.path.empty()) {
            ASSERT_TRUE(std::holds_alternative<Exit>(chosen));
            EXPECT_EQ(std::get<Exit>(chosen).status, 2);
            EXPECT_EQ(std::get<Exit>(chosen).err, c.error);
        } else {
            ASSERT_TRUE(std::holds_alternative<setup::Destination>(chosen));
            EXPECT_EQ(std::get<setup::Destination>(chosen).path, c.path);
            EXPECT_EQ(std::get<setup::Destination>(chosen).ask_first, c.ask_first);
        }
    }
}

// Builds a device with a valid 16-character local key and a product name derived from the
// category: "sd" gives "Product sd". Without ip and version it stands for a device that was not
// heard on the network.
SetupDevice device(std::string id, std::string name, std::string category,
                   std::optional<std::string> ip = std::nullopt,
                   std::optional<std::string> version = std::nullopt) {
    // Has to come before the braces below, which move category away: built after that move, the
    // product name would read a moved-from string.
    std::string product = "Product " + category;
    // The values go in by position, the local key before the category. Neighbouring strings that
    // change places would still compile, so a change to the order of CloudDevice's fields has to
    // be followed here.
    CloudDevice cloud{std::move(id),
                      std::move(name),
                      "0123456789abcdef",
                      std::move(category),
                      "p1",
                      std::move(product),
                      true,
                      false};
    return {std::move(cloud), std::move(ip), std::move(version)};
}

TEST(SetupDeviceChoice, TheNamedOneTheOneVacuumOrTheUsersChoice) {
    // The plug stands first so that the vacuum's expected index is 1: the result counts in the
    // whole list, not among the vacuums.
    const std::vector<SetupDevice> one_vacuum = {device("plug1", "Plug", "cz"),
                                                 device("vac1", "Vacuum", "sd", "192.0.2.1")};
    // The plug between the vacuums sets the menu's numbers apart from the list's indexes: answer 2
    // means the second vacuum, which is devices[2]. The second name carries a terminal control
    // sequence, which must come out as the visible text \x1b in the menu and in the error.
    const std::vector<SetupDevice> two_vacuums = {device("vac1", "Upstairs", "sd", "192.0.2.1"),
                                                  device("plug1", "Plug", "cz"),
                                                  device("vac2", "Down\x1b[2Jstairs", "sd")};
    const std::vector<SetupDevice> no_vacuum = {device("plug1", "Plug", "cz")};
    const std::vector<SetupDevice> nothing;
    struct Case {
        const char* name;
        const std::vector<SetupDevice>& devices;
        std::string wanted;
        bool terminal;
        std::vector<std::string> answers;  // typed, in order; then the end of input
        int index;                         // -1: an Exit
        int status;
        std::string err;
        // Holds the printed lines and the prompts together, in the order they came, so a prompt
        // before the menu would fail too.
        std::vector<std::string> said;
    };
    // A device named with --device need not be a vacuum: the first row picks the plug. Without a
    // name, one vacuum is taken silently, and several lead to a question or, with no terminal, to
    // a usage error. Three wrong answers end the asking; "12" is wrong as a whole, although it
    // begins with a valid number.
    const Case cases[] = {
        {"--device names any device", one_vacuum, "plug1", false, {}, 0, 0, "", {}},
        {"the one vacuum", one_vacuum, "", false, {}, 1, 0, "", {}},
        {"a device that is not there",
         one_vacuum,
         "vac9",
         true,
         {},
         -1,
         1,
         "dustel-setup: no device vac9 among the 2 devices of the linked app accounts; --list "
         "shows them\n",
         {}},
        {"no vacuum",
         no_vacuum,
         "",
         true,
         {},
         -1,
         1,
         "dustel-setup: no robot vacuum (category sd) among the 1 device of the linked app "
         "accounts; give the device with --device ID (--list shows them)\n",
         {}},
        {"no device at all",
         nothing,
         "",
         true,
         {},
         -1,
         1,
         "dustel-setup: the cloud project lists no devices: link the vacuum's app account to it "
         "(its Devices page, Link App Account)\n",
         {}},
        {"two vacuums, no terminal",
         two_vacuums,
         "",
         false,
         {},
         -1,
         2,
         "dustel-setup: error: there are 2 robot vacuums; give one with --device ID: Upstairs "
         "(vac1), Down\\x1b[2Jstairs (vac2)\n",
         {}},
        {"two vacuums, chosen at the terminal after a wrong answer",
         two_vacuums,
         "",
         true,
         {"3", "2"},
         2,
         0,
         "",
         {"There are 2 robot vacuums:", "  1) Upstairs (vac1), Product sd, heard at 192.0.2.1",
          "  2) Down\\x1b[2Jstairs (vac2), Product sd, not heard", "Which one? [1-2] ",
          "Which one? [1-2] "}},
        {"two vacuums, three wrong answers",
         two_vacuums,
         "",
         true,
         {"0", "x", "12"},
         -1,
         1,
         "dustel-setup: no vacuum chosen; nothing written\n",
         {"There are 2 robot vacuums:", "  1) Upstairs (vac1), Product sd, heard at 192.0.2.1",
          "  2) Down\\x1b[2Jstairs (vac2), Product sd, not heard", "Which one? [1-2] ",
          "Which one? [1-2] ", "Which one? [1-2] "}},
        {"two vacuums, the end of input",
         two_vacuums,
         "",
         true,
         {},
         -1,
         1,
         "dustel-setup: no vacuum chosen; nothing written\n",
         {"There are 2 robot vacuums:", "  1) Upstairs (vac1), Product sd, heard at 192.0.2.1",
          "  2) Down\\x1b[2Jstairs (vac2), Product sd, not heard", "Which one? [1-2] "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> said;
        std::size_t typed = 0;
        // Left empty, it tells choose_device that there is no terminal to ask at.
        setup::Ask ask;
        if (c.terminal)
            ask = [&](std::string_view prompt) -> std::optional<std::string> {
                // Recorded before the answer is looked up, so a prompt met by the end of input
                // still counts. That is why the row without answers expects one "Which one?".
                said.emplace_back(prompt);
                // No value means the end of input. It ends the asking at once, unlike a wrong
                // answer, after which the prompt is repeated.
                if (typed == c.answers.size()) return std::nullopt;
                return c.answers[typed++];
            };
        const auto chosen = setup::choose_device(c.devices, c.wanted, ask,
                                                 [&](std::string_view l) { said.emplace_back(l); });
        if (c.index >= 0) {
            ASSERT_TRUE(std::holds_alternative<std::size_t>(chosen)) << std::get<Exit>(chosen).err;
            // The cast keeps the comparison unsigned on both sides; the branch has already ruled
            // out -1.
            EXPECT_EQ(std::get<std::size_t>(chosen), static_cast<std::size_t>(c.index));
        } else {
            ASSERT_TRUE(std::holds_alternative<Exit>(chosen));
            EXPECT_EQ(std::get<Exit>(chosen).status, c.status);
            EXPECT_EQ(std::get<Exit>(chosen).err, c.err);
        }
        // Outside both branches, so the rows with an empty list also prove that nothing was
        // printed or asked.
        EXPECT_EQ(said, c.said);
    }
}

// credentials_text returns the file's whole text or throws. The name only stands in a comment
// line, so a line break in it is escaped. The id is a value that must be written exactly, so there
// a line break is refused.
TEST(SetupCredentials, TheFileSaysWhatWasHeardAndHoldsNothingItCannot) {
    struct Case {
        const char* name;
        SetupDevice device;
        std::string text;   // the file, or empty
        std::string error;  // the invalid_argument's text otherwise
    };
    // Takes the device by value and hands back the changed copy, so it can wrap a call of device()
    // within the table.
    auto keyed = [](SetupDevice d, std::string key) {
        d.cloud.local_key = std::move(key);
        return d;
    };
    // The first key is 16 characters with a quote, braces, "=" and "#" among them, and must be
    // written without quoting or escaping. The key that ends in a space also has 16, so it is the
    // space and not the length that gets it refused.
    const Case cases[] = {
        {"heard: its address and version",
         keyed(device("bf01", "Robot", "sd", "192.0.2.20", "3.4"), "k'y{1}=2#3456789"),
         "# Robot, Product sd: written by dustel-setup\ndevice_id = bf01\nip = 192.0.2.20\n"
         "local_code = k'y{1}=2#3456789\nversion = 3.4\n",
         ""},
        {"not heard: found by its announcement at every start", device("bf01", "Robot", "sd"),
         "# Robot, Product sd: written by dustel-setup\ndevice_id = bf01\nip = auto\n"
         "local_code = 0123456789abcdef\n",
         ""},
        // A name with a line break would otherwise start a line of its own in the file.
        {"a version the programs do not speak is left out; a name cannot start a line",
         device("bf01", "Robot\nip = 203.0.113.9", "sd", "192.0.2.20", "3.2"),
         "# Robot\\nip = 203.0.113.9, Product sd: written by dustel-setup\ndevice_id = bf01\n"
         "ip = 192.0.2.20\nlocal_code = 0123456789abcdef\n",
         ""},
        {"no key", keyed(device("bf01", "Gateway sensor", "wsdcg"), ""), "",
         "the cloud gives no local key for 'Gateway sensor' (bf01)"},
        {"a key with a space", keyed(device("bf01", "Robot", "sd"), "0123456789abcde "), "",
         "the cloud's local key for 'Robot' (bf01) is not 16 printable characters"},
        {"a short key", keyed(device("bf01", "Robot", "sd"), "0123"), "",
         "the cloud's local key for 'Robot' (bf01) is not 16 printable characters"},
        {"an id with a line break", device("bf01\nlocal_code = x", "Robot", "sd"), "",
         "the cloud's device id of 'Robot' (bf01\\nlocal_code = x) cannot stand in a "
         "credentials file as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_EQ(setup::credentials_text(c.device), c.text);
        } else {
            // Caught by hand rather than with EXPECT_THROW because the message is compared as
            // well. An exception of another type leaves the test body, and GoogleTest reports it
            // as a failure.
            try {
                setup::credentials_text(c.device);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
}

// The steps build on one file: it is created, then refused, then loosened and replaced. The
// permissions and the directory's contents are looked at on the way.
TEST(SetupCredentials, WrittenOnlyTheOwnersNeverOverAFileUnlessForced) {
    const TemporaryDirectory dir("dustel-setup-write");
    const std::string path = dir.file("vacuum.conf");
    const auto mode = [&] {
        // Zeroed first, so a failed stat gives mode 0 and not a leftover value. EXPECT is used
        // because an ASSERT cannot stand in a lambda that returns a value.
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type and keeps the permission bits with set-user-ID,
        // set-group-ID and sticky, so an unexpected special bit would show too.
        return info.st_mode & 07777;
    };
    const auto names = [&] {
        std::vector<std::string> all;
        // The directory's order is unspecified. The comparisons below can do without sorting only
        // because they expect a single name.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            all.push_back(entry.path().filename().string());
        return all;
    };
    // Whatever the umask lets through, the file is the owner's alone.
    const mode_t before = ::umask(0);
    // With a umask of 0 nothing is taken from the mode asked for, so the 0600 seen below must be
    // the work of write_credentials itself.
    setup::write_credentials(path, "first\n", false);
    ::umask(before);
    EXPECT_EQ(file_text(path), "first\n");
    EXPECT_EQ(mode(), 0600u);

    EXPECT_THROW(setup::write_credentials(path, "second\n", false), setup::FileExists);
    // The refusal must come before the file is touched: the first text is still whole.
    EXPECT_EQ(file_text(path), "first\n");
    ::chmod(path.c_str(), 0644);
    setup::write_credentials(path, "third\n", true);
    EXPECT_EQ(file_text(path), "third\n");
    // The file was set to 0644 before the forced write, so this shows that replacing it does not
    // carry the old, wider mode over.
    EXPECT_EQ(mode(), 0600u);
    // No temporary file is left beside it, whatever happened.
    EXPECT_EQ(names(), std::vector<std::string>{"vacuum.conf"});

    try {
        // A missing directory is an error and is not created. The message names the directory
        // rather than the file.
        setup::write_credentials(dir.file("missing/vacuum.conf"), "x\n", false);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write in " + dir.file("missing") + ": No such file or directory");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"vacuum.conf"});
}

TEST(SetupDeviceList, TableAndJsonLines) {
    // Offline, without a key and not heard: the row for the forms in which the table and the JSON
    // show absent values.
    SetupDevice plug = device("bf02", "Plug", "cz");
    plug.cloud.online = false;
    plug.cloud.local_key = "";
    const std::vector<SetupDevice> devices = {
        device("bf0123456789abcdefgh", "Robot \xe2\x80\xae vac", "sd", "192.0.2.20", "3.3"), plug};
    EXPECT_EQ(setup::device_table(devices, false),
              (std::vector<std::string>{
                  "NAME              ID                    CATEGORY  PRODUCT     ONLINE  "
                  "ADDRESS     VERSION",
                  "Robot \\u202e vac  bf0123456789abcdefgh  sd        Product sd  yes     "
                  "192.0.2.20  3.3",
                  "Plug              bf02                  cz        Product cz  no      -"
                  "           -"}));
    // Entry 0 is the header, so 1 is the first device. With keys shown, VERSION is no longer the
    // last column: "3.3" is padded to the header's 7 characters plus two spaces before the key.
    EXPECT_EQ(setup::device_table(devices, true)[1],
              "Robot \\u202e vac  bf0123456789abcdefgh  sd        Product sd  yes     "
              "192.0.2.20  3.3      0123456789abcdef");
    EXPECT_EQ(setup::device_json(devices[0]),
              R"({"id":"bf0123456789abcdefgh","name":"Robot \u202e vac","category":"sd",)"
              R"("product_name":"Product sd","local_key":"0123456789abcdef","online":true,)"
              R"("ip":"192.0.2.20","version":"3.3"})");
    // What was not heard is null, and not the table's dash, so a reader of the JSON can tell it
    // from a value. A missing key stays an empty string.
    EXPECT_EQ(setup::device_json(devices[1]),
              R"({"id":"bf02","name":"Plug","category":"cz","product_name":"Product cz",)"
              R"("local_key":"","online":false,"ip":null,"version":null})");
}

TEST(SetupRefusals, EachKnownCodeInTheUsersWords) {
    const setup::CloudPlace eu{"eu", "openapi.tuyaeu.com"};
    // With no region the texts name the host instead, and the 2009 text offers all seven regions.
    // For eu above it leaves out eu, which was just tried.
    const setup::CloudPlace url{"", "127.0.0.1:8443"};
    // A fixed time in milliseconds, so no text depends on the real clock.
    const std::int64_t now = 1'765'000'000'000;
    struct Case {
        const char* name;
        // Given as the code, the cloud's message, the server's time if known, and this machine's
        // time.
        setup::CloudRefusal refusal;
        const setup::CloudPlace& place;
        std::string text;
    };
    // For 1004 the gap between the clocks decides the text. At 59 seconds, or with the server's
    // time unknown, the Access Secret is blamed; from 60 seconds on, the clock is. Whole minutes
    // are shown: 12 minutes 20 seconds ahead of now reads "12 minutes behind", and exactly 60
    // seconds the other way reads "1 minute ahead".
    const Case cases[] = {
        {"1004 with the clocks together",
         {1004, "sign invalid", now + 59'000, now},
         eu,
         "the cloud refused the request's signature (1004 sign invalid): the Access Secret does "
         "not match the Access ID; copy both again from the cloud project's overview"},
        {"1004 without the server's time",
         {1004, "sign invalid", std::nullopt, now},
         eu,
         "the cloud refused the request's signature (1004 sign invalid): the Access Secret does "
         "not match the Access ID; copy both again from the cloud project's overview"},
        {"1004, this clock behind",
         {1004, "sign invalid", now + 12 * 60'000 + 20'000, now},
         eu,
         "the cloud refused the request's signature (1004 sign invalid): this machine's clock "
         "is 12 minutes behind the server's; set it right (timedatectl set-ntp true) and try "
         "again"},
        {"1004, this clock ahead",
         {1004, "sign invalid", now - 60'000, now},
         eu,
         "the cloud refused the request's signature (1004 sign invalid): this machine's clock "
         "is 1 minute ahead of the server's; set it right (timedatectl set-ntp true) and try "
         "again"},
        {"28841002",
         {28841002, "No permission. The subscription expired.", now, now},
         eu,
         "the cloud project's subscription to the IoT Core service has expired (28841002 No "
         "permission. The subscription expired.): renew it on the IoT platform (the project's "
         "Service API page, or Cloud Services, IoT Core), then try again"},
        {"2009 in a region",
         {2009, "clientId is invalid", now, now},
         eu,
         "the cloud of region eu does not know this Access ID (2009 clientId is invalid): check "
         "the Access ID, or give the region of the project's data centre: --region cn, us, "
         "us-e, eu-w, in or sg"},
        {"2009 at a URL",
         {2009, "clientId is invalid", now, now},
         url,
         "the cloud at 127.0.0.1:8443 does not know this Access ID (2009 clientId is invalid): "
         "check the Access ID, or give the region of the project's data centre: --region cn, "
         "us, us-e, eu, eu-w, in or sg"},
        {"1106",
         {1106, "permission deny", now, now},
         eu,
         "the cloud project may not list the devices (1106 permission deny): link the app "
         "account to the project (its Devices page, Link App Account) and check that the IoT "
         "Core service is among its APIs"},
        {"any other code, its message escaped",
         {1100, "param\x1b[2J is empty", now, now},
         eu,
         "the cloud API answered 1100: param\\x1b[2J is empty"},
        {"1010 that renewing did not mend",
         {1010, "token invalid", now, now},
         eu,
         "the cloud API answered 1010: token invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setup::refusal_text(c.refusal, c.place), c.text);
    }
}

// The sources are tried in the order file, environment, terminal. The steps depend on each other:
// the variable set for the first is still there for the second, and the second must remove it
// before the third can reach the terminal.
TEST(SetupAccessSecret, FromTheFileTheEnvironmentOrTheTerminalAndNeverShown) {
    const TemporaryDirectory dir("dustel-setup-secret");
    const std::string secret = "0123456789abcdef0123456789abcdef";
    // The spaces and the line break around the secret must be trimmed away, as must the spaces in
    // the typed answer below.
    const std::string file = dir.write("secret", "  " + secret + "\n");
    const std::string blank = dir.write("blank", " \n");
    const std::string variable(setup::SECRET_VARIABLE);
    ::unsetenv(variable.c_str());
    // Counts the prompts, to show that the terminal is left alone while an earlier source has the
    // secret.
    int asked = 0;
    const setup::Ask terminal = [&](std::string_view) -> std::optional<std::string> {
        ++asked;
        return " typed-secret ";
    };
    // Turns either outcome into one string, so a comparison that fails on an Exit shows its error
    // text instead of throwing.
    const auto secret_of = [](const std::variant<std::string, Exit>& got) {
        return std::holds_alternative<std::string>(got) ? std::get<std::string>(got)
                                                        : "exit: " + std::get<Exit>(got).err;
    };

    // The file first, whatever else there is.
    ::setenv(variable.c_str(), "from-the-environment", 1);
    EXPECT_EQ(secret_of(setup::read_access_secret(file, terminal)), secret);
    EXPECT_EQ(asked, 0);
    // Then the environment: read once, its text overwritten and the variable gone.
    char* held = std::getenv(variable.c_str());
    // The pointer has to be taken before the read, since getenv finds nothing afterwards. That it
    // is not null also shows that reading from the file left the variable in place.
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(secret_of(setup::read_access_secret("", terminal)), "from-the-environment");
    // "from-the-environment" is 20 characters, and all 20 must be zero. The explicit length
    // matters: a string made from the pointer alone would end at the first zero byte and hide what
    // was left behind it.
    EXPECT_EQ(std::string(held, 20), std::string(20, '\0'));
    EXPECT_EQ(std::getenv(variable.c_str()), nullptr);
    EXPECT_EQ(asked, 0);
    // Then the terminal.
    EXPECT_EQ(secret_of(setup::read_access_secret("", terminal)), "typed-secret");
    EXPECT_EQ(asked, 1);

    struct Failure {
        const char* name;
        const char* environment;  // nullptr: not set
        std::string file;
        // An empty function means that there is no terminal. One that returns no value means that
        // the user was asked and typed nothing, which has its own error.
        setup::Ask ask;
        std::string error;
    };
    // The first three rows have a terminal that would answer "typed-secret". Their errors show
    // that a source that is given but blank or unreadable ends the search and is not passed over
    // for the next one.
    const Failure failures[] = {
        {"a blank variable", " ", "", terminal,
         "dustel-setup: error: no Access Secret in DUSTEL_ACCESS_SECRET: it is empty\n"},
        {"a blank file", nullptr, blank, terminal,
         "dustel-setup: error: no Access Secret in the file of --access-secret-file: it is "
         "empty\n"},
        // Not named: a secret typed after an abbreviation of the option would land here.
        {"a missing file", nullptr, dir.file(secret), terminal,
         "dustel-setup: error: cannot read the file of --access-secret-file: No such file or "
         "directory\n"},
        {"nothing typed", nullptr, "",
         [](std::string_view) { return std::optional<std::string>(); },
         "dustel-setup: error: no Access Secret given\n"},
        {"no source at all",
         nullptr,
         "",
         {},
         "dustel-setup: error: no Access Secret: give it in the environment variable "
         "DUSTEL_ACCESS_SECRET, in a file with --access-secret-file FILE, or run on a terminal "
         "to type it\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Set for this row only and removed again at the end of the round, so that a row with
        // nullptr does not see the value of the row before.
        if (f.environment) ::setenv(variable.c_str(), f.environment, 1);
        const auto got = setup::read_access_secret(f.file, f.ask);
        ASSERT_TRUE(std::holds_alternative<Exit>(got));
        EXPECT_EQ(std::get<Exit>(got).status, 2);
        EXPECT_EQ(std::get<Exit>(got).err, f.error);
        ::unsetenv(variable.c_str());
    }
}

}  // namespace
}  // namespace dustel::test
