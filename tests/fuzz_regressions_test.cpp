// Inputs that once broke a fuzz target (fuzz/), kept so that the normal build checks them too.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tuya/codec/json_reader.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

// fuzz_json_literal, read by strtod as an independent oracle: a number too large or too small
// for a double was taken as too small whenever its exponent was negative, and as too large
// otherwise, whatever its digits. Expected values from
//   python3 -c 'import json, sys; print(json.loads(sys.argv[1]))' TEXT
TEST(FuzzRegressions, NumbersOutOfRangeBecomeInfinityOrZeroByTheirMagnitude) {
    struct Case {
        const char* name;
        std::string text;
        double expected;
    };
    const std::string zeros(400, '0');
    const Case cases[] = {
        {"huge digits, negative exponent", "1" + zeros + "e-1", INFINITY},
        {"huge negative digits, negative exponent", "-1" + zeros + "e-1", -INFINITY},
        {"huge fraction, negative exponent", "10" + zeros + ".5e-5", INFINITY},
        {"tiny fraction, positive exponent", "0." + zeros + "1e+5", 0.0},
        {"tiny negative fraction, positive exponent", "-0." + zeros + "1e5", -0.0},
        {"just above the largest", "0.1e310", INFINITY},
        {"just below the smallest", "100e-326", 0.0},
        {"exponent beyond 64 bits", "123e99999999999999999999999", INFINITY},
        {"negative exponent beyond 64 bits", "0.1e-99999999999999999999", 0.0},
        {"plain overflow", "1e400", INFINITY},
        {"plain underflow", "-1e-400", -0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json value = read_json(c.text);
        ASSERT_TRUE(value.is_number_float());
        const double got = value.get<double>();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
    }
}

}  // namespace
}  // namespace dustel::test
