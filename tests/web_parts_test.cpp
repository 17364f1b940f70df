// The web page's parts that do no I/O: its settings, the Host and Origin rules, the session
// store, who a client is and the share of connections it may hold, the rate and login limits,
// the battery history, the event framing and what the page is told of the vacuum.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/http/client_group.hpp"
#include "daemon/http/connection_share.hpp"
#include "daemon/http/event_text.hpp"
#include "daemon/http/rate_limiter.hpp"
#include "daemon/web/battery_history.hpp"
#include "daemon/web/host_check.hpp"
#include "daemon/web/login_guard.hpp"
#include "daemon/web/page_view.hpp"
#include "daemon/web/secret_compare.hpp"
#include "daemon/web/sessions.hpp"
#include "daemon/web/settings.hpp"
#include "support/scripted_vacuum.hpp"
#include "support/sim_start_state.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::web {
namespace {

using namespace std::chrono_literals;

// Each row gives the raw texts in the order address with port, password, hosts, then what they
// must become. An empty pair of braces in the values leaves that setting unset.
TEST(WebSettings, ValuesToSettings) {
    struct Case {
        const char* name;
        WebSettingValues values;
        std::string address;
        std::uint16_t port;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {"loopback", {"127.0.0.1:8080", "secret", {}}, "127.0.0.1", 8080, {}},
        {"spaces around", {"  127.0.0.1:80 ", "secret", {}}, "127.0.0.1", 80, {}},
        {"IPv6 loopback", {"[::1]:8080", "secret", {}}, "::1", 8080, {}},
        {"LAN", {"192.168.1.20:8080", "secret", {}}, "192.168.1.20", 8080, {}},
        {"every IPv4 address", {"0.0.0.0:65535", "secret", {}}, "0.0.0.0", 65535, {}},
        {"every address, IPv4 and IPv6", {"[::]:8080", "secret", {}}, "::", 8080, {}},
        {"hosts, trimmed, lower case, once each",
         {"127.0.0.1:8080", "secret", " Vacuum.Home , pi.local,vacuum.home"},
         "127.0.0.1",
         8080,
         {"vacuum.home", "pi.local"}},
        {"an IPv6 host in brackets",
         {"127.0.0.1:8080", "secret", "[fd00::1]"},
         "127.0.0.1",
         8080,
         {"[fd00::1]"}},
        {"empty hosts", {"127.0.0.1:8080", "secret", "  "}, "127.0.0.1", 8080, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = web_settings(c.values);
        // ASSERT rather than EXPECT, because the lines below dereference the result.
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->address.to_string(), c.address);
        EXPECT_EQ(settings->port, c.port);
        EXPECT_EQ(settings->hosts, c.hosts);
        EXPECT_EQ(settings->password, c.values.http_password.value_or(""));
    }
    // With no address given there are no settings at all, and the password and hosts beside it
    // raise no error. An address that is given but empty is an error, as the next test shows.
    EXPECT_FALSE(web_settings({{}, "secret", "vacuum.home"}).has_value());
}

TEST(WebSettings, ErrorsNameTheKeyAndNeverThePassword) {
    struct Case {
        const char* name;
        WebSettingValues values;
        const char* key;
    };
    // Most rows with a bad address also lack a password and still expect "http": the address is
    // judged before the password. The rows for "http_hosts" carry a good address and a password,
    // so that only the hosts can be at fault.
    const Case cases[] = {
        {"no port", {"127.0.0.1", {}, {}}, "http"},
        {"port 0", {"127.0.0.1:0", {}, {}}, "http"},
        {"port too large", {"127.0.0.1:65536", {}, {}}, "http"},
        {"port with a sign", {"127.0.0.1:+80", {}, {}}, "http"},
        {"port not a number", {"127.0.0.1:http", {}, {}}, "http"},
        {"a name, not an address", {"localhost:8080", {}, {}}, "http"},
        {"IPv6 without brackets", {"::1:8080", {}, {}}, "http"},
        {"IPv6 with a zone", {"[fe80::1%eth0]:8080", "pw", {}}, "http"},
        {"empty", {"", {}, {}}, "http"},
        {"LAN without a password", {"192.168.1.20:8080", {}, {}}, "http_password"},
        {"every address with an empty password", {"0.0.0.0:8080", "", {}}, "http_password"},
        // Any user of the machine reaches loopback.
        {"loopback without a password", {"127.0.0.1:8080", {}, {}}, "http_password"},
        {"IPv6 loopback with an empty password", {"[::1]:8080", "", {}}, "http_password"},
        {"a host with a slash", {"127.0.0.1:8080", "pw", "vacuum.home/x"}, "http_hosts"},
        {"an empty host between commas", {"127.0.0.1:8080", "pw", "a,,b"}, "http_hosts"},
        {"a host with a port", {"127.0.0.1:8080", "pw", "vacuum.home:8080"}, "http_hosts"},
        {"a host with a space", {"127.0.0.1:8080", "pw", "vacuum home"}, "http_hosts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            WebSettingValues values = c.values;
            // Puts a recognizable password in place of a row's own, so that its text can be
            // searched for in the message. Rows with no password or an empty one keep it, since
            // that is what they test.
            if (values.http_password && !values.http_password->empty())
                values.http_password = "hunter2-secret";
            web_settings(values);
            ADD_FAILURE() << "accepted";
        } catch (const WebSettingError& error) {
            EXPECT_EQ(error.key, c.key);
            // The message opens with the key, a colon and a space, as in "http_hosts: ", so the
            // reader knows which setting to change.
            EXPECT_TRUE(std::string_view(error.what()).starts_with(std::string(c.key) + ": "))
                << error.what();
            // Looks for the first part of the password only, so a message quoting it cut short
            // would fail too.
            EXPECT_EQ(std::string_view(error.what()).find("hunter2"), std::string_view::npos);
        }
    }
}

TEST(HostCheck, HostAndOriginHeaders) {
    // The port comes first, then the hosts allowed by name; an IPv6 address is listed in its
    // brackets, as it stands in a Host header.
    const HostRules rules{8080, {"192.168.1.20", "vacuum.home", "[fd00::1]"}};
    struct Case {
        const char* host;
        const char* local;
        bool allowed;
    };
    const Case cases[] = {
        {"192.168.1.20:8080", "192.168.1.20", true},
        {"VACUUM.home:8080", "192.168.1.20", true},
        {"[fd00::1]:8080", "fd00::1", true},
        {"192.168.1.21:8080", "192.168.1.21", true},  // the address the request came in on
        {"localhost:8080", "127.0.0.1", true},
        {"localhost:8080", "192.168.1.20", false},
        {"[::1]:8080", "::1", true},
        {"evil.example:8080", "192.168.1.20", false},
        {"vacuum.home.evil.example:8080", "192.168.1.20", false},
        {"vacuum.home:8081", "192.168.1.20", false},
        {"vacuum.home", "192.168.1.20", false},  // port 80 only may be left out
        {"vacuum.home:", "192.168.1.20", false},
        {":8080", "192.168.1.20", false},
        {"", "192.168.1.20", false},
        {"vacuum.home:8080:8080", "192.168.1.20", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(host_allowed(c.host, rules, c.local), c.allowed);
    }
    // The same bare name is refused above, where the port is 8080. With port 80, the default of
    // http, a browser leaves the port out of the header.
    EXPECT_TRUE(host_allowed("vacuum.home", HostRules{80, {"vacuum.home"}}, "10.0.0.1"));

    struct OriginCase {
        const char* origin;
        bool allowed;
    };
    // An origin is a scheme, a host and a port and nothing more, so a trailing slash or a user
    // name makes it invalid. The scheme must be http, in either case. Browsers send the text
    // "null" for a page without an origin of its own.
    const OriginCase origins[] = {
        {"http://vacuum.home:8080", true},
        {"HTTP://vacuum.home:8080", true},
        {"https://vacuum.home:8080", false},
        {"http://evil.example", false},
        {"http://vacuum.home:8080/", false},
        {"http://user@vacuum.home:8080", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : origins) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(origin_allowed(c.origin, rules, "192.168.1.20"), c.allowed);
    }
}

TEST(SecretCompare, EqualOnlyWhenEqual) {
    EXPECT_TRUE(secret_matches("correct horse", "correct horse"));
    // One text is the start of the other here; in the next line the lengths agree and only the
    // last character differs.
    EXPECT_FALSE(secret_matches("correct hors", "correct horse"));
    EXPECT_FALSE(secret_matches("correct horsf", "correct horse"));
    EXPECT_FALSE(secret_matches("", "x"));
    // The explicit length of 3 keeps the zero byte and the "b" after it. A comparison that stopped
    // at the zero byte would see "a" on both sides and call them equal.
    EXPECT_FALSE(secret_matches(std::string("a\0b", 3), "a"));
}

TEST(WebSessions, BoundedInNumberAndTime) {
    // The time is handed to each call, so the test moves it forward without sleeping. The 1000
    // hours keep it well away from the clock's zero.
    const auto start = WebSessions::Clock::time_point{} + 1000h;
    // At most two sessions, each lasting 60 seconds from its opening.
    WebSessions sessions(2, 60s);
    const auto first = sessions.open(start);
    const auto second = sessions.open(start + 1s);
    EXPECT_EQ(first.token.size(), 64u);
    EXPECT_NE(first.token, second.token);
    EXPECT_EQ(sessions.find(first.token, start + 2s), first.id);
    EXPECT_EQ(sessions.find(second.token, start + 2s), second.id);
    // A token of the right length with 63 matching characters is still not a session, and neither
    // is the empty one.
    EXPECT_FALSE(sessions.find(first.token.substr(0, 63) + "x", start + 2s));
    EXPECT_FALSE(sessions.find("", start + 2s));

    // The store is full, so the oldest session gives way and its id is handed back, letting the
    // caller learn which session ended.
    const auto third = sessions.open(start + 2s);
    EXPECT_EQ(third.evicted, first.id);
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_FALSE(sessions.find(first.token, start + 3s));

    // The second runs out a second before the third.
    EXPECT_FALSE(sessions.find(second.token, start + 61s));
    // The second was opened at 1 s and is over at exactly 61 s; the third, opened at 2 s, lasts
    // until 62 s. Looking the second up at 2 s did not lengthen its life, or it would still be
    // found.
    EXPECT_EQ(sessions.find(third.token, start + 61s), third.id);
    // The failed lookup left the second in the store: expire is what takes it out and names it.
    // The first is not named again, as its eviction was already told.
    EXPECT_EQ(sessions.expire(start + 61s), std::vector<std::uint64_t>{second.id});
    sessions.close(third.id);
    EXPECT_EQ(sessions.size(), 0u);
}

TEST(RateLimiter, BurstThenRatePerClient) {
    const auto start = RateLimiter::Clock::time_point{} + 1000h;
    // Two requests a second, a burst of three, and room for two clients.
    RateLimiter limiter(2.0, 3.0, 2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", start)) << i;
    EXPECT_FALSE(limiter.allow("a", start));
    // The bucket is empty and fills at two a second, so one whole request is there again after 1 /
    // 2 s = 500 ms.
    EXPECT_EQ(limiter.retry_after("a", start), 500ms);
    EXPECT_TRUE(limiter.allow("b", start));  // another client has its own bucket
    // After 400 ms only 0.8 of a request has come back. The refusal costs nothing: 100 ms later
    // the bucket holds exactly one, which the next call takes.
    EXPECT_FALSE(limiter.allow("a", start + 400ms));
    EXPECT_TRUE(limiter.allow("a", start + 500ms));
    EXPECT_FALSE(limiter.allow("a", start + 500ms));
    // A third client takes the place of one whose bucket has filled up again; the table stays
    // at two.
    EXPECT_TRUE(limiter.allow("c", start + 600ms));
    // By 600 ms "b" had regained the one request it spent and was full, so "c" took its place. "a"
    // held only 0.2 and kept its entry; had it been dropped, it would have come back with a full
    // burst and been allowed here.
    EXPECT_FALSE(limiter.allow("a", start + 600ms));
}

TEST(LoginGuard, EachFailureWaitsTwiceAsLongUpToTheBound) {
    const auto start = LoginGuard::Clock::time_point{} + 1000h;
    // The first wait is 100 ms and the longest 350 ms, with room for four clients.
    LoginGuard guard(LoginLimits{100ms, 350ms, 4});
    EXPECT_EQ(guard.wait("a", start), 0ms);
    EXPECT_EQ(guard.failed("a", start), 100ms);
    // What is left of the wait: 100 ms less the 40 ms gone by. Another client has no wait, as the
    // next line shows.
    EXPECT_EQ(guard.wait("a", start + 40ms), 60ms);
    EXPECT_EQ(guard.wait("b", start + 40ms), 0ms);
    EXPECT_EQ(guard.failed("a", start + 100ms), 200ms);
    // Doubling 200 ms would give 400 ms, which is cut to the bound of 350 ms; later failures stay
    // there.
    EXPECT_EQ(guard.failed("a", start + 300ms), 350ms);
    EXPECT_EQ(guard.failed("a", start + 650ms), 350ms);
    // A success forgets the client's failures, so its next one starts again at 100 ms and not at
    // the bound.
    guard.succeeded("a");
    EXPECT_EQ(guard.wait("a", start + 700ms), 0ms);
    EXPECT_EQ(guard.failed("a", start + 700ms), 100ms);
    // Quiet for long enough, a client starts afresh.
    EXPECT_EQ(guard.failed("a", start + 700ms + 100ms + 3500ms), 100ms);
}

TEST(LoginGuard, ManyFailuresOfAnyClientsWithinTheWindowPutEveryLoginInLine) {
    const auto start = LoginGuard::Clock::time_point{} + 1000h;
    // Three failures within 1000 ms, whoever they come from, put every login in line; the delays
    // of 100 to 400 ms per client are counted apart from that.
    LoginGuard guard(LoginLimits{100ms, 400ms, 16, 3, 1000ms, 50ms});
    enum class Act { none, fail, succeed };
    struct Step {
        const char* name;
        std::chrono::milliseconds at;
        Act act;
        const char* client;
        bool in_line;
    };
    // The steps share one guard and run in order of time, so each builds on those before it. At
    // 1150 ms the failures of 200 and 1150 ms count; at 1190 ms there are three, as the one of 200
    // ms is 990 ms old. By 2100 ms only those of 1150 and 1190 ms are left, which is too few.
    const Step steps[] = {
        {"one failure", 0ms, Act::fail, "a", false},
        {"two, of two clients", 100ms, Act::fail, "b", false},
        {"the third within the window", 200ms, Act::fail, "c", true},
        {"a success does not end it", 300ms, Act::succeed, "d", true},
        {"just before the first leaves the window", 999ms, Act::none, "", true},
        {"the first has left it", 1000ms, Act::none, "", false},
        {"one more: still only two within the window", 1150ms, Act::fail, "e", false},
        {"one more: three again", 1190ms, Act::fail, "e", true},
        {"until the oldest of the three is a window old", 2100ms, Act::none, "", false},
        {"one client alone can do it too", 2200ms, Act::fail, "a", false},
        {"...with three failures", 2300ms, Act::fail, "a", false},
        {"...within the window", 2400ms, Act::fail, "a", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto now = start + step.at;
        if (step.act == Act::fail) guard.failed(step.client, now);
        if (step.act == Act::succeed) guard.succeeded(step.client);
        // Asked after the step's act and at the same moment, so a third failure counts at once. A
        // failure exactly 1000 ms old no longer counts.
        EXPECT_EQ(guard.in_line(now), step.in_line);
    }
    // Each client's own waits go on as before: a fresh one waits the first delay.
    EXPECT_EQ(guard.failed("fresh", start + 2500ms), 100ms);
}

TEST(ClientGroup, IPv4ItselfIPv6ItsSlash64) {
    struct Case {
        const char* address;
        const char* plain;
        const char* group;
    };
    // Rows alike in their first four groups share a client group: 2001:db8:1:2::1 and the long
    // address above it both give 2001:db8:1:2::/64, while 2001:db8:1:3::1 gets its own. A single
    // IPv6 host commonly has many addresses within one /64, so counting by full address would
    // count it many times.
    const Case cases[] = {
        {"192.168.1.5", "192.168.1.5", "192.168.1.5"},
        {"127.0.20.3", "127.0.20.3", "127.0.20.3"},
        // An IPv4 client of a dual-stack socket.
        {"::ffff:192.168.1.5", "192.168.1.5", "192.168.1.5"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
         "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fd00::7", "fd00::7", "fd00::/64"},
        {"::1", "::1", "::/64"},
        // Not a mapped address, though it ends in one.
        {"64:ff9b::c0a8:105", "64:ff9b::c0a8:105", "64:ff9b::/64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = asio::ip::make_address(c.address);
        // The plain form turns an IPv4 address mapped into IPv6 back into IPv4 and leaves others
        // as they are. Without that step, IPv4 clients of a dual-stack socket would all fall into
        // the one group ::/64.
        EXPECT_EQ(plain_address(address).to_string(), c.plain);
        EXPECT_EQ(client_group(address), c.group);
    }
}

TEST(ConnectionShare, AClientMayHoldFewerAsThePlacesFill) {
    struct Case {
        const char* name;
        std::size_t held, open, limit, per_client;
        bool allowed;
    };
    // A client below its cap may open another while the free places are more than twice those it
    // holds. With 7 held and 49 of 64 open, 15 are free and 15 > 14 allows it; with 50 open, 14 >
    // 14 does not.
    const Case cases[] = {
        {"the first of all", 0, 0, 64, 16, true},
        {"alone, up to its cap", 15, 15, 64, 16, true},
        {"alone, at its cap", 16, 16, 64, 16, false},
        {"its first while one place is free", 0, 63, 64, 16, true},
        {"none when all are taken", 0, 64, 64, 16, false},
        {"more while free places are over twice its own", 7, 49, 64, 16, true},
        {"no more when they are twice its own", 7, 50, 64, 16, false},
        {"a cap of one", 1, 1, 64, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_open_connection(c.held, c.open, c.limit, c.per_client), c.allowed);
    }

    // Clients one after another, each taking every place it may: what each gets of 64 places at
    // 16 at most (docs/web-api.md shows this).
    std::vector<std::size_t> taken;
    std::size_t open = 0;
    // Each round is a new client, which may start as long as one place is free; the inner loop
    // then takes all it is granted.
    while (may_open_connection(0, open, 64, 16)) {
        std::size_t held = 0;
        while (may_open_connection(held, open, 64, 16)) ++held, ++open;
        taken.push_back(held);
    }
    // The third client finds 32 places free. Holding 10 it sees 22 free, more than 20, and gets an
    // eleventh; holding 11 it sees 21, not more than 22, and stops. The numbers add up to 64, so
    // no place is left unused.
    EXPECT_EQ(taken, (std::vector<std::size_t>{16, 16, 11, 7, 5, 3, 2, 2, 1, 1}));
    // Four clients that take all they may leave a fifth room for a page's connections.
    const std::size_t four = 16 + 16 + 11 + 7;
    std::size_t fifth = 0;
    while (may_open_connection(fifth, four + fifth, 64, 16)) ++fifth;
    // Fifty places are taken and 14 are free. Holding 4, the fifth client sees 10 free, more than
    // 8, and gets one more; holding 5 it sees 9, not more than 10.
    EXPECT_EQ(fifth, 5u);
}

TEST(BatteryHistory, LastDayOnlyAndBounded) {
    using Clock = BatteryHistory::Clock;
    // A fixed moment, so that the time in the JSON can be compared as text further down.
    const Clock::time_point start = Clock::from_time_t(1'800'000'000);
    // Keeps 24 hours of levels, thinned to steps of a minute.
    BatteryHistory history(24h, 60s);
    history.record(start, 100);
    history.record(start + 10s, 99);  // within a minute of the first: both kept, as a pair
    history.record(start + 20s, 98);  // replaces the last
    history.record(start + 2min, 97);
    // The moment of asking is passed in as well, since the answer leaves out what is older than a
    // day at that moment.
    auto levels = tuya::Json::parse(history.json(start + 2min));
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0]["level"], 100);
    EXPECT_EQ(levels[1]["level"], 98);
    EXPECT_EQ(levels[2]["level"], 97);
    EXPECT_EQ(levels[0]["time"], "2027-01-15T08:00:00.000Z");

    // A day later the first ones are gone, from the answer at once and from memory at the next.
    levels = tuya::Json::parse(history.json(start + 24h + 15s));
    // The window now starts at start + 15 s, so the 100 recorded at start is out. The 98 is still
    // in because it brought its own time, 20 s, when it replaced the 99 of 10 s; with the old time
    // it would be gone too.
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0]["level"], 98);

    // A flood of reports a second apart keeps one level a minute.
    for (int i = 0; i < 3 * 24 * 3600; i += 1)
        history.record(start + 25h + std::chrono::seconds(i), i % 100);
    // Three days of reports a second apart are 259,200 calls; a day at one level a minute is 1440,
    // and one more is allowed for the edge of the window.
    EXPECT_LE(history.size(), 24u * 60 + 1);
}

TEST(EventText, FramedSoThatNoDataCanEndTheEvent) {
    // An empty line ends an event in this stream format, hence the two line breaks at the end and
    // none inside the data.
    EXPECT_EQ(event_text("report", R"({"a":1})"), "event: report\ndata: {\"a\":1}\n\n");
    // A line feed, a carriage return and the two together each count as one line break, and every
    // line of the data gets its own "data: ". Were the pair counted twice, an empty data line
    // would appear after "two".
    EXPECT_EQ(event_text("link", "one\ntwo\r\nthree\rfour"),
              "event: link\ndata: one\ndata: two\ndata: three\ndata: four\n\n");
    // Line breaks are taken out of the event's name, since it has only one line to stand on. Empty
    // data still gets its data line: a browser drops an event that has none.
    EXPECT_EQ(event_text("a\nb", ""), "event: ab\ndata: \n\n");
}

// The link keeper's refresh brings the whole state every 30 s, mostly unchanged: the page hears
// of a report that changes something, and of every change of the link.
TEST(PageView, ThePageHearsOfWhatChanged) {
    test::ScriptedVacuum vacuum;
    // Reported before the page view exists, so the view starts out knowing this state and the
    // first case below is no news to it.
    vacuum.report(test::sim_start_dps());
    PageView page(vacuum);
    std::vector<std::string> told;
    // The subscription is kept in a variable for the whole test, because letting go of it would
    // end the watch.
    auto subscription = page.watch([&](const PageEvent& event) { told.push_back(event.name); });

    // The cases run in order on one vacuum. "The same battery level" repeats the 99 set just
    // before it, so it cannot be moved or run alone.
    const struct {
        const char* name;
        std::function<void()> happen;
        std::vector<std::string> events;
    } cases[] = {
        {"the whole state again", [&] { vacuum.report(test::sim_start_dps()); }, {}},
        {"a new battery level",
         [&] {
             vacuum.report({{"104", 99}});
         },
         {"report"}},
        {"the same battery level",
         [&] {
             vacuum.report({{"104", 99}});
         },
         {}},
        {"one new value among old ones",
         [&] {
             // One changed data point is enough, and the two together make a single event.
             vacuum.report({{"104", 99}, {"102", "Max"}});
         },
         {"report"}},
        {"the link lost", [&] { vacuum.link(false, "closed by the device"); }, {"link"}},
        {"the link back", [&] { vacuum.link(true); }, {"link"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each step, so that only the events of this step are compared.
        told.clear();
        c.happen();
        EXPECT_EQ(told, c.events);
    }
}

// The page is told what the daemon works out, and derives nothing: the activity (the one Home
// Assistant is told) with the state and after each report, and the values of each command.
TEST(PageView, ThePageIsToldTheActivityAndTheValuesOfEachCommand) {
    test::ScriptedVacuum vacuum;
    vacuum.report(test::sim_start_dps());
    vacuum.link(true);
    PageView page(vacuum);
    const tuya::Json state = tuya::Json::parse(page.state_json());
    EXPECT_EQ(state["activity"], "docked");
    // Only commands that take an argument are listed, each with the texts the device itself uses,
    // so the page can offer them without a list of its own.
    EXPECT_EQ(state["commands"],
              tuya::Json::parse(R"({"mode":["auto","Nosweep","SmallRoom","Edge","Spot"],)"
                                R"("speed":["No_suction","Standard","Boost_IQ","Max"],)"
                                R"("move":["left","right","forward","backward"]})"));
    EXPECT_EQ(state["connected"], true);

    std::vector<tuya::Json> reports;
    // The filter leaves link events out, so the count and the positions below are those of the
    // three reports.
    auto subscription = page.watch([&](const PageEvent& event) {
        if (event.name == "report") reports.push_back(tuya::Json::parse(event.json));
    });
    // Cleaning, then a completed clean: idle, as the bridge says.
    vacuum.report({{"15", "Running"}, {"2", true}});
    // Data point 2 was last reported as true and is not sent again here; the completed status
    // alone turns cleaning into idle.
    vacuum.report({{"15", "completed"}});
    // A status that is not known gives no activity: it becomes null instead of keeping the idle of
    // the report before.
    vacuum.report({{"15", "Mopping"}});
    // ASSERT, as the lines below index the list up to its third entry.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["activity"], "cleaning");
    EXPECT_EQ(reports[1]["activity"], "idle");
    EXPECT_TRUE(reports[2]["activity"].is_null());
    // The whole state asked for now agrees with the last report, so a page opened at this point
    // shows the same as one that has been listening.
    EXPECT_TRUE(tuya::Json::parse(page.state_json())["activity"].is_null());
}

}  // namespace
}  // namespace dustel::web
