// The schedules' parts that stand alone: a schedule's JSON and its checks, the time zones, the
// planner, and the file in the state directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <variant>

#include "daemon/schedules/planner.hpp"
#include "daemon/schedules/schedule.hpp"
#include "daemon/schedules/schedule_store.hpp"
#include "daemon/schedules/time_zone.hpp"
#include "formats/schedule_requests.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_directory.hpp"

namespace dustel::schedules {

// GoogleTest finds this function through the namespace of its argument, so it stands beside the
// type and outside the unnamed namespace. A failed comparison then shows the message and not the
// bytes of the object.
void PrintTo(const FieldError& error, std::ostream* out) {
    *out << error.text();
}
// A schedule in a failed comparison is shown as its JSON, for the same reason.
void PrintTo(const Schedule& s, std::ostream* out) {
    *out << schedule_json(s).dump();
}

namespace {

using namespace std::chrono;
using test::file_text;
using test::LogCapture;
using test::TemporaryDirectory;
using tuya::Json;

// An unknown name throws, so a machine without the zone's data fails the test with the name of the
// zone instead of reading an empty optional.
TimeZone zone(std::string_view name) {
    auto found = TimeZone::named(name);
    if (!found) throw std::runtime_error("no zone " + std::string(name));
    return *found;
}

// The moment to the whole second, as the store and the planner's results hold it. Where a test
// needs the finer type of the system clock, it converts the result.
Instant at(std::string_view rfc3339) {
    const auto instant = parse_rfc3339(rfc3339);
    if (!instant) throw std::runtime_error("not RFC 3339: " + std::string(rfc3339));
    return *instant;
}

// Sets for each name in a list such as "fri,mon" the bit at its place in DAY_NAMES. The order of
// the list is lost, so "mon,fri" gives the same set, and an empty list gives no days. Names are
// expected to be right: one that is not found would give the place after the last.
std::bitset<7> days_of(std::string_view list) {
    std::bitset<7> days;
    std::stringstream in{std::string(list)};
    for (std::string day; std::getline(in, day, ',');)
        days.set(std::find(formats::DAY_NAMES.begin(), formats::DAY_NAMES.end(), day) -
                 formats::DAY_NAMES.begin());
    return days;
}

// A schedule with days and a time and the defaults for the rest: enabled, a clean, with no mode,
// speed or minutes. The text must be HH:MM with two digits each, because the parts are cut out by
// position: "07:05" becomes 7 hours and 5 minutes after midnight. The range is not checked.
Schedule schedule(std::string_view days, std::string_view time) {
    Schedule s;
    s.days = days_of(days);
    s.time = hours(std::stoi(std::string(time.substr(0, 2)))) +
             minutes(std::stoi(std::string(time.substr(3, 2))));
    return s;
}

// ---- a schedule's JSON ----

template <typename Change>
Schedule schedule_with(std::string_view days, std::string_view time, Change change) {
    // The change works on a schedule that has its defaults, so a case in a table names just the
    // members in which it differs.
    Schedule s = schedule(days, time);
    change(s);
    return s;
}

struct ParseCase {
    std::string name;
    std::string json;
    // Either the schedule that is read or the error that refuses it. Two variants are equal only
    // if they hold the same kind, so one comparison also checks whether the text was accepted.
    std::variant<Schedule, FieldError> expected;
};

TEST(ScheduleJson, AcceptedOrRefusedNamingTheField) {
    // These hints end several of the messages below. The errors are compared with their full text,
    // so the wording that a front end shows is part of what is tested.
    const std::string modes = "choose one of: auto, Nosweep, SmallRoom, Edge, Spot";
    const std::string speeds = "choose one of: No_suction, Standard, Boost_IQ, Max";
    const std::string days = "choose from: mon, tue, wed, thu, fri, sat, sun";
    const std::vector<ParseCase> cases = {
        {"the front ends' example",
         R"({"days":["mon","fri"],"time":"10:00","action":"clean","mode":null,"speed":null,"minutes":45})",
         schedule_with("mon,fri", "10:00", [](Schedule& s) { s.minutes = 45; })},
        {"what the daemon showed, sent back: id and next_run passed over",
         R"({"id":"0a1b2c3d","enabled":false,"days":["sun","mon"],"time":"00:00","action":"home",
             "mode":null,"speed":null,"minutes":null,"next_run":null})",
         schedule_with("mon,sun", "00:00",
                       [](Schedule& s) {
                           s.enabled = false;
                           // The mode, speed and minutes stay unset: with the action home a value
                           // for one of them is refused, while null, as in this case's text, is
                           // accepted.
                           s.action = Action::home;
                       })},
        {"the action defaults to clean; mode and speed",
         R"({"days":["sat"],"time":"23:59","mode":"Edge","speed":"Max"})",
         schedule_with("sat", "23:59",
                       [](Schedule& s) {
                           s.mode = "Edge";
                           s.speed = "Max";
                       })},
        {"the fewest minutes", R"({"days":["tue"],"time":"07:05","minutes":1})",
         schedule_with("tue", "07:05", [](Schedule& s) { s.minutes = 1; })},
        {"the most minutes", R"({"days":["tue"],"time":"07:05","minutes":1440})",
         schedule_with("tue", "07:05", [](Schedule& s) { s.minutes = 1440; })},

        {"not an object", R"(["mon"])", FieldError{"schedule", "must be a JSON object"}},
        {"a mistyped member", R"({"days":["mon"],"time":"10:00","minute":45})",
         FieldError{"minute", "is not a member of a schedule"}},
        {"enabled as text", R"({"enabled":"yes","days":["mon"],"time":"10:00"})",
         FieldError{"enabled", "must be true or false"}},
        {"no days", R"({"time":"10:00"})", FieldError{"days", "is missing"}},
        {"days as text", R"({"days":"mon","time":"10:00"})",
         FieldError{"days",
                    "must be a list of days of the week, from: mon, tue, wed, thu, fri, "
                    "sat, sun"}},
        {"an empty list of days", R"({"days":[],"time":"10:00"})",
         FieldError{"days", "must name at least one day"}},
        {"a day that is none", R"({"days":["mon","Tue"],"time":"10:00"})",
         FieldError{"days", "\"Tue\" is not a day of the week; " + days}},
        {"a day as a number", R"({"days":[1],"time":"10:00"})",
         FieldError{"days", "1 is not a day of the week; " + days}},
        {"a day twice", R"({"days":["fri","mon","fri"],"time":"10:00"})",
         FieldError{"days", "\"fri\" is given twice"}},
        {"no time", R"({"days":["mon"]})", FieldError{"time", "is missing"}},
        {"an hour past the day", R"({"days":["mon"],"time":"24:00"})",
         FieldError{"time", "\"24:00\" is not a time of day, HH:MM from 00:00 to 23:59"}},
        {"a minute past the hour", R"({"days":["mon"],"time":"10:60"})",
         FieldError{"time", "\"10:60\" is not a time of day, HH:MM from 00:00 to 23:59"}},
        {"one digit for the hour", R"({"days":["mon"],"time":"9:00"})",
         FieldError{"time", "\"9:00\" is not a time of day, HH:MM from 00:00 to 23:59"}},
        {"seconds", R"({"days":["mon"],"time":"10:00:00"})",
         FieldError{"time", "\"10:00:00\" is not a time of day, HH:MM from 00:00 to 23:59"}},
        {"a time as a number", R"({"days":["mon"],"time":1000})",
         FieldError{"time", "1000 is not a time of day, HH:MM from 00:00 to 23:59"}},
        {"an action that is none", R"({"days":["mon"],"time":"10:00","action":"vacuum"})",
         FieldError{"action", "\"vacuum\" is not an action; choose clean or home"}},
        {"a mode that is none", R"({"days":["mon"],"time":"10:00","mode":"Bogus"})",
         FieldError{"mode", "'Bogus' is not a work mode; " + modes}},
        {"a mode as a number", R"({"days":["mon"],"time":"10:00","mode":3})",
         FieldError{"mode", "must be a work mode or null; " + modes}},
        {"a speed in the wrong case", R"({"days":["mon"],"time":"10:00","speed":"max"})",
         FieldError{"speed", "'max' is not a clean speed; " + speeds}},
        {"no minutes", R"({"days":["mon"],"time":"10:00","minutes":0})",
         FieldError{"minutes", "0 is not a number of minutes from 1 to 1440"}},
        {"more than a day", R"({"days":["mon"],"time":"10:00","minutes":1441})",
         FieldError{"minutes", "1441 is not a number of minutes from 1 to 1440"}},
        {"minutes below zero", R"({"days":["mon"],"time":"10:00","minutes":-5})",
         FieldError{"minutes", "-5 is not a number of minutes from 1 to 1440"}},
        {"part of a minute", R"({"days":["mon"],"time":"10:00","minutes":45.5})",
         FieldError{"minutes", "45.5 is not a number of minutes from 1 to 1440"}},
        {"minutes as text", R"({"days":["mon"],"time":"10:00","minutes":"45"})",
         FieldError{"minutes", "\"45\" is not a number of minutes from 1 to 1440"}},
        {"home in a mode", R"({"days":["mon"],"time":"10:00","action":"home","mode":"Edge"})",
         FieldError{"mode", "goes only with the action clean"}},
        {"home at a speed", R"({"days":["mon"],"time":"10:00","action":"home","speed":"Max"})",
         FieldError{"speed", "goes only with the action clean"}},
        {"home for minutes", R"({"days":["mon"],"time":"10:00","action":"home","minutes":5})",
         FieldError{"minutes", "goes only with the action clean"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Json::parse stands outside the function under test, so a case has to be well-formed
        // JSON; what is checked here is the meaning of the members.
        const auto parsed = parse_schedule(Json::parse(c.json));
        EXPECT_EQ(parsed, c.expected);
    }
}

TEST(ScheduleJson, WrittenInTheFrontEndsForm) {
    // The days are given as Friday, Monday and written as mon, fri: they are kept as a set and
    // come out in the order of the week.
    Schedule s = schedule("fri,mon", "07:05");
    s.id = "0a1b2c3d";
    s.minutes = 45;
    // The text is compared and not the parsed value, so the order of the members and the nulls for
    // unset ones count too. There is no next_run, which depends on the present time and is not
    // part of a schedule.
    EXPECT_EQ(schedule_json(s).dump(),
              R"({"id":"0a1b2c3d","enabled":true,"days":["mon","fri"],"time":"07:05",)"
              R"("action":"clean","mode":null,"speed":null,"minutes":45})");
    s.action = Action::home;
    // A way home has no length, and a schedule that kept its minutes would be refused when read
    // again.
    s.minutes.reset();
    s.enabled = false;
    EXPECT_EQ(schedule_json(s).dump(),
              R"({"id":"0a1b2c3d","enabled":false,"days":["mon","fri"],"time":"07:05",)"
              R"("action":"home","mode":null,"speed":null,"minutes":null})");
}

// ---- time zones ----

TEST(TimeZoneTest, OnlyZonesOfTheSystemsDatabase) {
    // Names with two slashes, with none, and with a sign and a digit are all in use, so a check of
    // the characters must let them pass.
    for (const char* name :
         {"Europe/Berlin", "America/Argentina/Buenos_Aires", "UTC", "Etc/GMT+5"}) {
        SCOPED_TRACE(name);
        const auto found = TimeZone::named(name);
        // The result is read through the optional on the next line, so the test cannot go on
        // without it.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name(), name);
    }
    // Unknown, a directory of the database, a path out of it, a file that is not a zone.
    for (const char* name :
         {"Mars/Olympus_Mons", "Europe", "Europe/", "", "../zoneinfo/UTC",
          "/usr/share/zoneinfo/UTC", "Europe/../UTC", "zone.tab", "Europe/Berlin "}) {
        SCOPED_TRACE(name);
        // Several of these would lead to a real zone file if simply joined to the database's path,
        // so it is not enough that the file can be opened. The name with a space at its end must
        // not be trimmed into a good one.
        EXPECT_FALSE(TimeZone::named(name));
    }
}

TEST(TimeZoneTest, EachZoneKeepsItsOwnOffsets) {
    const Instant summer = at("2027-07-01T12:00:00Z");
    const TimeZone system = TimeZone::system();
    // Taken before another zone is asked, and compared again at the end. A lookup that changes the
    // time zone of the process and does not put it back would show up as a different offset.
    const seconds system_offset = system.offset_at(summer);
    EXPECT_EQ(zone("Europe/Berlin").offset_at(summer), hours(2));
    EXPECT_EQ(zone("America/New_York").offset_at(summer), hours(-4));
    // Half an hour beside the full ones: Lord Howe is at +10:30 in July, which is winter there. An
    // offset kept in whole hours would fail here.
    EXPECT_EQ(zone("Australia/Lord_Howe").offset_at(summer), hours(10) + minutes(30));
    // The zone the process started in comes back after others were asked.
    EXPECT_EQ(system.offset_at(summer), system_offset);
    EXPECT_EQ(zone("Europe/Berlin").offset_at(summer), hours(2));
}

TEST(TimeZoneTest, Rfc3339BothWays) {
    // The second at which Berlin changes to summer time: 02:00+01:00 becomes 03:00+02:00. The
    // offset that holds from the change on is the right one, so 03:00 is expected.
    const Instant moment = at("2027-03-28T01:00:00Z");
    EXPECT_EQ(zone("Europe/Berlin").rfc3339(moment), "2027-03-28T03:00:00+02:00");
    EXPECT_EQ(zone("America/New_York").rfc3339(moment), "2027-03-27T21:00:00-04:00");
    EXPECT_EQ(zone("Australia/Lord_Howe").rfc3339(moment), "2027-03-28T12:00:00+11:00");
    // UTC is written with +00:00, although a "Z" is accepted when reading, as the moment above
    // shows.
    EXPECT_EQ(zone("UTC").rfc3339(moment), "2027-03-28T01:00:00+00:00");
    EXPECT_EQ(at("2027-03-28T03:00:00+02:00"), moment);
    EXPECT_EQ(at("2027-03-27T21:00:00-04:00"), moment);
    EXPECT_EQ(at("2027-03-28T12:00:00+11:00"), moment);
    // In turn: no offset, a space for the T, a day that 2027 does not have, hour 24, an offset
    // with one digit, a fraction of a second, a character too many, and nothing at all. Each has
    // to be refused, not read as far as it goes.
    for (const char* text : {"2027-03-28T01:00:00", "2027-03-28 01:00:00Z", "2027-02-29T01:00:00Z",
                             "2027-03-28T24:00:00Z", "2027-03-28T01:00:00+2:00",
                             "2027-03-28T01:00:00.5Z", "2027-03-28T01:00:00+02:00x", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_rfc3339(text));
    }
}

// ---- the planner ----

struct PlanCase {
    std::string name;
    std::string zone;
    // With its offset, because the local time alone does not tell the two passes of a repeated
    // hour apart: 02:10+02:00 and 02:10+01:00 on October 31 are an hour apart.
    std::string now;
    std::string days;
    std::string time;
    // Compared as text in the case's own zone, so a result at the right local time but with the
    // wrong offset fails.
    std::string expected;
};

// Made by: /usr/bin/python3 tests/support/make_planner_vectors.py
const PlanCase PLAN_CASES[] = {
    {"later today", "Europe/Berlin", "2027-03-29T09:00:00+02:00", "mon", "10:00",
     "2027-03-29T10:00:00+02:00"},
    {"at the start of its minute", "Europe/Berlin", "2027-03-29T10:00:00+02:00", "mon", "10:00",
     "2027-03-29T10:00:00+02:00"},
    {"a second into its minute: next week", "Europe/Berlin", "2027-03-29T10:00:01+02:00", "mon",
     "10:00", "2027-04-05T10:00:00+02:00"},
    {"UTC", "UTC", "2027-03-29T09:00:00+00:00", "mon", "10:00", "2027-03-29T10:00:00+00:00"},
    {"Berlin, spring: before the skipped hour", "Europe/Berlin", "2027-03-27T12:00:00+01:00", "sun",
     "01:59", "2027-03-28T01:59:00+01:00"},
    {"Berlin, spring: the hour's first minute runs at the change", "Europe/Berlin",
     "2027-03-27T12:00:00+01:00", "sun", "02:00", "2027-03-28T03:00:00+02:00"},
    {"Berlin, spring: a skipped time runs at the change", "Europe/Berlin",
     "2027-03-27T12:00:00+01:00", "sun", "02:30", "2027-03-28T03:00:00+02:00"},
    {"Berlin, spring: the first time after the change", "Europe/Berlin",
     "2027-03-27T12:00:00+01:00", "sun", "03:00", "2027-03-28T03:00:00+02:00"},
    {"Berlin, spring: asked at the change, after the run", "Europe/Berlin",
     "2027-03-28T03:00:01+02:00", "sun", "02:30", "2027-04-04T02:30:00+02:00"},
    {"Berlin, autumn: a repeated time at its first occurrence", "Europe/Berlin",
     "2027-10-30T12:00:00+02:00", "sun", "02:30", "2027-10-31T02:30:00+02:00"},
    {"Berlin, autumn: after the first occurrence, not at the second", "Europe/Berlin",
     "2027-10-31T02:30:30+02:00", "sun", "02:30", "2027-11-07T02:30:00+01:00"},
    {"Berlin, autumn: asked in the repeated hour's second pass", "Europe/Berlin",
     "2027-10-31T02:10:00+01:00", "sun", "02:30", "2027-11-07T02:30:00+01:00"},
    {"Berlin, autumn: daily, the day after", "Europe/Berlin", "2027-10-31T02:30:30+02:00",
     "mon,tue,wed,thu,fri,sat,sun", "02:30", "2027-11-01T02:30:00+01:00"},
    {"Berlin, autumn: the change's own minute", "Europe/Berlin", "2027-10-30T12:00:00+02:00", "sun",
     "03:00", "2027-10-31T03:00:00+01:00"},
    {"New York, spring: a skipped time runs at the change", "America/New_York",
     "2027-03-13T12:00:00-05:00", "sun", "02:30", "2027-03-14T03:00:00-04:00"},
    {"New York, spring: daily, the day after the change", "America/New_York",
     "2027-03-14T03:00:01-04:00", "mon,tue,wed,thu,fri,sat,sun", "02:30",
     "2027-03-15T02:30:00-04:00"},
    {"New York, autumn: a repeated time at its first occurrence", "America/New_York",
     "2027-11-06T12:00:00-04:00", "sun", "01:30", "2027-11-07T01:30:00-04:00"},
    {"New York, autumn: asked in the repeated hour's second pass", "America/New_York",
     "2027-11-07T01:10:00-05:00", "sun", "01:30", "2027-11-14T01:30:00-05:00"},
    {"Lord Howe, spring: a skipped time runs at the change", "Australia/Lord_Howe",
     "2027-10-02T12:00:00+10:30", "sun", "02:15", "2027-10-03T02:30:00+11:00"},
    {"Lord Howe, spring: the first time after the change", "Australia/Lord_Howe",
     "2027-10-02T12:00:00+10:30", "sun", "02:30", "2027-10-03T02:30:00+11:00"},
    {"Lord Howe, autumn: a repeated time at its first occurrence", "Australia/Lord_Howe",
     "2027-04-03T12:00:00+11:00", "sun", "01:45", "2027-04-04T01:45:00+11:00"},
    {"Lord Howe, autumn: asked in the repeated half hour's second pass", "Australia/Lord_Howe",
     "2027-04-04T01:40:00+10:30", "sun", "01:45", "2027-04-11T01:45:00+10:30"},
    {"mon alone", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "mon", "10:00",
     "2027-04-05T10:00:00+02:00"},
    {"tue alone", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "tue", "10:00",
     "2027-03-30T10:00:00+02:00"},
    {"wed alone", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "wed", "10:00",
     "2027-03-31T10:00:00+02:00"},
    {"thu alone", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "thu", "10:00",
     "2027-04-01T10:00:00+02:00"},
    {"fri alone", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "fri", "10:00",
     "2027-04-02T10:00:00+02:00"},
    {"sat alone", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "sat", "10:00",
     "2027-04-03T10:00:00+02:00"},
    {"sun alone", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "sun", "10:00",
     "2027-04-04T10:00:00+02:00"},
    {"every day", "Europe/Berlin", "2027-03-29T12:00:00+02:00", "mon,tue,wed,thu,fri,sat,sun",
     "10:00", "2027-03-30T10:00:00+02:00"},
    {"every day, the time still to come today", "Europe/Berlin", "2027-03-29T12:00:00+02:00",
     "mon,tue,wed,thu,fri,sat,sun", "23:59", "2027-03-29T23:59:00+02:00"},
    {"weekend, asked on a Friday", "Europe/Berlin", "2027-04-02T12:00:00+02:00", "sat,sun", "08:00",
     "2027-04-03T08:00:00+02:00"},
    {"leap day: the next Tuesday is February 29", "Europe/Berlin", "2028-02-28T12:00:00+01:00",
     "tue", "09:00", "2028-02-29T09:00:00+01:00"},
    {"leap day: daily, after February 29's run", "Europe/Berlin", "2028-02-29T09:00:01+01:00",
     "mon,tue,wed,thu,fri,sat,sun", "09:00", "2028-03-01T09:00:00+01:00"},
    {"the year's end", "Europe/Berlin", "2027-12-31T23:30:00+01:00", "mon,tue,wed,thu,fri,sat,sun",
     "00:15", "2028-01-01T00:15:00+01:00"},
    {"after the run", "Europe/Berlin", "2027-03-29T10:05:00+02:00", "mon,tue,wed,thu,fri,sat,sun",
     "10:00", "2027-03-30T10:00:00+02:00"},
    {"the clock stepped back past the run", "Europe/Berlin", "2027-03-29T09:35:00+02:00",
     "mon,tue,wed,thu,fri,sat,sun", "10:00", "2027-03-29T10:00:00+02:00"},
};

// Where the clock jumps ahead, a time in the gap moves to the change: in Berlin 02:30 on March 28
// becomes 03:00+02:00, and on Lord Howe, where the gap is half an hour, 02:15 becomes 02:30+11:00.
// Where an hour repeats, the first pass counts; asked after it, the planner gives the next chosen
// day and not the second pass.
TEST(Planner, NextRunByZoneNowAndSchedule) {
    for (const auto& c : PLAN_CASES) {
        SCOPED_TRACE(c.name);
        const TimeZone z = zone(c.zone);
        const auto next =
            next_run(z, system_clock::time_point(at(c.now)), schedule(c.days, c.time));
        // No result here would mean that the schedule has no run at all, and the next line needs
        // one.
        ASSERT_TRUE(next);
        EXPECT_EQ(z.rfc3339(*next), c.expected);
    }
}

TEST(Planner, ToTheSecondAndNone) {
    const TimeZone berlin = zone("Europe/Berlin");
    const Schedule monday = schedule("mon", "10:00");
    const auto run = system_clock::time_point(at("2027-03-29T10:00:00+02:00"));
    // A run due at this very moment is still to come: the start of the minute belongs to the
    // future, not to the past.
    EXPECT_EQ(next_run(berlin, run, monday), at("2027-03-29T10:00:00+02:00"));
    // Within the minute, however little, the run has begun.
    EXPECT_EQ(next_run(berlin, run + milliseconds(1), monday), at("2027-04-05T10:00:00+02:00"));
    // A millisecond before the start the run is still today's. With the check above, this shows
    // that the present is compared in full: cut to seconds, 10:00:00.001 would count as 10:00:00
    // and give the same run again.
    EXPECT_EQ(next_run(berlin, run - milliseconds(1), monday), at("2027-03-29T10:00:00+02:00"));

    Schedule disabled = monday;
    disabled.enabled = false;
    EXPECT_FALSE(next_run(berlin, run, disabled));
    // Enabled by default but without a day, so there is no date to find and the search has to end
    // with nothing.
    EXPECT_FALSE(next_run(berlin, run, Schedule{}));
}

// ---- the file ----

Schedule stored_schedule(std::string id, std::string_view time) {
    // Has what the store asks for when it reads a file back: an id and at least one day. The mode
    // and the minutes are allowed because the action is a clean by default.
    Schedule s = schedule("mon,wed,fri", time);
    s.id = std::move(id);
    s.mode = "Edge";
    s.minutes = 30;
    return s;
}

// Makes a book that is the same for the same numbers, which lets the tests compare books and look
// for known texts in the file. Ids count up in hexadecimal: the first schedule is "00000000" at
// 00:00, the second "00000001" at 01:01, and the one with index 199 is "000000c7" at 07:19.
ScheduleBook book_of(int schedules, int runs) {
    ScheduleBook book;
    for (int i = 0; i < schedules; ++i)
        book.schedules.push_back(
            stored_schedule(fmt::format("{:08x}", i), fmt::format("{:02}:{:02}", i % 24, i % 60)));
    // One run a minute from 08:00 UTC. Those with index 0, 3, 6 and so on have started and carry
    // no reason; the others were skipped. The ids repeat after seven and may name a schedule that
    // the book lacks, as the history may outlive its schedules.
    for (int i = 0; i < runs; ++i)
        book.record({at("2027-03-29T08:00:00Z") + minutes(i), fmt::format("{:08x}", i % 7),
                     i % 3 == 0 ? RunRecord::Outcome::started : RunRecord::Outcome::skipped,
                     i % 3 == 0 ? "" : "the vacuum is cleaning"});
    return book;
}

// The time given to load() as the present. It goes into the name of a file that is put aside, as
// 20270329T080000Z, so the tests know that name beforehand.
const auto LOAD_TIME = system_clock::time_point(at("2027-03-29T08:00:00Z"));

TEST(ScheduleStoreTest, KeepsWhatItWasGiven) {
    TemporaryDirectory directory;
    ScheduleStore store(directory.path(), zone("Europe/Berlin"));
    ScheduleBook book = book_of(3, 4);
    book.paused = true;
    // The second schedule becomes a way home, so its mode and minutes have to go as well, or the
    // file would be refused on reading. Together the three schedules hold both actions, both
    // states of enabled, and members that are set and unset.
    book.schedules[1].action = Action::home;
    book.schedules[1].mode.reset();
    book.schedules[1].minutes.reset();
    book.schedules[2].enabled = false;
    book.schedules[2].speed = "Boost_IQ";
    store.save(book);
    EXPECT_EQ(store.load(LOAD_TIME), book);
    // Nothing else is left in the directory.
    std::vector<std::string> names;
    // A save goes through a new file that is renamed over the old one, and after a save that
    // succeeds the new file's own name must be gone.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"schedules.json"});
    // The first run is from 08:00 UTC and stands in the file as 10:00 with Berlin's offset, so the
    // times can be read as local ones without losing the moment.
    EXPECT_NE(file_text(store.path()).find(R"("time": "2027-03-29T10:00:00+02:00")"),
              std::string::npos);
}

TEST(ScheduleStoreTest, NoFileIsNoSchedules) {
    TemporaryDirectory directory;
    LogCapture log;
    EXPECT_EQ(ScheduleStore(directory.path(), zone("UTC")).load(LOAD_TIME), ScheduleBook{});
    // A missing file is the normal state before the first save, unlike one that cannot be read,
    // and is not worth a line in the log.
    EXPECT_TRUE(log.lines.empty());
}

TEST(ScheduleStoreTest, HistoryKeepsTheLastFifty) {
    TemporaryDirectory directory;
    ScheduleStore store(directory.path(), zone("UTC"));
    ScheduleBook book = book_of(1, 0);
    // 55 runs with the minutes 0 to 54. The first five are dropped as later ones come in, which
    // leaves 08:05 to 08:54. The book has its limit before it is saved, so the file holds no more
    // either.
    for (int i = 0; i < 55; ++i)
        book.record(
            {at("2027-03-29T08:00:00Z") + minutes(i), "00000000", RunRecord::Outcome::started, ""});
    ASSERT_EQ(book.history.size(), HISTORY_LENGTH);
    EXPECT_EQ(book.history.front().time, at("2027-03-29T08:05:00Z"));
    EXPECT_EQ(book.history.back().time, at("2027-03-29T08:54:00Z"));
    store.save(book);
    EXPECT_EQ(store.load(LOAD_TIME).history, book.history);
}

TEST(ScheduleStoreTest, FileThatCannotBeReadIsKeptAside) {
    // A good file to spoil, written by the store itself in a directory of its own. The cases thus
    // follow the real format and differ from it in one place.
    const std::string valid = [] {
        TemporaryDirectory directory;
        ScheduleStore store(directory.path(), zone("UTC"));
        store.save(book_of(2, 2));
        return file_text(store.path());
    }();
    // Changes the first place where `from` occurs, in a copy. If the text is not there it throws;
    // otherwise a change of the file's format would leave the case with a good file and a
    // misleading failure.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = valid;
        const auto found = text.find(from);
        if (found == std::string::npos) throw std::runtime_error("no " + std::string(from));
        return text.replace(found, from.size(), to);
    };
    // `why` is the text the log gives in brackets. Which entry is named follows from the first
    // match: "00:00" is the time of schedule 1, "00000001" is first met as the id of schedule 2,
    // and the first "skipped" belongs to run 2, as run 1 has started.
    const struct {
        std::string name;
        std::string content;
        std::string why;
    } cases[] = {
        {"not JSON", "{\"version\": 1,", "it is not JSON"},
        {"cut short", valid.substr(0, valid.size() / 2), "it is not JSON"},
        {"empty", "", "it is not JSON"},
        {"not an object", "[]", "it is not a JSON object"},
        {"a later version", with("\"version\": 1", "\"version\": 2"), "its version is 2, not 1"},
        {"a schedule it cannot hold", with("\"00:00\"", "\"25:00\""),
         "schedule 1: time: \"25:00\" is not a time of day, HH:MM from 00:00 to 23:59"},
        {"a schedule without id", with("\"id\": \"00000001\",", ""), "schedule 2 has no id"},
        {"two schedules with one id", with("\"00000001\"", "\"00000000\""),
         "schedule 2 has the id of another"},
        {"a run that is none", with("\"skipped\"", "\"postponed\""),
         "run 2 of the history is not one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        ScheduleStore store(directory.path(), zone("UTC"));
        directory.write("schedules.json", c.content);
        LogCapture log;
        // One bad entry costs the whole book: the good schedule beside it is not used either, and
        // the daemon runs with none until somebody looks at the file.
        EXPECT_EQ(store.load(LOAD_TIME), ScheduleBook{});
        const std::string aside = store.path().string() + ".corrupt-20270329T080000Z";
        EXPECT_EQ(log.lines,
                  std::vector<std::string>{"ERROR:dustel.schedules:" + store.path().string() +
                                           " cannot be read (" + c.why + "); kept as " + aside +
                                           ", running without schedules\n"});
        // Moved and not copied. The next save finds the name free and cannot write over the
        // content that may still be repaired, which the line below expects byte for byte.
        EXPECT_FALSE(std::filesystem::exists(store.path()));
        EXPECT_EQ(file_text(aside), c.content);
    }
}

TEST(ScheduleStoreTest, SecondBadFileInTheSameSecondKeepsTheFirst) {
    TemporaryDirectory directory;
    ScheduleStore store(directory.path(), zone("UTC"));
    directory.write("schedules.json", "first");
    // Puts the first file aside under the name with this second in it. The second load has the
    // same time and would take the same name, so it has to notice the file there and add "-2".
    store.load(LOAD_TIME);
    directory.write("schedules.json", "second");
    // Starts after the first load, so the one error counted below is that of the second file.
    LogCapture log;
    store.load(LOAD_TIME);
    EXPECT_EQ(file_text(directory.file("schedules.json.corrupt-20270329T080000Z")), "first");
    EXPECT_EQ(file_text(directory.file("schedules.json.corrupt-20270329T080000Z-2")), "second");
    EXPECT_EQ(log.count_prefix("ERROR:dustel.schedules:"), 1u);
}

TEST(ScheduleStoreTest, SaveThatFailsSaysWhereAndChangesNothing) {
    TemporaryDirectory directory;
    const auto missing = directory.path() / "missing";
    ScheduleStore store(missing, zone("UTC"));
    // Caught by hand, because the code and the text of the error are both checked. The path in the
    // text tells a person which directory is at fault.
    try {
        store.save(book_of(1, 0));
        FAIL() << "saved into a directory that is not there";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    // A save does not create the state directory when it is missing; it leaves that to whoever set
    // it up.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A process killed between writing the new file and renaming it over the old one (a crash, a
// power cut) leaves the old file, and the next start reads it.
TEST(ScheduleStoreTest, KillBeforeTheRenameLeavesTheOldFile) {
    TemporaryDirectory directory;
    ScheduleStore store(directory.path(), zone("UTC"));
    const ScheduleBook old_book = book_of(2, 3);
    store.save(old_book);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ScheduleStore killed(directory.path(), zone("UTC"));
        // Called when the new file is written but does not yet have its final name. SIGKILL cannot
        // be caught and runs no destructors, so the child ends as it would in a crash, and its
        // copy of `directory` does not remove the directory that the parent still uses.
        killed.before_rename = [] { ::raise(SIGKILL); };
        // An exception must not leave the child's block, or the child would go on as a second copy
        // of the test program. If save() throws or returns, the child ends with code 3 instead.
        try {
            killed.save(book_of(5, 10));
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure that the child ended by the signal in the hook. A child that exited by itself may
    // have finished the rename or failed earlier, and the check of the old file would then prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(store.load(LOAD_TIME), old_book);
    // What the killed save left is written over by the next.
    const ScheduleBook next = book_of(1, 1);
    // The killed child has left its unfinished file behind. It must not stand in the way of later
    // saves, or one crash would stop the daemon from storing anything.
    store.save(next);
    EXPECT_EQ(store.load(LOAD_TIME), next);
}

// A process saving two books in turn, killed at whatever point it has reached: the file is always
// one of them, whole.
TEST(ScheduleStoreTest, KillAtAnyPointLeavesOneWholeFile) {
    TemporaryDirectory directory;
    ScheduleStore store(directory.path(), zone("UTC"));
    // Large enough that writing one takes many system calls' time.
    const ScheduleBook first = book_of(200, 50);
    // Differs from the first in length, history and pause, so a file mixed from both would equal
    // neither.
    ScheduleBook second = book_of(150, 40);
    second.paused = true;
    store.save(first);
    for (int round = 1; round <= 12; ++round) {
        SCOPED_TRACE(round);
        // The child reports each finished save with one byte. The parent closes its own writing
        // end after the fork, so if the child dies early the read finds the end of the pipe and
        // the loop below stops instead of waiting for more.
        int saved[2];
        ASSERT_EQ(::pipe2(saved, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(saved[0]);
            ScheduleStore writer(directory.path(), zone("UTC"));
            // Runs until it is killed. It begins with `second`, because the file holds `first`
            // before round one, and then alternates, so that two saves in a row put different
            // content into the file.
            for (int n = 0;; ++n) {
                try {
                    writer.save(n % 2 == 0 ? second : first);
                } catch (...) {
                    ::_exit(3);
                }
                if (::write(saved[1], "s", 1) != 1) ::_exit(4);
            }
        }
        ::close(saved[1]);
        // Killed after a different number of saves each round, wherever in the next it is.
        int count = 0;
        // A wait of at most ten seconds for each byte, so a child that hangs makes the round fail
        // and does not block the test run.
        pollfd wait{saved[0], POLLIN, 0};
        char byte;
        while (count < round && ::poll(&wait, 1, 10'000) == 1 && ::read(saved[0], &byte, 1) == 1)
            ++count;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(saved[0]);
        // Checked after the child has been killed and waited for. An ASSERT leaves the function at
        // once, and placed earlier it would leave a child that goes on saving.
        ASSERT_EQ(count, round);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        LogCapture log;
        const ScheduleBook loaded = store.load(LOAD_TIME);
        // Which of the two it is depends on whether the kill came before or after a rename, so
        // both are right. The child is dead by now, and nothing changes the file while it is read.
        EXPECT_TRUE(loaded == first || loaded == second);
        // A damaged file would be reported and put aside, so silence confirms that the file was
        // read as it stood.
        EXPECT_TRUE(log.lines.empty());
    }
}

}  // namespace
}  // namespace dustel::schedules
