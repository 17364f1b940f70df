#pragma once
// The words `dustelctl schedule add` takes for a schedule's days and time, and the short form
// its list shows the days in. dusteld checks the schedule again as it stores it; these catch a
// mistyped word before anything is asked, as a usage error naming it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dustel::ctl {

/// The days DAYS names, Monday first: "daily", or days and ranges of days separated by commas
/// ("mon-fri", "sat,sun", "mon,wed-fri"), in any case; a range may run over the end of the
/// week ("fri-mon"), and a day named twice is one day. Else the text of a usage error naming the
/// part that is neither.
std::variant<std::vector<std::string>, std::string> parse_days(std::string_view text);

/// The days in the form DAYS takes, as short as it goes: "daily", "mon-fri", "mon,wed-fri,sun".
/// Runs of three days or more are ranges; a name that is no day is shown as it is.
std::string days_text(const std::vector<std::string>& days);

/// TIME as dusteld takes it, "HH:MM" ("9:30" is "09:30"); nothing when it is no time of day.
std::optional<std::string> parse_time(std::string_view text);

}  // namespace dustel::ctl
