#pragma once
// The devices of the cloud project and the announcements on the local network, gathered at
// once on one event loop: the cloud's requests run while the listening does, so a run takes the
// listening's window rather than both one after the other. A failure of the cloud ends the run
// at once; a listening that cannot start only leaves the addresses unknown.
#include <optional>
#include <string>
#include <vector>

#include "setup/cloud_client.hpp"
#include "setup/cloud_failure.hpp"
#include "setup/https_client.hpp"
#include "setup/lan_merge.hpp"

namespace dustel::setup {

struct GatherOptions {
    std::string api_url;
    CloudAccount account;
    HttpsOptions https{};
    /// Where the requests go, for the failure's text.
    CloudPlace place{};
    /// No listening when its window is zero.
    LanScan scan{};
};

struct Gathered {
    /// The cloud's devices, with what the local network told of them.
    std::vector<SetupDevice> devices;
    /// How many of them were heard on the local network.
    std::size_t heard = 0;
    /// Why the cloud gave no devices, one line for the user; nothing when it did.
    std::optional<std::string> failure;
    /// Why nothing was heard: the listening could not start.
    std::optional<std::string> scan_failure;
};

/// Runs both on an event loop of its own, to their end or to the cloud's failure. The
/// account's secret is wiped when it returns.
Gathered gather_devices(GatherOptions options);

}  // namespace dustel::setup
