/*
 * Checks that pretty_state prints a JSON state as Python's pprint would: a dict literal with
 * quoted keys in string order, on one line up to 80 columns and otherwise with one entry per line.
 */
#include "cli/pretty_state.hpp"

#include <gtest/gtest.h>

#include "support/sim_start_state.hpp"

namespace dustel::cli {
namespace {

using tuya::Json;

TEST(PrettyState, SortsByCharacterCodeAndWrapsPast80Columns) {
    struct Case {
        const char* name;
        Json state;
        std::string printed;
    };
    // Keys compare as strings, not numbers, so "101" and "15" come before "2". In the 80-column
    // case, 7 characters before the x's, 63 x's and 10 after make exactly 80.
    const Case cases[] = {
        {"empty", Json::object(), "{}"},
        {"sorted by character code",
         Json{{"5", "auto"}, {"2", false}, {"15", "Running"}, {"101", true}, {"1", true}},
         "{'1': True, '101': True, '15': 'Running', '2': False, '5': 'auto'}"},
        // python3: pprint.pformat({'1': 'x' * 63, '2': 1}) is one line of 80 characters,
        // with 'x' * 64 it wraps.
        {"80 columns", Json{{"1", std::string(63, 'x')}, {"2", 1}},
         "{'1': '" + std::string(63, 'x') + "', '2': 1}"},
        {"81 columns", Json{{"1", std::string(64, 'x')}, {"2", 1}},
         "{'1': '" + std::string(64, 'x') + "',\n '2': 1}"},
        {"a whole vacuum", test::sim_start_dps(),
         "{'1': True,\n '101': False,\n '102': 'Standard',\n '103': False,\n '104': 100,\n"
         " '106': 'no_error',\n '15': 'Charging',\n '2': False,\n '3': 'forward',\n '5': 'auto'}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pretty_state(c.state), c.printed);
    }
    // These 63 characters take 126 bytes, so the line is 80 characters but 143 bytes: a width
    // counted in bytes would wrap it.
    std::string e_acute;
    for (int i = 0; i < 63; ++i) e_acute += "\xc3\xa9";  // width counts characters, not bytes
    EXPECT_EQ(pretty_state(Json{{"1", e_acute}, {"2", 1}}), "{'1': '" + e_acute + "', '2': 1}");
}

}  // namespace
}  // namespace dustel::cli
