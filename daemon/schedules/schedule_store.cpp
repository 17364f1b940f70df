/*
 * Keeps the schedule book, its paused flag, schedules and run history, in one JSON file. load
 * checks the whole file and gives an empty book when there is none; a file that fails a check is
 * renamed aside and also gives an empty book. save writes a temporary file, syncs it, renames it
 * over the real one and syncs the directory, in that order, so that a crash leaves either the old
 * book or the new. load reports trouble through the log, save by throwing std::system_error.
 */
#include "daemon/schedules/schedule_store.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "daemon/schedules/schedules_log.hpp"

namespace dustel::schedules {
namespace {

using tuya::Json;

// Raised by a version this dusteld does not know, so that a newer one's file is kept aside.
constexpr int FILE_VERSION = 1;

std::system_error failure(int error, std::string_view what, const std::filesystem::path& path) {
    return std::system_error(error, std::generic_category(),
                             fmt::format("cannot {} {}", what, path.string()));
}

// Closes a descriptor however the function it was opened in ends.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    /// Closes now, for the error close can report after a write.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    // -1 when open failed or close() has run; the destructor then leaves it alone, so no
    // descriptor is closed twice.
    int fd_;
};

// A rename changes the directory, not the file's data, so it is sure to outlast a power cut only
// once the directory itself is synced.
void sync_directory(const std::filesystem::path& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw failure(errno, "sync", directory);
}

Json book_json(const ScheduleBook& book, const TimeZone& zone) {
    Json schedules = Json::array();
    for (const Schedule& schedule : book.schedules) schedules.push_back(schedule_json(schedule));
    Json history = Json::array();
    for (const RunRecord& run : book.history) history.push_back(run_json(run, zone));
    return Json{{"version", FILE_VERSION},
                {"paused", book.paused},
                {"schedules", std::move(schedules)},
                {"history", std::move(history)}};
}

// The book in `json`, or why it is not one.
std::variant<ScheduleBook, std::string> parse_book(const Json& json) {
    if (!json.is_object()) return "it is not a JSON object";
    const auto member = [&](const char* name) -> const Json* {
        const auto found = json.find(name);
        return found == json.end() ? nullptr : &*found;
    };
    const Json* version = member("version");
    if (!version || *version != FILE_VERSION)
        return fmt::format("its version is {}, not {}", version ? version->dump() : "missing",
                           FILE_VERSION);
    const Json* paused = member("paused");
    const Json* schedules = member("schedules");
    const Json* history = member("history");
    if (!paused || !paused->is_boolean()) return "\"paused\" is not true or false";
    if (!schedules || !schedules->is_array()) return "\"schedules\" is not a list";
    if (!history || !history->is_array()) return "\"history\" is not a list";

    ScheduleBook book;
    book.paused = paused->get<bool>();
    std::set<std::string> ids;
    for (const Json& entry : *schedules) {
        const std::size_t number = book.schedules.size() + 1;
        auto parsed = parse_schedule(entry);
        // One bad schedule refuses the whole file, so that load sets it aside entire rather than
        // let the next save drop the part it could not read.
        if (const auto* error = std::get_if<FieldError>(&parsed))
            return fmt::format("schedule {}: {}", number, error->text());
        Schedule schedule = std::get<Schedule>(std::move(parsed));
        // parse_schedule passes over id, so it is read here; entry is known to be an object by
        // now, since parse_schedule refuses anything else.
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            return fmt::format("schedule {} has no id", number);
        schedule.id = id->get<std::string>();
        if (!ids.insert(schedule.id).second)
            return fmt::format("schedule {} has the id of another", number);
        book.schedules.push_back(std::move(schedule));
    }
    for (const Json& entry : *history) {
        auto run = parse_run(entry);
        if (!run) return fmt::format("run {} of the history is not one", book.history.size() + 1);
        // record trims as it goes, so a longer history in the file keeps its last HISTORY_LENGTH
        // runs.
        book.record(std::move(*run));
    }
    return book;
}

// The file's bytes, or why they cannot be had; nothing at all when there is no file.
std::variant<std::monostate, std::string, std::error_code> read_file(
    const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // No file is the normal state before the first save, and is kept apart from other errors,
        // which make load try to move the file aside.
        if (errno == ENOENT) return std::monostate{};
        return std::error_code(errno, std::generic_category());
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        // One read gives at most 8192 bytes: a file of 20000 takes at least three, and a further
        // one that returns 0 marks the end.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::generic_category());
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Split at midnight UTC: 90061 seconds after the epoch is day 1 and 3661 seconds, or 01:01:01,
    // giving 19700102T010101Z.
    const auto moment = floor<seconds>(now);
    const auto day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{moment - day};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), time.hours().count(), time.minutes().count(),
                       time.seconds().count());
}

}  // namespace

void ScheduleBook::record(RunRecord run) {
    // New runs go to the back, so the one dropped from the front is the earliest recorded.
    history.push_back(std::move(run));
    while (history.size() > HISTORY_LENGTH) history.pop_front();
}

ScheduleStore::ScheduleStore(std::filesystem::path directory, TimeZone zone)
    : directory_(std::move(directory)), zone_(std::move(zone)) {}

ScheduleBook ScheduleStore::load(std::chrono::system_clock::time_point now) const {
    const auto file = path();
    auto content = read_file(file);
    if (std::holds_alternative<std::monostate>(content)) return {};
    std::string why;
    if (const auto* error = std::get_if<std::error_code>(&content)) {
        why = error->message();
    } else {
        // With exceptions off, bad text gives a discarded value instead of a throw.
        const Json json = Json::parse(std::get<std::string>(content), nullptr, false);
        if (json.is_discarded()) {
            why = "it is not JSON";
        } else {
            auto book = parse_book(json);
            if (auto* parsed = std::get_if<ScheduleBook>(&book)) return std::move(*parsed);
            why = std::get<std::string>(book);
        }
    }

    // Kept for a person to look at, under a name no earlier one has.
    std::filesystem::path aside = file.string() + ".corrupt-" + utc_stamp(now);
    std::error_code ignored;
    // rename replaces an existing target without asking, so the name has to be free: a second bad
    // file within the same second gets -2 at the end. An error from exists reads as false and ends
    // the search.
    for (int n = 2; std::filesystem::exists(aside, ignored); ++n)
        aside = fmt::format("{}.corrupt-{}-{}", file.string(), utc_stamp(now), n);
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        const std::error_code error(errno, std::generic_category());
        schedules_log.error(
            "{} cannot be read ({}) nor be moved aside ({}); running without "
            "schedules, and the next change replaces it",
            file.string(), why, error.message());
        return {};
    }
    try {
        sync_directory(directory_);
    } catch (const std::system_error&) {
        // The file is aside already; a crash now at worst brings it back for the next start.
    }
    schedules_log.error("{} cannot be read ({}); kept as {}, running without schedules",
                        file.string(), why, aside.string());
    return {};
}

void ScheduleStore::save(const ScheduleBook& book) const {
    const auto file = path();
    const std::string content = book_json(book, zone_).dump(2) + "\n";
    // One name for the temporary file: one daemon writes a state directory, and a file left by
    // a crash is simply written over by the next save.
    const std::filesystem::path temporary = file.string() + ".new";
    // Mode 0600 lets only the owner read or write a newly created file; O_TRUNC empties a leftover
    // one.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw failure(errno, "write", temporary);
    const auto fail = [&](std::string_view what, const std::filesystem::path& path) {
        // Saved first, as unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(error, what, path);
    };
    // write may take only part: of 5000 bytes, 4096 taken leaves 904, sent from offset 4096 in the
    // next round.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail("write", temporary);
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, or a crash could leave the real name on a file whose data never
    // reached the disk. A failed sync skips close here, and the destructor does it.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) throw fail("write", temporary);
    if (before_rename) before_rename();
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw fail("replace", file);
    // If this throws, the new book is already in place under its real name; only its lasting
    // through a crash is uncertain.
    sync_directory(directory_);
}

}  // namespace dustel::schedules
