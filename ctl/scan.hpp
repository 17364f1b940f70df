#pragma once
// dustelctl scan: every device heard on the local network in a window of time, a line as each
// is found, as a table or as JSON lines.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ctl/output.hpp"
#include "tuya/client/discovery_listener.hpp"

namespace dustel::ctl {

struct ScanOptions {
    std::chrono::seconds window{6};
    bool json = false;
    /// Where the countdown goes, a terminal line rewritten in place; none when not a terminal.
    std::function<void(std::string_view text)> countdown;
    tuya::DiscoveryOptions discovery;
};

/// Exit status 0 once the window is over, whatever was heard; 1 when the discovery ports
/// cannot be bound.
asio::awaitable<int> async_scan(ScanOptions options, Output output);

/// One device as the table shows it, and as a JSON line.
std::string scan_table_header();
std::string scan_line(const tuya::Announcement& device);
std::string scan_json(const tuya::Announcement& device);

}  // namespace dustel::ctl
