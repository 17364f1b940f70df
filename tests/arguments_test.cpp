// Expected results and texts come from Python 3.11's argparse, set up as the program's two passes
// (the rows were printed by running each case through this and catching SystemExit):
//
//   import os; os.environ["COLUMNS"] = "80"
//   import argparse
//   def first(prog):
//       p = argparse.ArgumentParser(prog=prog, add_help=False)
//       p.add_argument("-c", "--config", default="/etc/dustel.conf", help="Path to config file")
//       p.add_argument("--device_id", help="Device ID")
//       p.add_argument("--ip", help="Device IP address")
//       p.add_argument("--local_code", help="Secret key obtained from orvix")
//       return p                                   # used with p.parse_known_args(args)
//   def second(prog, config="/etc/dustel.conf", device_id=None, ip=None, local_code=None):
//       p = argparse.ArgumentParser(prog=prog, description="Control a Dustel device.")
//       p.add_argument("-c", "--config", default=config, help="Path to config file")
//       p.add_argument("--device_id", default=device_id, help="Device ID")
//       p.add_argument("--ip", default=ip, help="Device IP address")
//       p.add_argument("--local_code", default=local_code, help="Secret key obtained from orvix")
//       p.add_argument("--time", "-t", type=int, default=20, help="Cleaning time in minutes")
//       p.add_argument("--pause", "-p", action="store_true", help="Pause vacuum")
//       p.add_argument("--home", "-b", dest="go_home", action="store_true", help="Go home")
//       p.add_argument("--debug", "-d", action="store_true",
//                      help="Enter debugging mode (won't send commands to vacuum)")
//       p.add_argument("--verbose", "-v", action="store_true", help="Enable verbose logs")
//       p.add_argument("--quiet", "-q", action="store_true", help="Quiet logs")
//       return p                                   # used with p.parse_args(args)
//
// Where a row departs from that oracle, its comment says so.
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace dustel::cli {
namespace {

using Args = std::vector<std::string>;
using program::Exit;
using program::SecretSpan;

// The fields of Settings, or of a row's expected settings, in order.
template <typename SettingsLike>
auto fields(const SettingsLike& s) {
    // The tuple holds references, so Settings and ExpectedSettings compare member by member
    // although they are different types. A field left out here goes unchecked in the tables that
    // compare through fields(). A temporary passed in, as from parsed(), lives only until the end
    // of the full expression, so the result must not be stored.
    return std::tie(s.config, s.device_id, s.ip, s.local_code, s.time, s.pause, s.go_home, s.debug,
                    s.verbose, s.quiet);
}

// Chosen over the template for a FirstPass. It leaves out local_code_spans, which
// ReportsWhereEachLocalCodeLies checks by itself.
auto fields(const FirstPass& f) {
    return std::tie(f.config, f.device_id, f.ip, f.local_code);
}

// Continuation lines are indented by 14 columns, the width of "usage: dustel ". With COLUMNS at 80
// argparse fills 78: the first line is 64 wide, and the next option with its space would make it
// 90. This string must stay above DUSTEL_HELP, which is built from it during the same file's
// initialisation in order of definition.
const std::string DUSTEL_USAGE =
    "usage: dustel [-h] [-c CONFIG] [--device_id DEVICE_ID] [--ip IP]\n"
    "              [--local_code LOCAL_CODE] [--time TIME] [--pause] [--home]\n"
    "              [--debug] [--verbose] [--quiet]\n";

// The first pass is set up without -h and knows four options, so its errors carry this shorter
// usage. A test that expects the wrong one of the two usages fails even when the message is right.
const std::string DUSTEL_FIRST_USAGE =
    "usage: dustel [-c CONFIG] [--device_id DEVICE_ID] [--ip IP]\n"
    "              [--local_code LOCAL_CODE]\n";

// The raw string begins with the newline straight after its opening parenthesis, which makes the
// blank line between usage and description. The Layout test cuts this text at the length of
// DUSTEL_USAGE, so the usage must remain its exact beginning.
const std::string DUSTEL_HELP = DUSTEL_USAGE + R"txt(
Control a Dustel device.

options:
  -h, --help            show this help message and exit
  -c CONFIG, --config CONFIG
                        Path to config file
  --device_id DEVICE_ID
                        Device ID
  --ip IP               Device IP address
  --local_code LOCAL_CODE
                        Secret key obtained from orvix
  --time TIME, -t TIME  Cleaning time in minutes
  --pause, -p           Pause vacuum
  --home, -b            Go home
  --debug, -d           Enter debugging mode (won't send commands to vacuum)
  --verbose, -v         Enable verbose logs
  --quiet, -q           Quiet logs
)txt";

// Parses with the second pass and expects success. An unexpected exit is recorded with its status
// and error text, and default settings are returned so that the caller's loop goes on to its next
// row.
Settings parsed(const Args& args, const SecondPassDefaults& defaults = {}) {
    auto result = parse_second_pass(args, "dustel", defaults);
    if (const auto* exit = std::get_if<Exit>(&result)) {
        ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
        return {};
    }
    return std::get<Settings>(result);
}

// The exit a pass ends in; a failure of the test when it parsed instead.
template <typename Parsed>
Exit exit_of(const std::variant<Parsed, Exit>& result) {
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
    // empty Exit returned lets the caller continue, and its later checks may then fail as well, so
    // the first message is the one to read.
    if (!std::holds_alternative<Exit>(result)) {
        ADD_FAILURE() << "parsed without exit";
        return {};
    }
    return std::get<Exit>(result);
}

// Has the same parameters as first_exit() so that expect_usage_errors() can take either as a
// function pointer. Default arguments are lost through such a pointer, which is why that function
// passes the program name itself.
Exit second_exit(const Args& args, std::string_view prog = "dustel") {
    return exit_of(parse_second_pass(args, prog, {}));
}

Exit first_exit(const Args& args, std::string_view prog = "dustel") {
    return exit_of(parse_first_pass(args, prog));
}

// A usage error as argparse ends in it: status 2, nothing on standard output, and on standard
// error the pass's usage, then the message.
void expect_usage_error(const Exit& exit, const std::string& usage, const std::string& message) {
    // The name "dustel" is fixed in the expected text, so tests that run under another program
    // name put the error line together themselves.
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, usage + "dustel: error: " + message + "\n");
}

struct UsageErrorCase {
    std::string name;
    Args args;
    std::string message;
};

// Both passes read these options, and fail alike when one of them has no value.
const std::vector<UsageErrorCase> MISSING_VALUES = {
    {"config without value", {"-c"}, "argument -c/--config: expected one argument"},
    {"config long without value", {"--config"}, "argument -c/--config: expected one argument"},
    {"device_id without value", {"--device_id"}, "argument --device_id: expected one argument"},
    {"ip without value", {"--ip"}, "argument --ip: expected one argument"},
    {"local_code without value", {"--local_code"}, "argument --local_code: expected one argument"},
};

// Runs each case through `pass` and expects its usage error, headed by `usage`.
void expect_usage_errors(Exit (*pass)(const Args&, std::string_view), const std::string& usage,
                         const std::vector<UsageErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_usage_error(pass(c.args, "dustel"), usage, c.message);
    }
}

// The settings a row of the second pass expects: what the row leaves out is argparse's default.
struct ExpectedSettings {
    // The order of these members matters twice: positional rows fill them from the top, and
    // designated initialisers must follow the declaration. The row for "-dt5" therefore names
    // .time before .debug although the flag comes first on the command line. It must also match
    // the order in fields().
    std::string config = "/etc/dustel.conf";
    std::optional<std::string> device_id{};
    std::optional<std::string> ip{};
    std::optional<std::string> local_code{};
    std::int64_t time = 20;
    bool pause = false;
    bool go_home = false;
    bool debug = false;
    bool verbose = false;
    bool quiet = false;
};

// Each row is one complete command line, parsed afresh with the built-in defaults. Long options
// may be shortened as long as one option alone matches: "--c", "--p" and "--v" are enough here,
// while "--d" and "--h" are errors in the table of UsageErrors. A repeated option keeps its last
// value, whichever of its spellings was used.
TEST(SecondPass, AcceptsArguments) {
    struct Case {
        std::string name;
        Args args;
        ExpectedSettings expected;
    };
    // In a cluster each flag takes one letter, and the first option that needs a value takes the
    // rest: "-dt5" is debug and time 5, whereas "-cpb" sets the config to "pb" and no flag. A
    // separate value may begin with a dash when it reads as a negative number ("-5", "-.5"), holds
    // a space ("-x y") or is a lone dash. With "=" or attached to its letter, a value such as "-h"
    // is taken as it stands.
    const std::vector<Case> cases = {
        {"no arguments", {}, {}},
        {"all long forms",
         {"--config", "c.conf", "--device_id", "D", "--ip", "10.0.0.2", "--local_code", "K",
          "--time", "5", "--pause", "--home", "--debug", "--verbose", "--quiet"},
         {"c.conf", "D", "10.0.0.2", "K", 5, true, true, true, true, true}},
        {"all short forms",
         {"-c", "c.conf", "-t", "7", "-p", "-b", "-d", "-v", "-q"},
         {.config = "c.conf",
          .time = 7,
          .pause = true,
          .go_home = true,
          .debug = true,
          .verbose = true,
          .quiet = true}},
        {"prefixes",
         {"--con", "c", "--dev", "D", "--i", "I", "--l", "K", "--ti", "3", "--pa", "--ho", "--deb",
          "--verb", "--q"},
         {"c", "D", "I", "K", 3, true, true, true, true, true}},
        {"shortest prefixes",
         {"--c", "c", "--p", "--v"},
         {.config = "c", .pause = true, .verbose = true}},
        {"equals forms",
         {"--config=c", "--device_id=D", "--ip=I", "--local_code=K", "--time=9"},
         {.config = "c", .device_id = "D", .ip = "I", .local_code = "K", .time = 9}},
        {"abbreviation with equals",
         {"--tim=5", "--dev=a=b", "--loc="},
         {.device_id = "a=b", .local_code = "", .time = 5}},
        {"equals inside value", {"--ip=a=b"}, {.ip = "a=b"}},
        {"short equals", {"-c=x", "-t=5"}, {.config = "x", .time = 5}},
        {"short attached", {"-cfile", "-t5"}, {.config = "file", .time = 5}},
        {"flag cluster", {"-pb"}, {.pause = true, .go_home = true}},
        {"cluster ending in value", {"-dt5"}, {.time = 5, .debug = true}},
        {"cluster then separate value", {"-pc", "CONF"}, {.config = "CONF", .pause = true}},
        {"cluster of all flags",
         {"-pbdvq"},
         {.pause = true, .go_home = true, .debug = true, .verbose = true, .quiet = true}},
        {"cluster with attached value taking the rest", {"-cpb"}, {.config = "pb"}},
        {"negative time alone", {"--time", "-5"}, {.time = -5}},
        {"negative time short", {"-t", "-12"}, {.time = -12}},
        {"negative time attached", {"-t-3"}, {.time = -3}},
        {"negative time equals", {"--time=-3"}, {.time = -3}},
        {"zero time", {"-t", "0"}, {.time = 0}},
        {"negative zero", {"-t", "-0"}, {.time = 0}},
        {"value starting with dash attached", {"--ip=-x", "-c-y"}, {.config = "-y", .ip = "-x"}},
        {"negative-number-like text value",
         {"--ip", "-5", "--device_id", "-.5"},
         {.device_id = "-.5", .ip = "-5"}},
        {"value with space and dash", {"--ip", "-x y"}, {.ip = "-x y"}},
        {"dash as value", {"--ip", "-"}, {.ip = "-"}},
        {"empty values",
         {"--ip", "", "--device_id=", "-c", ""},
         {.config = "", .device_id = "", .ip = ""}},
        {"last value wins",
         {"-t", "1", "--time", "2", "--ip", "a", "--ip=b", "-c", "x", "-cy"},
         {.config = "y", .ip = "b", .time = 2}},
        {"repeated flags", {"-p", "-p", "--pause"}, {.pause = true}},
        {"time with whitespace and underscores", {"-t", " 1_000 "}, {.time = 1000}},
        {"time with plus", {"-t", "+5"}, {.time = 5}},
        {"time with leading zeros", {"-t", "007"}, {.time = 7}},
        {"time with unicode digits", {"-t", "\xd9\xa1\xd9\xa2"}, {.time = 12}},
        {"time with fullwidth digits", {"-t", "\xef\xbc\x95"}, {.time = 5}},
        {"time with unicode whitespace",
         {"-t",
          "\xc2\xa0"
          "5\xe3\x80\x80"},
         {.time = 5}},
        {"time with ascii whitespace", {"-t", " \t5\r\n\x0b\x0c"}, {.time = 5}},
        {"time with trailing newline", {"-t", "-5\n"}, {.time = -5}},
        {"time largest", {"-t", "153722867280912930"}, {.time = 153722867280912930}},
        {"time smallest", {"-t", "-153722867280912930"}, {.time = -153722867280912930}},
        {"help-like value attached", {"--ip=-h"}, {.ip = "-h"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both temporaries behind the two tuples of references last until this comparison is done.
        EXPECT_EQ(fields(parsed(c.args)), fields(c.expected));
    }
}

// The order of checks decides which error wins. Arguments are first sorted into options and
// values, so an ambiguous "--de" at the end beats a bad time before it. Options are then handled
// from left to right, so "--time abc -h" fails before help is reached. Unrecognised arguments are
// collected and reported last, so in "--bogus -t x" the bad time is the error shown.
TEST(SecondPass, UsageErrors) {
    // An equals sign is dropped only straight after a long option or the first letter of a short
    // one. "-t=5" gives 5, but in "-dt=5" the time is left with "=5", and in "-pb=1" the home flag
    // is left with "=1". "-5.5" reads as a negative number and so reaches the integer check, while
    // "-1e5" does not, counts as an option and leaves -t without a value. Quoting follows Python's
    // repr: double quotes around a text with an apostrophe, and a backslash once it holds both
    // kinds.
    const std::vector<UsageErrorCase> cases = {
        {"unknown long option", {"--bogus"}, "unrecognized arguments: --bogus"},
        {"unknown short option", {"-x"}, "unrecognized arguments: -x"},
        {"positional", {"pos"}, "unrecognized arguments: pos"},
        {"several unrecognised in order",
         {"-x", "a b", "-", "-5", "pos", "--foo=bar"},
         "unrecognized arguments: -x a b - -5 pos --foo=bar"},
        {"unknown with space is positional", {"--d x"}, "unrecognized arguments: --d x"},
        // A local key is never shown: not where it was read and stands again, not after an
        // option spelt like its own that is none, which the person meant as the key's.
        {"key given again", {"--loc", "k3y", "k3y"}, "unrecognized arguments: (the local key)"},
        {"key after hyphens",
         {"--local-code", "k3y"},
         "unrecognized arguments: --local-code (the local key)"},
        {"key after hyphens and equals",
         {"-p", "--local-c=k3y", "pos"},
         "unrecognized arguments: --local-c=(the local key) pos"},
        {"key after hyphens given again",
         {"--local-", "k3y", "-b", "k3y"},
         "unrecognized arguments: --local- (the local key) (the local key)"},
        {"no key after another unknown option",
         {"--loc-code", "word"},
         "unrecognized arguments: --loc-code word"},
        {"separator alone", {"--"}, "unrecognized arguments: --"},
        {"separator makes options positional",
         {"-p", "--", "-b", "--", "x"},
         "unrecognized arguments: -- -b -- x"},
        {"time without value", {"-t"}, "argument --time/-t: expected one argument"},
        {"value cannot be an option", {"--ip", "-p"}, "argument --ip: expected one argument"},
        {"value cannot be unknown option",
         {"-c", "-x"},
         "argument -c/--config: expected one argument"},
        {"value cannot be the separator",
         {"--ip", "--", "x"},
         "argument --ip: expected one argument"},
        {"cluster ending in option without value",
         {"-pc"},
         "argument -c/--config: expected one argument"},
        {"cluster ending in time without value",
         {"-dt"},
         "argument --time/-t: expected one argument"},
        {"time not a number", {"--time", "abc"}, "argument --time/-t: invalid int value: 'abc'"},
        {"time float", {"-t", "5.5"}, "argument --time/-t: invalid int value: '5.5'"},
        {"time negative float", {"-t", "-5.5"}, "argument --time/-t: invalid int value: '-5.5'"},
        {"time exponent", {"-t", "1e3"}, "argument --time/-t: invalid int value: '1e3'"},
        {"time empty", {"-t", ""}, "argument --time/-t: invalid int value: ''"},
        {"time double underscore", {"-t", "1__0"}, "argument --time/-t: invalid int value: '1__0'"},
        {"time leading underscore", {"-t", "_1"}, "argument --time/-t: invalid int value: '_1'"},
        {"time trailing underscore", {"-t", "1_"}, "argument --time/-t: invalid int value: '1_'"},
        {"time inner space", {"-t", "1 0"}, "argument --time/-t: invalid int value: '1 0'"},
        {"time sign only", {"-t", "-"}, "argument --time/-t: invalid int value: '-'"},
        {"time text with quote", {"-t", "it's"}, "argument --time/-t: invalid int value: \"it's\""},
        {"time text with both quotes",
         {"-t", "a'\"b"},
         "argument --time/-t: invalid int value: 'a\\'\"b'"},
        {"time non-ascii", {"-t", "\xc3\xa9"}, "argument --time/-t: invalid int value: '\xc3\xa9'"},
        {"time attached bad", {"-tx"}, "argument --time/-t: invalid int value: 'x'"},
        {"time cluster with equals", {"-dt=5"}, "argument --time/-t: invalid int value: '=5'"},
        {"negative looking exponent is an option",
         {"-t", "-1e5"},
         "argument --time/-t: expected one argument"},
        {"ambiguous d", {"--d"}, "ambiguous option: --d could match --device_id, --debug"},
        {"ambiguous de", {"--de", "x"}, "ambiguous option: --de could match --device_id, --debug"},
        {"ambiguous with equals",
         {"--de=x y"},
         "ambiguous option: --de=x y could match --device_id, --debug"},
        {"ambiguous h", {"--h"}, "ambiguous option: --h could match --help, --home"},
        {"ambiguous empty prefix",
         {"--=x"},
         "ambiguous option: --=x could match --help, --config, --device_id, --ip, "
         "--local_code, "
         "--time, --pause, --home, --debug, --verbose, --quiet"},
        {"ambiguity found before earlier errors",
         {"-t", "abc", "--bogus", "--de"},
         "ambiguous option: --de could match --device_id, --debug"},
        {"flag with equals", {"--pause=1"}, "argument --pause/-p: ignored explicit argument '1'"},
        {"flag with empty equals",
         {"--pause="},
         "argument --pause/-p: ignored explicit argument ''"},
        {"short flag with equals", {"-p=1"}, "argument --pause/-p: ignored explicit argument '1'"},
        {"cluster with unknown letter",
         {"-px"},
         "argument --pause/-p: ignored explicit argument 'x'"},
        {"cluster unknown after two flags",
         {"-pbx"},
         "argument --home/-b: ignored explicit argument 'x'"},
        {"cluster with equals after flags",
         {"-pb=1"},
         "argument --home/-b: ignored explicit argument '=1'"},
        {"cluster with dash", {"-p-b"}, "argument --pause/-p: ignored explicit argument '-b'"},
        {"help with attached text", {"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
        {"help long with value",
         {"--help=foo"},
         "argument -h/--help: ignored explicit argument 'foo'"},
        {"time error before help",
         {"--time", "abc", "-h"},
         "argument --time/-t: invalid int value: 'abc'"},
        {"value error before unrecognised",
         {"--bogus", "-t", "x"},
         "argument --time/-t: invalid int value: 'x'"},
    };
    // The shared rows run here under the second pass's usage and again in the FirstPass test under
    // the shorter one, so a change to their wording has to hold for both passes.
    expect_usage_errors(second_exit, DUSTEL_USAGE, MISSING_VALUES);
    expect_usage_errors(second_exit, DUSTEL_USAGE, cases);
}

// The limit comes from multiplying by 60 in a signed 64-bit integer, whose largest value is
// 9223372036854775807. 153722867280912930 minutes make 9223372036854775800 seconds and fit; one
// minute more makes 9223372036854775860 and does not. The negative limit mirrors it. The accepted
// values on either side stand in AcceptsArguments as "time largest" and "time smallest".
TEST(SecondPass, TimeOutsideTheRangeIsAnInvalidIntValue) {
    // Python's int() has no upper bound; minutes whose seconds overflow 64 bits are refused here.
    struct Case {
        std::string name;
        std::string value;
    };
    // The first two rows fit into 64 bits and fail only by the range of minutes. The others do not
    // fit at all, so the digits themselves overflow, and the error must still quote the whole
    // text, however long.
    const std::vector<Case> cases = {
        {"one above the largest", "153722867280912931"},
        {"one below the smallest", "-153722867280912931"},
        {"beyond 64 bits", "9223372036854775808"},
        {"thirty digits", std::string(30, '9')},
        {"five thousand digits", std::string(5000, '1')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_usage_error(second_exit({"--time", c.value}), DUSTEL_USAGE,
                           "argument --time/-t: invalid int value: '" + c.value + "'");
    }
}

// The first literal is split in two because a hex escape takes every hex digit that follows:
// written together, the 5 would become part of the escape. "5\x1f" needs no split, as its escape
// comes last.
TEST(SecondPass, TimeSeparatorControlsAreNoWhitespace) {
    // int() strips only C whitespace from ASCII text, unlike str.strip(): \x1c-\x1f fail, as does
    // DEL. The quoted text itself is the literal form's concern, so only the start is checked here.
    for (const std::string value : {"\x1c"
                                    "5",
                                    "5\x1f", "5\x7f"}) {
        SCOPED_TRACE(value);
        const Exit exit = second_exit({"-t", value});
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.err.starts_with(DUSTEL_USAGE +
                                         "dustel: error: argument --time/-t: invalid int value: '"))
            << exit.err;
    }
}

// Attached to its option, "--" is an ordinary value and not the separator, whereas the separate
// form "--ip --" is a missing value in UsageErrors. For --time the same text gets as far as the
// integer check, and the error quotes it.
TEST(SecondPass, AttachedDoubleDashIsKeptAsTheValue) {
    // argparse 3.11 drops an attached "--" and stores an empty list; the value is kept as typed.
    const Settings settings = parsed({"--ip=--", "-c--", "--local_code=--"});
    EXPECT_EQ(settings.ip, "--");
    EXPECT_EQ(settings.config, "--");
    EXPECT_EQ(settings.local_code, "--");
    expect_usage_error(second_exit({"--time=--"}), DUSTEL_USAGE,
                       "argument --time/-t: invalid int value: '--'");
}

// Help ends the pass as soon as it is reached, with status 0 and its text on standard output, so
// what follows it is never judged: neither "--bogus" nor the bad time is reported. "-ph" gets
// there through the flag before it. "--he" is the shortest usable prefix, since "--h" also matches
// --home.
TEST(SecondPass, HelpWhenReached) {
    struct Case {
        std::string name;
        Args args;
    };
    const std::vector<Case> cases = {
        {"short", {"-h"}},
        {"long", {"--help"}},
        {"prefix", {"--he"}},
        {"in cluster", {"-ph"}},
        {"before unrecognised", {"-h", "--bogus"}},
        {"before bad time", {"-h", "-t", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exit exit = second_exit(c.args);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.out, DUSTEL_HELP);
        EXPECT_EQ(exit.err, "");
    }
}

TEST(SecondPass, DefaultsComeFromTheCaller) {
    // The members are config, device_id, ip and local_code, in that order. The ip is left without
    // a value to show that an option neither given nor defaulted stays empty rather than becoming
    // an empty string.
    const SecondPassDefaults defaults{"from-first-pass.conf", "file-id", std::nullopt, "file-key"};
    const Settings plain = parsed({}, defaults);
    EXPECT_EQ(fields(plain), fields(Settings{"from-first-pass.conf", "file-id", std::nullopt,
                                             "file-key", 20, false, false, false, false, false}));
    // An empty value counts as given: "--device_id=" replaces "file-id" with an empty string
    // instead of falling back to it. The key is not on this command line and so keeps the caller's
    // default.
    const Settings overridden =
        parsed({"--device_id=", "--ip", "10.0.0.9", "-c", "other"}, defaults);
    EXPECT_EQ(overridden.device_id, "");
    EXPECT_EQ(overridden.ip, "10.0.0.9");
    EXPECT_EQ(overridden.local_code, "file-key");
    EXPECT_EQ(overridden.config, "other");
}

// The bound of 51 comes from argparse, which sets options beside the name while "usage: " and the
// name take at most three quarters of the 78 columns, or 58.5. With 51 characters that is 7 + 51 =
// 58, with 52 it would be 59. Beside the name, the options are indented by the name's length plus
// 8, so by 59 columns for 51 characters; below a longer name they are indented by 7.
TEST(Layout, UsageAndHelpFollowTheProgramName) {
    // A name up to 51 columns keeps the options beside it; a longer one stands alone.
    struct Case {
        std::string name;
        std::string prog;
        std::string usage;
        std::string first_usage;
    };
    // An option wider than the space left still gets a line to itself, as --local_code does beside
    // the 51-character name. With an empty name a wrapped usage has two spaces after "usage:",
    // because the empty name is still joined to the options by a space. The first pass's usage is
    // then exactly 78 columns wide, so it stays on one line and has a single space.
    const std::vector<Case> cases = {
        {"short name", "dustel", DUSTEL_USAGE, DUSTEL_FIRST_USAGE},
        {"medium name", "dustel-installed-under-a-rather-long-name",
         "usage: dustel-installed-under-a-rather-long-name [-h] [-c CONFIG]\n"
         "                                                 [--device_id DEVICE_ID]\n"
         "                                                 [--ip IP]\n"
         "                                                 [--local_code LOCAL_CODE]\n"
         "                                                 [--time TIME] [--pause]\n"
         "                                                 [--home] [--debug]\n"
         "                                                 [--verbose] [--quiet]\n",
         "usage: dustel-installed-under-a-rather-long-name [-c CONFIG]\n"
         "                                                 [--device_id DEVICE_ID]\n"
         "                                                 [--ip IP]\n"
         "                                                 [--local_code LOCAL_CODE]\n"},
        {"51 columns", std::string(51, 'p'),
         "usage: " + std::string(51, 'p') + " [-h] [-c CONFIG]\n" + std::string(59, ' ') +
             "[--device_id DEVICE_ID]\n" + std::string(59, ' ') + "[--ip IP]\n" +
             std::string(59, ' ') + "[--local_code LOCAL_CODE]\n" + std::string(59, ' ') +
             "[--time TIME]\n" + std::string(59, ' ') + "[--pause] [--home]\n" +
             std::string(59, ' ') + "[--debug]\n" + std::string(59, ' ') + "[--verbose]\n" +
             std::string(59, ' ') + "[--quiet]\n",
         "usage: " + std::string(51, 'p') + " [-c CONFIG]\n" + std::string(59, ' ') +
             "[--device_id DEVICE_ID]\n" + std::string(59, ' ') + "[--ip IP]\n" +
             std::string(59, ' ') + "[--local_code LOCAL_CODE]\n"},
        {"long name", "a-program-name-so-long-that-it-stands-on-a-line-of-its-own",
         "usage: a-program-name-so-long-that-it-stands-on-a-line-of-its-own\n"
         "       [-h] [-c CONFIG] [--device_id DEVICE_ID] [--ip IP]\n"
         "       [--local_code LOCAL_CODE] [--time TIME] [--pause] [--home] [--debug]\n"
         "       [--verbose] [--quiet]\n",
         "usage: a-program-name-so-long-that-it-stands-on-a-line-of-its-own\n"
         "       [-c CONFIG] [--device_id DEVICE_ID] [--ip IP] [--local_code LOCAL_CODE]\n"},
        {"name counted in characters, not bytes",
         "d\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9",
         "usage: d\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 [-h] [-c CONFIG] [--device_id DEVICE_ID] [--ip IP]\n"
         "                       [--local_code LOCAL_CODE] [--time TIME] [--pause]\n"
         "                       [--home] [--debug] [--verbose] [--quiet]\n",
         "usage: d\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 [-c CONFIG] [--device_id DEVICE_ID] [--ip IP]\n"
         "                       [--local_code LOCAL_CODE]\n"},
        {"empty name", "",
         "usage:  [-h] [-c CONFIG] [--device_id DEVICE_ID] [--ip IP]\n"
         "        [--local_code LOCAL_CODE] [--time TIME] [--pause] [--home] [--debug]\n"
         "        [--verbose] [--quiet]\n",
         "usage: [-c CONFIG] [--device_id DEVICE_ID] [--ip IP] [--local_code LOCAL_CODE]\n"},
    };
    // Everything after the usage is the same for any program name, so it is cut from the full help
    // once. It begins with the blank line before the description.
    const std::string options = DUSTEL_HELP.substr(DUSTEL_USAGE.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each name goes through four outputs: the help, an error of either pass and an error
        // raised by the caller. The last one carries the second pass's usage, even though no
        // parsing took place.
        const Exit help = second_exit({"-h"}, c.prog);
        EXPECT_EQ(help.out, c.usage + options);
        EXPECT_EQ(second_exit({"-x"}, c.prog).err,
                  c.usage + c.prog + ": error: unrecognized arguments: -x\n");
        EXPECT_EQ(first_exit({"--ip"}, c.prog).err,
                  c.first_usage + c.prog + ": error: argument --ip: expected one argument\n");
        EXPECT_EQ(
            usage_error(c.prog, "Cannot set quiet and verbose mode simultaneously.").err,
            c.usage + c.prog + ": error: Cannot set quiet and verbose mode simultaneously.\n");
    }
}

// usage_error() lets the caller report a problem found after parsing in the same form as the
// parser's own errors, with status 2 and the full usage on standard error.
TEST(Layout, UsageErrorOfTheCaller) {
    const std::string message = "Missing required argument(s): device_id, ip, local_code";
    expect_usage_error(usage_error("dustel", message), DUSTEL_USAGE, message);
}

// This pass skips what it does not know instead of failing, and even "-h" does not end it. Because
// it has no --debug, "--d" and "--de" mean --device_id here although the second pass calls them
// ambiguous. In "-pc CONF" the unknown -p makes it skip the whole cluster, so the config keeps its
// default, while the second pass reads CONF from the same arguments.
TEST(FirstPass, ReadsOnlyItsOwnOptions) {
    struct Case {
        std::string name;
        Args args;
        std::string config;
        std::optional<std::string> device_id, ip, local_code;
    };
    // In the row that ignores the rest, "--ip I" is read among unknown arguments, but "--ip J" is
    // not, since it stands after the separator.
    const std::vector<Case> cases = {
        {"no arguments", {}, "/etc/dustel.conf", std::nullopt, std::nullopt, std::nullopt},
        {"all four",
         {"-c", "c", "--device_id", "D", "--ip", "I", "--local_code", "K"},
         "c",
         "D",
         "I",
         "K"},
        {"ignores the rest",
         {"-p", "--time", "5", "-x", "pos", "--ip", "I", "-h", "--bogus=1", "--", "--ip", "J"},
         "/etc/dustel.conf",
         std::nullopt,
         "I",
         std::nullopt},
        {"d is device_id", {"--d", "D"}, "/etc/dustel.conf", "D", std::nullopt, std::nullopt},
        {"de is device_id", {"--de", "D"}, "/etc/dustel.conf", "D", std::nullopt, std::nullopt},
        {"dev is device_id", {"--dev", "D"}, "/etc/dustel.conf", "D", std::nullopt, std::nullopt},
        {"d with equals", {"--d=1"}, "/etc/dustel.conf", "1", std::nullopt, std::nullopt},
        {"deb is unknown",
         {"--deb", "x"},
         "/etc/dustel.conf",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"cluster with c is not read",
         {"-pc", "CONF"},
         "/etc/dustel.conf",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"short attached config", {"-cfoo"}, "foo", std::nullopt, std::nullopt, std::nullopt},
        {"short equals config", {"-c=foo"}, "foo", std::nullopt, std::nullopt, std::nullopt},
        {"prefixes", {"--c", "x", "--i", "I", "--l", "K"}, "x", std::nullopt, "I", "K"},
        {"empty values", {"--ip", "", "--device_id="}, "/etc/dustel.conf", "", "", std::nullopt},
        {"negative number value",
         {"-x", "--ip", "-5"},
         "/etc/dustel.conf",
         std::nullopt,
         "-5",
         std::nullopt},
        {"last wins",
         {"--local_code=K", "--loc=K2", "--l", "K3"},
         "/etc/dustel.conf",
         std::nullopt,
         std::nullopt,
         "K3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_first_pass(c.args, "dustel");
        // A fatal check, because std::get<FirstPass> below would throw on an Exit. The error text
        // is fetched only when the check fails, so std::get<Exit> is not reached after a
        // successful parse.
        ASSERT_TRUE(std::holds_alternative<FirstPass>(result)) << std::get<Exit>(result).err;
        // The spans are left empty as this fields() overload does not compare them.
        const FirstPass expected{c.config, c.device_id, c.ip, c.local_code, {}};
        EXPECT_EQ(fields(std::get<FirstPass>(result)), fields(expected));
    }
}

// "--verbose" is unknown to this pass, yet it still looks like an option and so cannot serve as
// the value of --ip. The empty prefix in "--=x" matches every long option, which here are just the
// four of this pass, listed in the order they were added.
TEST(FirstPass, UsageErrorsWithItsOwnUsage) {
    const std::vector<UsageErrorCase> cases = {
        {"d without value", {"--d"}, "argument --device_id: expected one argument"},
        {"de without value", {"--de"}, "argument --device_id: expected one argument"},
        {"abbreviation without value", {"--lo"}, "argument --local_code: expected one argument"},
        {"value cannot be an option",
         {"--ip", "--verbose"},
         "argument --ip: expected one argument"},
        {"value cannot be the separator", {"--ip", "--"}, "argument --ip: expected one argument"},
        {"ambiguous empty prefix",
         {"--=x"},
         "ambiguous option: --=x could match --config, --device_id, --ip, --local_code"},
    };
    expect_usage_errors(first_exit, DUSTEL_FIRST_USAGE, MISSING_VALUES);
    expect_usage_errors(first_exit, DUSTEL_FIRST_USAGE, cases);
}

// A span names the argument's index, the offset of the value within it and its length, in bytes. A
// separate value starts at 0 of the next argument. After an equals sign the offset is the length
// of what was typed before it: 13 for "--local_code=", 6 for "--loc=" and 8 for "--local=".
// Overridden values are reported too, so all three keys of the longer row have a span, and an
// empty value has one of length 0.
TEST(FirstPass, ReportsWhereEachLocalCodeLies) {
    struct Case {
        std::string name;
        Args args;
        std::vector<SecretSpan> spans;
    };
    const std::vector<Case> cases = {
        {"separate value", {"--local_code", "KEY"}, {{1, 0, 3}}},
        {"equals form", {"--local_code=KEY"}, {{0, 13, 3}}},
        {"abbreviation with equals", {"--loc=KEY"}, {{0, 6, 3}}},
        {"abbreviation with separate value", {"--l", "KEY"}, {{1, 0, 3}}},
        {"value holding an equals sign", {"--local_code=a=b"}, {{0, 13, 3}}},
        {"negative-number-like value", {"--local_code", "-123"}, {{1, 0, 4}}},
        {"empty value", {"--local_code="}, {{0, 13, 0}}},
        {"every occurrence among others",
         {"-p", "--ip", "I", "--loc", "K1", "-t5", "--local_code=K2", "--local=K3"},
         {{4, 0, 2}, {6, 13, 2}, {7, 8, 2}}},
        {"after the separator it is no option", {"--", "--local_code", "KEY"}, {}},
        {"none", {"--ip", "I"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_first_pass(c.args, "dustel");
        // Must be fatal, as the next line takes a reference into the result and would throw if the
        // pass had ended in an exit.
        ASSERT_TRUE(std::holds_alternative<FirstPass>(result));
        const auto& spans = std::get<FirstPass>(result).local_code_spans;
        EXPECT_EQ(spans, c.spans);
        for (const auto& span : spans) {
            // The value runs to the end of its argument, so blanking it leaves the rest intact.
            EXPECT_EQ(span.offset + span.length, c.args.at(span.argument).size());
        }
    }
}

// The name is what follows the last slash, so "/usr/bin/" gives an empty name, a case for which
// the Layout table has its own row. Spaces do not end it: "a b/c d" gives "c d".
TEST(ProgramName, IsTheBaseName) {
    struct Case {
        std::string argv0;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"dustel", "dustel"},
        {"/usr/local/bin/dustel", "dustel"},
        {"./build/bin/dustel", "dustel"},
        {"/usr/bin/", ""},
        {"", ""},
        {"a b/c d", "c d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        EXPECT_EQ(program_name(c.argv0), c.expected);
    }
}

}  // namespace
}  // namespace dustel::cli
