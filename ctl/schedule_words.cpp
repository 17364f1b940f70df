/*
 * Translates between the days and times typed on the command line and the forms used in a
 * schedule. Days pass through a set of seven bits, indexed by their place in formats::DAY_NAMES:
 * parse_days fills it from text, and days_text fills it from names and writes it back in short
 * form. The set is what removes duplicates and puts the days in week order, whatever order they
 * came in.
 */
#include "ctl/schedule_words.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>

#include "formats/schedule_requests.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::ctl {
namespace {

// The match is on the whole word after lowering its case: "Mon" is found, while "monday" and an
// empty word are not.
std::optional<std::size_t> day_index(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = std::find(formats::DAY_NAMES.begin(), formats::DAY_NAMES.end(), lower);
    if (found == formats::DAY_NAMES.end()) return std::nullopt;
    return static_cast<std::size_t>(found - formats::DAY_NAMES.begin());
}

bool is_daily(std::string_view text) {
    if (text.size() != 5) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != "daily"[i]) return false;
    return true;
}

}  // namespace

std::variant<std::vector<std::string>, std::string> parse_days(std::string_view text) {
    std::bitset<7> days;
    if (is_daily(text)) {
        days.set();
    } else {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = text.find(',', start);
            // After the last comma, npos minus start is still large enough for substr to take the
            // rest. A trailing comma leaves an empty part, which is then rejected as no day.
            const std::string_view part = text.substr(start, comma - start);
            const std::size_t dash = part.find('-');
            // The split is at the first dash only, so "mon-tue-wed" fails on "tue-wed". Without a
            // dash, the single day is a range from itself to itself.
            const auto first = day_index(part.substr(0, dash));
            const auto last =
                dash == std::string_view::npos ? first : day_index(part.substr(dash + 1));
            if (!first || !last)
                return "DAYS " + tuya::literal_text(text) + ": " + tuya::literal_text(part) +
                       " is not a day or a range of days; use mon, tue, wed, thu, fri, sat, sun, "
                       "a range such as mon-fri, days separated by commas, or daily";
            // The end is tested after setting the day, and the step wraps at seven: "fri-mon" sets
            // 4, 5, 6 and 0, then stops. A plain comparison of first and last would miss such
            // ranges.
            for (std::size_t day = *first;; day = (day + 1) % 7) {
                days.set(day);
                if (day == *last) break;
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    std::vector<std::string> names;
    for (std::size_t day = 0; day < formats::DAY_NAMES.size(); ++day)
        if (days.test(day)) names.emplace_back(formats::DAY_NAMES[day]);
    return names;
}

std::string days_text(const std::vector<std::string>& days) {
    std::bitset<7> set;
    std::string others;
    for (const auto& day : days) {
        if (const auto index = day_index(day)) {
            set.set(*index);
        } else {
            others += (others.empty() ? "" : ",") + day;
        }
    }
    // Unknown names prevent the short "daily", since they would otherwise be lost.
    if (set.all() && others.empty()) return "daily";
    std::string text;
    for (std::size_t day = 0; day < 7;) {
        if (!set.test(day)) {
            ++day;
            continue;
        }
        // Runs do not wrap past Sunday: Friday to Monday is shown as "mon,fri-sun".
        std::size_t end = day;
        while (end + 1 < 7 && set.test(end + 1)) ++end;
        if (!text.empty()) text += ",";
        // A difference of two means three days, the shortest run written as a range; Saturday and
        // Sunday stay "sat,sun".
        if (end - day >= 2) {
            text +=
                std::string(formats::DAY_NAMES[day]) + "-" + std::string(formats::DAY_NAMES[end]);
        } else {
            for (std::size_t d = day; d <= end; ++d)
                text += (d == day ? "" : ",") + std::string(formats::DAY_NAMES[d]);
        }
        day = end + 1;
    }
    if (!others.empty()) text += (text.empty() ? "" : ",") + others;
    return text;
}

// Hours may have one digit, minutes must have two: "9:30" becomes "09:30", while "9:5" and "24:00"
// give nothing.
std::optional<std::string> parse_time(std::string_view text) {
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.size() <= 2 &&
               std::all_of(part.begin(), part.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hours = text.substr(0, colon);
    const std::string_view minutes = text.substr(colon + 1);
    if (!digits(hours) || !digits(minutes) || minutes.size() != 2) return std::nullopt;
    // Both parts are known to be one or two digits here, so stoi can neither fail to parse nor
    // overflow.
    if (std::stoi(std::string(hours)) > 23 || std::stoi(std::string(minutes)) > 59)
        return std::nullopt;
    return (hours.size() == 1 ? "0" : "") + std::string(text);
}

}  // namespace dustel::ctl
