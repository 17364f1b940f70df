/*
 * These tests write small config files into a temporary directory and read them back, through
 * parse_dustel_config for the credentials alone or read_credentials_file when other keys are
 * looked up too. They pin down how lines are split, stripped and overridden, and which exception
 * type each failure has: missing keys, a missing file, or a system error with its code. The last
 * test checks the whitespace rules of the text helpers directly, without a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "daemon/mqtt/settings.hpp"
#include "program/credentials.hpp"
#include "program/text.hpp"
#include "support/temporary_directory.hpp"

namespace dustel::program {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
  protected:
    std::string write(const std::string& content, const std::string& name = "dustel.conf") {
        return directory_.write(name, content);
    }

    test::TemporaryDirectory directory_{"dustel-config"};
    // Initialised from directory_, so it has to stay declared after it: members are constructed in
    // declaration order.
    const fs::path dir_ = directory_.path();
};

struct Expected {
    std::string device_id, ip, local_code;
};

// Reading `path` fails with an `Error`, which `check` looks at; reading it and failing any other
// way are failures of the test.
template <typename Error, typename Check>
void expect_config_error(const std::string& path, Check check) {
    // The handler for Error comes first, so check receives the exception with its own type and
    // members, such as keys or code(). A std::exception of another type falls through to the
    // second handler and is reported with its text instead of ending the test.
    try {
        parse_dustel_config(path);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        check(error);
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
    }
}

TEST_F(ConfigFile, ReadsKeyValueLines) {
    struct Case {
        std::string name;
        std::string content;
        Expected expected;
    };
    // Expected lists device_id, ip and local_code in that order. A line splits at its first equals
    // sign, so "local_code = ab=cd== " yields "ab=cd==". A hash starts a comment only as the first
    // character after leading whitespace; later in the line it belongs to the value. An empty
    // value still counts as present, and a later "ip=" replaces "b" with "". Some literals are cut
    // in two because a \x escape swallows every hex digit after it: "\x0b" directly followed by
    // "b" would be read as one escape.
    const std::vector<Case> cases = {
        {"plain with a comment",
         "# vacuum\ndevice_id=abc\nip=10.0.0.2\nlocal_code=0123456789abcdef\n",
         {"abc", "10.0.0.2", "0123456789abcdef"}},
        {"spaces around key and value",
         "  device_id =  abc  \n\tip\t=\t10.0.0.2\nlocal_code= k \n",
         {"abc", "10.0.0.2", "k"}},
        {"equals signs inside the value",
         "device_id=a\nip=b\nlocal_code = ab=cd== \n",
         {"a", "b", "ab=cd=="}},
        {"quotes and hash belong to the value",
         "device_id=\"abc\"\nip='10.0.0.2' # office\nlocal_code=#k\n",
         {"\"abc\"", "'10.0.0.2' # office", "#k"}},
        {"indented comment and lines without equals",
         "   # local_code=commented\nnot a pair\ndevice_id=a\nip=b\nlocal_code=c\n\n\n",
         {"a", "b", "c"}},
        {"empty values", "device_id=\nip =   \nlocal_code=\n", {"", "", ""}},
        {"line feed endings", "device_id=a\nip=b\nlocal_code=c", {"a", "b", "c"}},
        {"carriage return endings", "device_id=a\rip=b\rlocal_code=c\r", {"a", "b", "c"}},
        {"crlf endings", "device_id=a\r\nip=b\r\nlocal_code=c\r\n", {"a", "b", "c"}},
        {"mixed endings", "device_id=a\r\n\rip=b\n\r\nlocal_code=c", {"a", "b", "c"}},
        {"later key replaces earlier",
         "device_id=a\nip=b\nlocal_code=c\ndevice_id=z\nip=\n",
         {"z", "", "c"}},
        {"unknown and differently cased keys are ignored",
         "DEVICE_ID=x\nDevice_Id=y\ndevice_id=a\nname=kitchen\nip=b\n=orphan\nlocal_code=c\n",
         {"a", "b", "c"}},
        // Stripping uses Python's str.strip() set; U+200B is no whitespace. Expected values from
        //   python3 -c "print([x.strip() for x in ['\u3000device_id\xa0', '\u2003a\u200b\x1c\x85',
        //       '\u200aip\u2028', '\u202fb\x0c', '\x1flocal_code\x0b', '\u1680c\u205f']])"
        //   -> ['device_id', 'a\u200b', 'ip', 'b', 'local_code', 'c']
        {"unicode whitespace",
         "\xe3\x80\x80"
         "device_id\xc2\xa0=\xe2\x80\x83"
         "a\xe2\x80\x8b\x1c\xc2\x85\n"
         "\xe2\x80\x8aip\xe2\x80\xa8=\xe2\x80\xaf"
         "b\x0c\n"
         "\x1flocal_code\x0b=\xe1\x9a\x80"
         "c\xe2\x81\x9f\n",
         {"a\xe2\x80\x8b", "b", "c"}},
        {"vertical tab and form feed do not end a line",
         "device_id=a\x0b"
         "b\nip=c\x0c"
         "d\nlocal_code=e\n",
         {"a\x0b"
          "b",
          "c\x0c"
          "d",
          "e"}},
        {"non-ascii values",
         "device_id=caf\xc3\xa9\nip=b\nlocal_code=\xf0\x9f\x94\x91\n",
         {"caf\xc3\xa9", "b", "\xf0\x9f\x94\x91"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Credentials credentials = parse_dustel_config(write(c.content));
        EXPECT_EQ(credentials.device_id, c.expected.device_id);
        EXPECT_EQ(credentials.ip, c.expected.ip);
        EXPECT_EQ(credentials.local_code, c.expected.local_code);
    }
}

// The daemon keeps its own settings in the same file: every key is there to look up, read as the
// credentials are, and the bridge's settings are made from them.
TEST_F(ConfigFile, OtherKeysAreLookedUpAsTheCredentialsAreRead) {
    // The file holds mqtt twice, a commented-out mqtt_topic, and a real mqtt_topic line that
    // begins with a no-break space (U+00A0) and ends in CRLF, so comments, stripping and
    // replacement are all exercised on keys that are not credentials.
    const CredentialsFile file = read_credentials_file(
        write("device_id = abc123\nip = auto\nlocal_code = 0123456789abcdef\n"
              "mqtt = mqtt://old.lan\n# mqtt_topic = commented/out\n"
              "\xc2\xa0mqtt_topic =  home/vacuum \r\nmqtt = mqtt://broker.lan:1884\n"
              "http_password = a=b\n"));
    EXPECT_EQ(file.value("mqtt_topic"), "home/vacuum");
    EXPECT_EQ(file.value("http_password"), "a=b");
    // An absent key gives nullopt, which keeps it apart from a key written with an empty value.
    EXPECT_EQ(file.value("mqtt_username"), std::nullopt);
    EXPECT_EQ(file.value("MQTT"), std::nullopt);  // keys are case-sensitive

    const auto settings = mqtt::parse_settings(file.lookup(), credentials_of(file).device_id);
    // Fatal on failure, because the lines below dereference settings.
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->broker.host, "broker.lan");  // the later line wins
    EXPECT_EQ(settings->broker.port, 1884);
    EXPECT_EQ(settings->topic, "home/vacuum");
}

TEST_F(ConfigFile, MissingKeysAreNamedInOrderWithoutValues) {
    struct Case {
        std::string name;
        std::string content;
        std::string message;
    };
    // The keys in a message follow the fixed order device_id, ip, local_code, whatever the file
    // looks like. The whole text is compared, so a message that quoted a value such as
    // "secret-key-value" would fail. A line without an equals sign defines nothing, which leaves
    // its key missing.
    const std::vector<Case> cases = {
        {"empty file", "", "Missing keys in config: device_id, ip, local_code"},
        {"only comments", "# device_id=a\n#ip=b\n",
         "Missing keys in config: device_id, ip, local_code"},
        {"no local_code", "device_id=a\nip=b\n", "Missing keys in config: local_code"},
        {"only local_code", "local_code=secret-key-value\n",
         "Missing keys in config: device_id, ip"},
        {"key case matters", "device_id=a\nIP=b\nlocal_code=secret\n",
         "Missing keys in config: ip"},
        {"key without equals", "device_id a\nip=b\nlocal_code=secret\n",
         "Missing keys in config: device_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_config_error<MissingConfigKeys>(write(c.content), [&](const auto& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
            // keys holds just the joined list, without the leading text of what().
            EXPECT_EQ("Missing keys in config: " + error.keys, c.message);
        });
    }
}

TEST_F(ConfigFile, OptionalKeysAreReadAsWritten) {
    const std::string required = "device_id=a\nip=b\nlocal_code=c\n";
    struct Case {
        std::string name;
        std::string content;
        // nullopt means that the key is not in the file, and "" that it is there without a value.
        std::optional<std::string> version, port, control_socket;
    };
    // The reader does not judge these values: "version=three" comes back as text, and "port=" as
    // an empty string instead of an error. The optional lines stand before or after the required
    // ones, so their place does not matter.
    const std::vector<Case> cases = {
        {"absent", required, std::nullopt, std::nullopt, std::nullopt},
        {"present, stripped",
         required + "version = 3.4 \nport=\t6669\ncontrol_socket = /run/dustel.sock\n", "3.4",
         "6669", "/run/dustel.sock"},
        {"unchecked text and empty values", "version=three\nport=\n" + required, "three", "",
         std::nullopt},
        {"later line replaces earlier", required + "port=1\nport=2\n", std::nullopt, "2",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Credentials credentials = parse_dustel_config(write(c.content));
        EXPECT_EQ(credentials.device_id, "a");
        EXPECT_EQ(credentials.version, c.version);
        EXPECT_EQ(credentials.port, c.port);
        EXPECT_EQ(credentials.control_socket, c.control_socket);
    }
}

TEST_F(ConfigFile, TextThatIsNotUtf8FailsToRead) {
    struct Case {
        std::string name;
        std::string content;
    };
    // Each case breaks UTF-8 differently. C0 AF spells "/" (0x2F) in two bytes where one is
    // enough, ED A0 80 works out to the surrogate U+D800, F4 90 80 80 to U+110000, one past the
    // last code point, and E2 82 is the start of a three-byte sequence. The bad byte in a comment
    // shows that the whole text is checked, not just the values in use.
    const std::vector<Case> cases = {
        {"stray byte", "device_id=a\xff\nip=b\nlocal_code=c\n"},
        {"latin-1 in a comment", "# caf\xe9\ndevice_id=a\nip=b\nlocal_code=c\n"},
        {"overlong slash", "device_id=\xc0\xaf\nip=b\nlocal_code=c\n"},
        {"encoded surrogate", "device_id=\xed\xa0\x80\nip=b\nlocal_code=c\n"},
        {"above U+10FFFF", "device_id=\xf4\x90\x80\x80\nip=b\nlocal_code=c\n"},
        {"truncated at the end", "device_id=a\nip=b\nlocal_code=c\xe2\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_config_error<std::system_error>(write(c.content), [](const auto& error) {
            // The code is compared with a portable std::errc condition, here the one for EILSEQ.
            EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence);
        });
    }
}

TEST_F(ConfigFile, MissingPathIsNotFound) {
    const std::vector<std::string> paths = {
        (dir_ / "absent.conf").string(),
        (dir_ / "absent" / "dustel.conf").string(),
        "",
    };
    // The link itself exists but its target does not, so following it fails just as an absent file
    // does.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.conf");
    for (const auto& path : std::vector<std::string>{paths[0], paths[1], paths[2],
                                                     (dir_ / "dangling.conf").string()}) {
        SCOPED_TRACE(path);
        expect_config_error<ConfigFileNotFound>(path, [&](const auto& error) {
            // The path is repeated as it was given; for the empty path the message ends right
            // after "at ".
            EXPECT_EQ(std::string(error.what()), "Config file not found at " + path);
        });
    }
}

TEST_F(ConfigFile, DirectoryFailsWithItsErrno) {
    // A directory exists: ConfigFileNotFound would be another error.
    expect_config_error<std::system_error>(dir_.string(), [](const auto& error) {
        // On Linux, open(2) for reading succeeds on a directory and it is read(2) that reports
        // EISDIR, so checking the open alone would not produce this code.
        EXPECT_EQ(error.code(), std::errc::is_a_directory);
    });
}

TEST_F(ConfigFile, UnreadableFileFailsWithItsErrno) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const std::string path = write("device_id=a\nip=b\nlocal_code=c\n");
    // Taking every permission from the file does not hinder its removal later, since deleting
    // depends on the permissions of the directory.
    fs::permissions(path, fs::perms::none);
    expect_config_error<std::system_error>(
        path, [](const auto& error) { EXPECT_EQ(error.code(), std::errc::permission_denied); });
}

TEST(Text, StripUsesPythonWhitespace) {
    // Every code point for which Python's str.isspace() holds:
    //   python3 -c "print([hex(c) for c in range(0x110000) if chr(c).isspace()])"
    const std::vector<char32_t> spaces = {
        0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,   0x1f,   0x20,
        0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
        0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    // Covers all 1,114,112 values, surrogates included, so a character wrongly treated as
    // whitespace is caught as well as one left out. U+200B, for example, is not in the list and
    // must give false.
    for (char32_t c = 0; c < 0x110000; ++c) {
        const bool expected = std::find(spaces.begin(), spaces.end(), c) != spaces.end();
        // A plain condition records something only for a mismatch and names the code point in hex.
        if (text::is_whitespace(c) != expected)
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(text::strip(""), "");
    EXPECT_EQ(text::strip(" \t\xe3\x80\x80 "), "");
    // Whitespace of two bytes, U+00A0 in front and U+0085 behind, is removed whole, while the
    // space between the letters stays. The literal is split so that "a" is not read as part of the
    // escape before it.
    EXPECT_EQ(text::strip("\xc2\xa0"
                          "a b\xc2\x85"),
              "a b");
}

}  // namespace
}  // namespace dustel::program
