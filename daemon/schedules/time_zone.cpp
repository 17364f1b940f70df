/*
 * Converts between instants and local time with the C library's zone data, and finds a name for
 * the system's zone. The library has one zone per process, so offset_at() first has select_zone()
 * switch TZ to the object's own zone, and rfc3339() builds on that offset. The state of that
 * switch is static and unlocked, so these calls belong on one thread. parse_rfc3339() needs no
 * zone, as the text carries its own offset.
 */
#include "daemon/schedules/time_zone.hpp"

#include <fmt/core.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dustel::schedules {
namespace {

using namespace std::chrono;

// Keeps an unset TZ apart from an empty one: glibc reads the first as /etc/localtime and the
// second as UTC.
std::optional<std::string> environment_zone() {
    const char* value = std::getenv("TZ");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The one place that changes the C library's zone. `tz` is a value for TZ, or nothing for the
// zone the process was started in. tzset() is called on every change: localtime_r need not
// read TZ again by itself, and glibc's does not.
void select_zone(const std::optional<std::string>& tz) {
    // Read once, on the first call and before the setenv() below, after which the environment no
    // longer shows the starting value.
    static const std::optional<std::string> original = environment_zone();
    // Needed because in_force also begins as nothing: with TZ unset at the start, the first call
    // would otherwise look done and skip tzset().
    static bool selected = false;
    static std::optional<std::string> in_force;
    const std::optional<std::string>& wanted = tz ? tz : original;
    if (selected && wanted == in_force) return;
    if (wanted)
        ::setenv("TZ", wanted->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    in_force = wanted;
    selected = true;
}

std::filesystem::path zone_directory() {
    const char* directory = std::getenv("TZDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/usr/share/zoneinfo";
}

// A name of the database relative to its directory: letters, digits and "/_+-.", with no empty,
// "." or ".." part, so that it can name no file outside it.
bool plausible_name(std::string_view name) {
    // A leading slash matters most: joining an absolute path to the directory would discard the
    // directory.
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '+' ||
                             c == '-' || c == '.';
        if (!allowed) return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        // The last part has no slash after it, so npos is cut down to the size. For "a/b" the
        // parts are 0 to 1 and 2 to 3; then start is 4 and the loop ends.
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool zone_file(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code form reports a missing path as false instead of throwing. A directory such as
    // "Europe" is refused here, and a text table in the database by the four magic bytes below.
    if (!std::filesystem::is_regular_file(path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, sizeof magic) && std::string_view(magic, 4) == "TZif";
}

// The name after ".../zoneinfo/" in a path, or nothing.
std::optional<std::string> name_in_database(const std::string& path) {
    static constexpr std::string_view MARK = "zoneinfo/";
    // From "/usr/share/zoneinfo/Europe/Berlin" this leaves "Europe/Berlin"; a relative link target
    // works the same way.
    const std::size_t at = path.rfind(MARK);
    if (at == std::string::npos) return std::nullopt;
    return path.substr(at + MARK.size());
}

std::string system_zone_name(const std::optional<std::string>& tz) {
    if (tz) {
        // A leading colon is TZ syntax and no part of the name.
        std::string value = tz->starts_with(':') ? tz->substr(1) : *tz;
        if (value.starts_with('/')) return name_in_database(value).value_or(value);
        return value.empty() ? "UTC" : value;
    }
    std::error_code error;
    // Fails when the file is a copy instead of a link; the name is then looked for in
    // /etc/timezone.
    const auto link = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error)
        if (auto name = name_in_database(link.string())) return *name;
    std::ifstream configured("/etc/timezone");
    std::string line;
    if (std::getline(configured, line) && !line.empty()) return line;
    return std::filesystem::exists("/etc/localtime", error) ? "localtime" : "UTC";
}

}  // namespace

TimeZone TimeZone::system() {
    // The missing tz makes select_zone() use the zone the process started in, so the offsets do
    // not depend on the name found.
    return TimeZone(system_zone_name(environment_zone()), std::nullopt);
}

std::optional<TimeZone> TimeZone::named(std::string_view name) {
    // Checked up front because glibc takes an unknown zone as UTC without reporting an error.
    if (!plausible_name(name) || !zone_file(zone_directory() / name)) return std::nullopt;
    return TimeZone(std::string(name), ":" + std::string(name));
}

seconds TimeZone::offset_at(Instant instant) const {
    // Needed on every call, as another TimeZone may have switched the process since.
    select_zone(tz_);
    const time_t moment = static_cast<time_t>(instant.time_since_epoch().count());
    struct tm local {};
    if (::localtime_r(&moment, &local) == nullptr)
        throw std::out_of_range("no local time for " + std::to_string(moment));
    // Seconds east of UTC with summer time included: 7200 for Berlin in July.
    return seconds(local.tm_gmtoff);
}

std::string TimeZone::rfc3339(Instant instant) const {
    const seconds offset = offset_at(instant);
    const auto local = instant + offset;
    // Rounds down, not toward zero, so one second before 1970 falls on 31 December at 23:59:59.
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{local - day};
    // The sign is written separately: -12600 s gives '-', then 3 hours and 30 minutes.
    const auto magnitude = abs(offset);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), offset < 0s ? '-' : '+',
                       duration_cast<hours>(magnitude).count(),
                       duration_cast<minutes>(magnitude % hours(1)).count());
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS, then Z or +HH:MM / -HH:MM.
    const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        // Text that is too short yields nothing, so the fields can be read before the length is
        // checked.
        if (at + length > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto is = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2),
               mi = number(14, 2), s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || !is(4, '-') || !is(7, '-') || !is(10, 'T') ||
        !is(13, ':') || !is(16, ':'))
        return std::nullopt;
    const year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
    // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    seconds offset{0};
    // The exact lengths rule out fractions of a second and trailing text. Z leaves the offset at
    // zero.
    if (text.size() == 20 && is(19, 'Z')) {
    } else if (text.size() == 25 && (is(19, '+') || is(19, '-')) && is(22, ':')) {
        const auto oh = number(20, 2), om = number(23, 2);
        if (!oh || !om || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (is(19, '-')) offset = -offset;
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00.
    return Instant{sys_days{date}.time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s) -
                   offset};
}

}  // namespace dustel::schedules
