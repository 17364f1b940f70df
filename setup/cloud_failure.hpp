#pragma once
// What the user reads when the cloud refuses: the codes people meet, in their words, with what
// to do about each; any other code with the cloud's own message.
#include <cstdint>
#include <string>

#include "setup/cloud_client.hpp"

namespace dustel::setup {

/// Where the requests went, for the texts that name it.
struct CloudPlace {
    /// The region given with --region; empty when only --api-url was.
    std::string region;
    /// The host the requests went to.
    std::string host;
};

/// A refused signature is the clock's fault, not the secret's, when the two clocks differ by
/// at least this much: the cloud takes requests from a few minutes either side of its time.
inline constexpr std::int64_t CLOCK_OFF_MS = 60'000;

/// One line, without the program's name: what went wrong and what to do.
std::string refusal_text(const CloudRefusal& refusal, const CloudPlace& place);

}  // namespace dustel::setup
