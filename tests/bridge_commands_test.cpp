// What Home Assistant publishes on the bridge's three command topics, read into the vacuum's
// commands by the bridge's parser alone: every payload of the table, each either the command it
// names or refused with a reason. The bridge itself, a few rows of each topic through a real
// broker, is in mqtt_bridge_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon/bridge/commands.hpp"

namespace dustel::mqtt {
namespace {

// The expected result as plain strings; `argument` is empty for commands that take none.
struct Command {
    std::string name;
    std::string argument;
};

TEST(BridgeCommands, EveryTopicAndPayloadIsReadAsItsCommandOrRefusedWithAReason) {
    using enum CommandTopic;
    // Matching is exact: a capital in "Start", a trailing newline or a lower-case "max" is enough
    // for a refusal. Names need not map one to one, as both "pause" and "stop" give `pause`. On
    // `send_command` a payload may be a bare word or a JSON object, but a bare "mode" is refused
    // because it carries no argument. An object must hold the key that fits its command and
    // nothing extra, so `move` with a "mode" key fails, as does `find` with "loud". The last rows
    // are JSON without its closing brace, 300 characters of no known command, and bytes that are
    // not valid UTF-8.
    const struct {
        CommandTopic topic;
        std::string payload;
        std::optional<Command> command;  // nothing: refused, never sent
    } cases[] = {
        {command, "start", Command{"play", ""}},
        {command, "pause", Command{"pause", ""}},
        {command, "stop", Command{"pause", ""}},
        {command, "return_to_base", Command{"home", ""}},
        {command, "clean_spot", Command{"mode", "Spot"}},
        {command, "locate", Command{"find", ""}},
        {command, "Start", std::nullopt},
        {command, "", std::nullopt},
        {command, "start\n", std::nullopt},
        {fan_speed, "No_suction", Command{"speed", "No_suction"}},
        {fan_speed, "Standard", Command{"speed", "Standard"}},
        {fan_speed, "Boost_IQ", Command{"speed", "Boost_IQ"}},
        {fan_speed, "Max", Command{"speed", "Max"}},
        {fan_speed, "Turbo", std::nullopt},
        {fan_speed, "max", std::nullopt},
        {send_command, R"({"command":"mode","mode":"Edge"})", Command{"mode", "Edge"}},
        {send_command, R"({"command":"mode","mode":"SmallRoom"})", Command{"mode", "SmallRoom"}},
        {send_command, R"({"command":"move","direction":"left"})", Command{"move", "left"}},
        {send_command, R"({"command":"move","direction":"backward"})", Command{"move", "backward"}},
        {send_command, R"({"command":"speed","speed":"Max"})", Command{"speed", "Max"}},
        {send_command, R"({"command":"find"})", Command{"find", ""}},
        {send_command, "find", Command{"find", ""}},
        {send_command, "home", Command{"home", ""}},
        {send_command, "clean", Command{"clean", ""}},
        {send_command, "play", Command{"play", ""}},
        {send_command, "pause", Command{"pause", ""}},
        {send_command, R"({"command":"mode","mode":"Kitchen"})", std::nullopt},
        {send_command, R"({"command":"move","direction":"up"})", std::nullopt},
        {send_command, R"({"command":"move","mode":"left"})", std::nullopt},
        {send_command, R"({"command":"move"})", std::nullopt},
        {send_command, "mode", std::nullopt},
        {send_command, R"({"command":"find","loud":true})", std::nullopt},
        {send_command, R"({"command":"self_destruct"})", std::nullopt},
        {send_command, R"({"command":1})", std::nullopt},
        {send_command, R"({"command":"mode","mode":"Edge")", std::nullopt},
        {send_command, std::string(300, 'x'), std::nullopt},
        {send_command, "\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        // Payloads repeat across topics, "pause" for one, so the trace needs both to identify a
        // row.
        SCOPED_TRACE(std::string(topic_suffix(c.topic)) + " " + c.payload);
        const daemon::ParsedCommand parsed = parse_command(c.topic, c.payload);
        if (c.command) {
            // ASSERT rather than EXPECT, since the next lines dereference the command; on failure
            // the parser's own reason is printed.
            ASSERT_TRUE(parsed.command) << parsed.problem;
            EXPECT_EQ(parsed.command->name(), c.command->name);
            EXPECT_EQ(parsed.command->argument(), c.command->argument);
            // A result holds either a command or a reason, not both; the other branch checks the
            // reverse.
            EXPECT_EQ(parsed.problem, "");
        } else {
            // The streamed name is evaluated only when the expectation fails, which is when a
            // command is present, so an empty optional is not dereferenced here.
            EXPECT_FALSE(parsed.command) << parsed.command->name();
            EXPECT_NE(parsed.problem, "");
        }
    }
}

}  // namespace
}  // namespace dustel::mqtt
