#pragma once
// A time zone of the system's database, as the C library reads it. The C library has one zone
// per process (the TZ variable); a TimeZone selects its own, in one place, only when a different
// zone than the one in force is asked for. The daemon has one zone, so it is selected once; the
// tests ask for several. One thread only, as the whole program.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dustel::schedules {

/// A moment, to the second: runs start at the start of a minute.
using Instant = std::chrono::sys_seconds;

class TimeZone {
  public:
    /// The zone the process was started in: TZ when set, else the system's (/etc/localtime).
    static TimeZone system();
    /// The zone `name` ("Europe/Berlin") of the system's database, or nothing when it has no
    /// zone of that name: the C library would quietly take an unknown name for UTC.
    static std::optional<TimeZone> named(std::string_view name);

    /// "Europe/Berlin". The system's zone by the name its configuration gives it, else "UTC"
    /// when it has none, as the C library then takes it, else "localtime".
    const std::string& name() const { return name_; }
    /// How far the zone's clocks are ahead of UTC at `instant`.
    std::chrono::seconds offset_at(Instant instant) const;
    /// RFC 3339 with the zone's offset at `instant`, seconds included:
    /// "2027-03-28T03:00:00+02:00".
    std::string rfc3339(Instant instant) const;

    bool operator==(const TimeZone&) const = default;

  private:
    TimeZone(std::string name, std::optional<std::string> tz)
        : name_(std::move(name)), tz_(std::move(tz)) {}

    std::string name_;
    /// The value of TZ that selects it; nothing for the zone the process was started in.
    std::optional<std::string> tz_;
};

/// The moment an RFC 3339 date and time names ("2027-03-28T03:00:00+02:00", "...T01:00:00Z"),
/// or nothing when the text is not one.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace dustel::schedules
