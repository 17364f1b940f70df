#pragma once
// The schedules on disk: schedules.json in the daemon's state directory, with the paused flag and
// the last runs. Every change is on disk before it is answered: written whole to a temporary
// file beside it, synced, renamed over the old one, and the directory synced, so that a crash or
// a power cut leaves the old file or the new one, never half of one. A file that cannot be read
// is kept for a person to look at, renamed aside with the time, and the daemon goes on without
// schedules rather than overwrite it.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "daemon/schedules/run_record.hpp"
#include "daemon/schedules/schedule.hpp"
#include "daemon/schedules/time_zone.hpp"

namespace dustel::schedules {

/// How many runs the history keeps.
inline constexpr std::size_t HISTORY_LENGTH = 50;

/// What the file holds.
struct ScheduleBook {
    /// All schedules held back at once (holidays), each keeping its own `enabled`.
    bool paused = false;
    std::vector<Schedule> schedules{};
    /// The last runs, oldest first.
    std::deque<RunRecord> history{};

    /// Appends `run` to the history, dropping the oldest beyond HISTORY_LENGTH.
    void record(RunRecord run);
    bool operator==(const ScheduleBook&) const = default;
};

class ScheduleStore {
  public:
    static constexpr std::string_view FILE_NAME = "schedules.json";

    /// The file in `directory`; the history's times are written in `zone`.
    ScheduleStore(std::filesystem::path directory, TimeZone zone);

    std::filesystem::path path() const { return directory_ / FILE_NAME; }

    /// What the file holds; an empty book when there is none. A file that cannot be read is
    /// renamed to schedules.json.corrupt-<now, UTC, as 20270329T080000Z>, named in one ERROR
    /// line, and an empty book is returned.
    ScheduleBook load(std::chrono::system_clock::time_point now) const;
    /// Replaces the file with `book` durably; a failure is thrown as std::system_error naming
    /// the file, and leaves the old file as it was.
    void save(const ScheduleBook& book) const;

    /// Called once the new content is written and synced and before it replaces the old file:
    /// the tests end a process there.
    std::function<void()> before_rename{};

  private:
    std::filesystem::path directory_;
    TimeZone zone_;
};

}  // namespace dustel::schedules
