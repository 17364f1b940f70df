#pragma once
// The web page's view of the daemon's vacuum, over the front ends' one backend: its state and
// reports in the forms dustelctl prints, with what the daemon works out of them (the activity)
// and the values each command takes, from the model: the page's script derives none of it. And
// the battery levels of the last day, kept from the server's start whether or not a page is
// open.
#include <functional>
#include <map>
#include <string>

#include "daemon/backend/vacuum_backend.hpp"
#include "daemon/web/battery_history.hpp"

namespace dustel::web {

/// One event for the page's live stream: its name ("report", "link") and one JSON object.
struct PageEvent {
    std::string name;
    std::string json;
};

class PageView {
  public:
    /// `vacuum` must outlive this.
    explicit PageView(daemon::VacuumBackend& vacuum, BatteryHistory history = BatteryHistory());
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    /// The vacuum's state as one JSON object, as `dustelctl status --json` prints it, with
    /// "connected" and "last_heard", then "activity" (as the bridge tells Home Assistant; null
    /// when unknown) and "commands", the values each command's argument takes:
    /// {"mode":["auto",...],"speed":[...],"move":[...]}.
    std::string state_json() const;
    /// The battery levels kept for the last 24 hours, oldest first: a JSON array of
    /// {"time":"2026-12-16T08:11:43.123Z","level":87}, bounded in length.
    std::string battery_json() const;

    /// Calls `sink` for every report that changed something ("report": the report as
    /// `dustelctl watch --json` prints it, with the "activity" after it) and every change of
    /// the vacuum's link ("link":
    /// {"connected":false,"reason":"...","time":"..."}), until the subscription is destroyed.
    tuya::Subscription watch(std::function<void(const PageEvent&)> sink);

    const BatteryHistory& history() const { return history_; }

  private:
    void told(const service::WatchEvent& event);
    void record_battery(std::chrono::system_clock::time_point time, const tuya::Json& dps);

    daemon::VacuumBackend& vacuum_;
    BatteryHistory history_;
    // What the page has been told of each data point: a refresh that repeats it tells it nothing.
    tuya::Json known_;
    std::map<unsigned, std::function<void(const PageEvent&)>> sinks_;
    unsigned next_sink_ = 0;
    tuya::Subscription watching_;
};

}  // namespace dustel::web
