// dustel, dustelctl and dusteld alike, run as programs: no usage error shows a local key, however
// the option that gives it is spelt, and a credentials file that others than its owner may read
// is refused by the daemon and told of by the other two. Hosts of the programs block; nothing
// listens there, so a run that goes on fails at its connect.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/dustelctl_run.hpp"
#include "support/loopback.hpp"
#include "support/program_paths.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

// Each program with what its command line needs around the options under test (dustelctl a
// subcommand, which CLI11 wants last here so that a stray word is no subcommand).
struct Program {
    std::string path;
    std::vector<std::string> tail;
};

std::vector<std::string> command(const Program& program, const std::vector<std::string>& words) {
    std::vector<std::string> args{program.path};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), program.tail.begin(), program.tail.end());
    return args;
}

// No usage error of any program quotes the key: not after an option the program takes for the
// key's (abbreviated, with "=" or not), not after one spelt like it that no program takes (with
// '-' between the words), not where it stands again as a stray word.
TEST(Programs, NoUsageErrorShowsTheKeyHoweverItsOptionIsSpelt) {
    const std::string key(KEY);
    const Program programs[] = {{DUSTEL, {}}, {DUSTELCTL, {"status"}}, {DUSTELD, {}}};
    const std::string spellings[] = {"--local_code", "--local-code", "--loc",
                                     "--local",      "--local_c",    "--local-c",
                                     "--local_",     "--local-",     "--l"};
    // Each shape gives the spelling and the key, and something else wrong on the line.
    const std::vector<std::string> shapes[] = {
        {"@", key, "--bogus"},       {"--bogus", "@", key},
        {"@=" + key, "stray"},       {"@", key, key},
        {"-v", "@", key, "-v", key}, {"--device_id", "abc123", "@=" + key, "@", key},
    };
    for (const auto& program : programs) {
        for (const auto& spelling : spellings) {
            for (const auto& shape : shapes) {
                std::vector<std::string> words;
                for (std::string word : shape) {
                    if (word.starts_with("@")) word = spelling + word.substr(1);
                    words.push_back(word);
                }
                const auto args = command(program, words);
                std::string line;
                for (const auto& arg : args) line += " " + arg;
                SCOPED_TRACE(line);
                // run_to_end checks both outputs for the key.
                const Ran ran = run_to_end(args);
                EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
                EXPECT_EQ(ran.err.find(key.substr(2)), std::string::npos) << ran.err;
            }
        }
    }
}

// dusteld and dustelctl name the option meant when one is spelt with '-' for '_', and take an
// unambiguous abbreviation as dustel does.
TEST(Programs, AnOptionSpeltWithHyphensNamesTheOneMeant) {
    const std::string key(KEY);
    struct Case {
        std::string program;
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {DUSTELD,
         {"--local-code", key},
         "dusteld: error: unknown option --local-code; did you mean --local_code?\n"},
        {DUSTELD,
         {"--local_c", key, "--verbosely"},
         "dusteld: error: The following argument was not expected: --verbosely\n"},
        {DUSTELD,
         {"--device-id=x", "--loc", key},
         "dusteld: error: unknown option --device-id; did you mean --device_id?\n"},
        {DUSTELCTL,
         {"--local-c=" + key, "status"},
         "dustelctl: error: unknown option --local-c; did you mean --local_code?\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{c.program};
        args.insert(args.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(args[1]);
        const Ran ran = run_to_end(args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.err, c.err);
    }
}

// The credentials file's mode, and its access list where it has one: dusteld refuses a file that
// its group or every user may read, naming the file and the command that mends it; dustelctl and
// dustel say so in one line on standard error and go on (here to a connect that fails), dustel's
// output otherwise as it is. A user that the access list names alone counts for nothing: that is
// how systemd hands a service its credentials.
class CredentialsFileMode : public ::testing::Test {
  protected:
    std::string file(mode_t mode, const std::string& access_list) {
        const std::string path = directory.write(
            "dustel.conf",
            "device_id = " + std::string(DEVICE_ID) + "\nip = " + loopback(Block::programs, 1) +
                "\nlocal_code = " + std::string(KEY) + "\ncontrol_socket = " + socket + "\n");
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        if (!access_list.empty() && ::setxattr(path.c_str(), "system.posix_acl_access",
                                               access_list.data(), access_list.size(), 0) != 0) {
            EXPECT_EQ(errno, ENOTSUP) << "setxattr";
            return {};
        }
        return path;
    }

    TemporaryDirectory directory{"programs-test"};
    const std::string socket = directory.file("dustel.sock");
};

// The bytes of system.posix_acl_access, as the kernel keeps an access list, made with Python:
//   import struct
//   def acl(*entries):  # (tag, permissions, id); 0xffffffff: no id
//       return struct.pack('<I', 2) + b''.join(struct.pack('<HHI', *e) for e in entries)
// with tags 1 user_obj, 2 user, 4 group_obj, 0x10 mask, 0x20 other:
//   acl((1, 6, 0xffffffff), (2, 4, 4242), (4, 0, 0xffffffff), (0x10, 4, 0xffffffff),
//       (0x20, 0, 0xffffffff)).hex()                # user 4242 may read: mode 0640
//   ... the same with (4, 4, 0xffffffff)           # the owning group may read too
std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}
const std::string NAMED_USER_READS = from_hex(
    "0200000001000600ffffffff020004009210000004000000ffffffff10000400ffffffff20000000ffffffff");
const std::string GROUP_READS_TOO = from_hex(
    "0200000001000600ffffffff020004009210000004000400ffffffff10000400ffffffff20000000ffffffff");

TEST_F(CredentialsFileMode, OthersThanItsOwnerMayNotReadIt) {
    struct Case {
        const char* name;
        mode_t mode;
        std::string access_list;
        std::string who;  // empty: no one else may read it
    };
    const Case cases[] = {
        {"0600", 0600, "", ""},
        {"0400", 0400, "", ""},
        {"0640", 0640, "", "its group (mode 0640)"},
        {"0604", 0604, "", "every user (mode 0604)"},
        {"0644", 0644, "", "its group and every user (mode 0644)"},
        {"0620, group may write only", 0620, "", ""},
        {"a named user may read", 0640, NAMED_USER_READS, ""},
        {"its group may read, and a named user", 0640, GROUP_READS_TOO,
         "its group (mode 0640, with an access list)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.mode, c.access_list);
        if (path.empty()) continue;  // no access lists on this file system: said above
        const std::string words = c.who.empty()
                                      ? ""
                                      : "the credentials file " + path + " may be read by " +
                                            c.who + "; chmod 600 " + path;

        ChildProcess dusteld({DUSTELD, "-c", path});
        if (words.empty()) {
            // It starts: its control socket is there, and SIGTERM ends it as usual.
            EXPECT_TRUE(dusteld.wait_for([&] { return std::filesystem::exists(socket); }, 5s))
                << dusteld.err();
            dusteld.signal(SIGTERM);
            EXPECT_EQ(dusteld.wait(), 0) << dusteld.err();
            EXPECT_FALSE(dusteld.err_contains("chmod")) << dusteld.err();
        } else {
            EXPECT_EQ(dusteld.wait(), 2);
            EXPECT_EQ(dusteld.out(), "");
            EXPECT_EQ(dusteld.err(), "dusteld: error: " + words + "\n");
        }

        // It goes on to the vacuum, which is not there.
        const Ran ctl = run_to_end({DUSTELCTL, "-c", path, "status"});
        EXPECT_EQ(ctl.status, 1) << ctl.err;
        const std::string refused =
            "dustelctl: cannot connect to abc123 at " + loopback(Block::programs, 1) + ":6668";
        EXPECT_TRUE(ctl.err.starts_with(
            words.empty() ? refused : "dustelctl: warning: " + words + "\n" + refused))
            << ctl.err;

        ChildProcess dustel({DUSTEL, "-c", path, "-t", "1"});
        EXPECT_EQ(dustel.wait(), 1);
        EXPECT_EQ(dustel.out(), "An error occured.\n");
        EXPECT_EQ(dustel.err(),
                  words.empty() ? "" : "WARNING:dustel.tuya:T" + words.substr(1) + "\n");
    }
}

}  // namespace
}  // namespace dustel::test
