/*
 * Replays scripted runs against the delay policy and compares each delay it hands out with a value
 * worked out beforehand. Every table case drives one Backoff of its own, and because the policy
 * keeps state, an expected delay depends on all the steps before it. Instants are passed in rather
 * than read from a clock, so nothing sleeps. Separate tests cover the attempt count, the largest
 * cap, the built-in jitter source and options that must be refused.
 */
#include "tuya/client/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tuya {
namespace {

using namespace std::chrono_literals;
using Clock = Backoff::Clock;

// One step of a run: ask for the next delay (and what it must be), or tell the policy that the
// link came up or went down at an instant (milliseconds from the start).
struct Step {
    enum class Op { next, up, down, reset } op;
    // The expected delay for `next`, an instant for `up` and `down`; the loop ignores it for
    // `reset`.
    long long value = 0;
};
Step next(long long expected_ms) {
    return {Step::Op::next, expected_ms};
}
Step up(long long at_ms) {
    return {Step::Op::up, at_ms};
}
Step down(long long at_ms) {
    return {Step::Op::down, at_ms};
}
Step reset() {
    return {Step::Op::reset, 0};
}

struct Case {
    std::string name;
    BackoffOptions options;
    // The jitter source's draws, in turn; none: jitter off.
    std::vector<double> draws;
    std::vector<Step> steps;
};

// In order: first delay, cap, the spell a link must stay up to count as healthy, and the jitter
// fraction.
const BackoffOptions no_jitter{1000ms, 60'000ms, 60'000ms, 0.0};

TEST(Backoff, Delays) {
    // A spell equal to the healthy limit is enough: up at 10'000 and down at 70'000 starts over,
    // down at 69'999 does not. Jitter takes fraction times draw off the undisturbed delay, so with
    // 0.2 and a draw of 0.5, 2000 becomes 1800, and 0.999 turns 4000 into 3200.8, expected as
    // 3201. The next step still doubles from 4000, not from 3201. Faulty draws of -3, 7 and NaN
    // must act as 0, 1 and 0.
    const std::vector<Case> cases = {
        {"1 s doubling to 60 s",
         no_jitter,
         {},
         {next(1000), next(2000), next(4000), next(8000), next(16000), next(32000), next(60000),
          next(60000)}},
        {"a cap that no doubling reaches exactly",
         {300ms, 1000ms, 60'000ms, 0.0},
         {},
         {next(300), next(600), next(1000), next(1000)}},
        {"a link up for a healthy spell starts the delays over",
         no_jitter,
         {},
         {next(1000), next(2000), next(4000), up(10'000), down(70'000), next(1000), next(2000)}},
        {"a link up for less keeps them doubling",
         no_jitter,
         {},
         {next(1000), next(2000), up(10'000), down(69'999), next(4000)}},
        {"a link that goes down without having come up changes nothing",
         no_jitter,
         {},
         {next(1000), down(500'000), next(2000)}},
        {"each spell counts from its own start",
         no_jitter,
         {},
         {next(1000), up(0), down(50'000), next(2000), up(60'000), down(119'000), next(4000),
          up(120'000), down(180'000), next(1000)}},
        {"a reset starts them over", no_jitter, {}, {next(1000), next(2000), reset(), next(1000)}},
        {"jitter shortens a delay by up to its fraction, never the doubling",
         {1000ms, 60'000ms, 60'000ms, 0.2},
         {0.0, 0.5, 0.999, 0.25},
         {next(1000), next(1800), next(3201), next(7600)}},
        {"a faulty jitter source is held to [0, 1]",
         {1000ms, 60'000ms, 60'000ms, 0.5},
         {-3.0, 7.0, std::numeric_limits<double>::quiet_NaN()},
         {next(1000), next(1000), next(4000)}},
        {"full jitter never reaches zero", {1000ms, 60'000ms, 60'000ms, 1.0}, {1.0}, {next(1)}},
        {"milliseconds for tests",
         {20ms, 160ms, 60'000ms, 0.0},
         {},
         {next(20), next(40), next(80), next(160), next(160)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t drawn = 0;
        Backoff::Random random;
        // Draws past the end of the list count as 0.0, the full delay, instead of reading beyond
        // the vector. With no draws `random` stays empty, which those cases allow by a jitter of
        // 0.
        if (!c.draws.empty())
            random = [&] { return drawn < c.draws.size() ? c.draws[drawn++] : 0.0; };
        Backoff backoff(c.options, random);
        const Clock::time_point start{};
        unsigned asked = 0;
        for (const Step& step : c.steps) {
            switch (step.op) {
                case Step::Op::next:
                    // Asking advances the policy, so it is called just once per step.
                    EXPECT_EQ(backoff.next_delay().count(), step.value) << "delay " << asked;
                    ++asked;
                    break;
                case Step::Op::up:
                    backoff.link_up(start + std::chrono::milliseconds(step.value));
                    break;
                case Step::Op::down:
                    backoff.link_down(start + std::chrono::milliseconds(step.value));
                    break;
                case Step::Op::reset:
                    backoff.reset();
                    break;
            }
        }
    }
}

TEST(Backoff, CountsTheAttemptsSinceTheDelaysStartedOver) {
    Backoff backoff(no_jitter);
    backoff.next_delay();
    backoff.next_delay();
    EXPECT_EQ(backoff.attempts(), 2u);
    backoff.link_up(Clock::time_point{});
    // Exactly the healthy spell of 60 s, the shortest that clears the count.
    backoff.link_down(Clock::time_point{} + 60s);
    EXPECT_EQ(backoff.attempts(), 0u);
}

TEST(Backoff, TheLargestCapDoesNotOverflow) {
    Backoff backoff({1ms, std::chrono::milliseconds::max(), 60'000ms, 0.0});
    std::chrono::milliseconds last{};
    // With a 64-bit count the 63rd delay is 2^62 ms and one more doubling would overflow, so 80
    // rounds go well past the point where the cap must take over. A wrapped value would break the
    // rising order checked here.
    for (int i = 0; i < 80; ++i) {
        const auto delay = backoff.next_delay();
        ASSERT_GE(delay, last) << "delay " << i;
        last = delay;
    }
    EXPECT_EQ(last, std::chrono::milliseconds::max());
}

TEST(Backoff, TheDefaultJitterStaysWithinItsFraction) {
    // First delay and cap are equal, so doubling plays no part and any difference from 1000 ms
    // comes from the jitter.
    Backoff backoff({1000ms, 1000ms, 60'000ms, 0.2});
    bool shortened = false;
    for (int i = 0; i < 200; ++i) {
        const auto delay = backoff.next_delay();
        ASSERT_GT(delay, 800ms);
        ASSERT_LE(delay, 1000ms);
        shortened = shortened || delay < 1000ms;
    }
    // Without this, a source that always drew 0 would pass the range checks.
    EXPECT_TRUE(shortened);
}

TEST(Backoff, RefusesOptionsThatMakeNoPolicy) {
    const struct {
        const char* name;
        BackoffOptions options;
    } cases[] = {
        {"no first delay", {0ms, 1000ms, 1000ms, 0.0}},
        {"a negative first delay", {-1ms, 1000ms, 1000ms, 0.0}},
        {"a cap below the first delay", {2000ms, 1000ms, 1000ms, 0.0}},
        {"a negative healthy spell", {1000ms, 1000ms, -1ms, 0.0}},
        {"a negative jitter", {1000ms, 1000ms, 1000ms, -0.1}},
        {"a jitter above 1", {1000ms, 1000ms, 1000ms, 1.5}},
        {"a jitter that is no number",
         {1000ms, 1000ms, 1000ms, std::numeric_limits<double>::quiet_NaN()}},
    };
    // Each row spoils one option. NaN needs its own row because it compares false with both
    // bounds, so a plain below-0 or above-1 test would let it through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(Backoff{c.options}, std::invalid_argument);
    }
}

}  // namespace
}  // namespace tuya
