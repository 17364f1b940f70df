#pragma once
// What became of one command a front end of the daemon (the web page, the MQTT bridge) gave the
// vacuum: the one answer every front end turns into its own form.
#include <string>
#include <string_view>

namespace dustel::daemon {

struct CommandOutcome {
    enum class Kind {
        /// The vacuum acknowledged the set.
        acknowledged,
        /// The vacuum answered with a failing return code.
        refused,
        /// Sent, and no answer came: none within the wait, or the wait was cut off (the link
        /// ended, dusteld stopped). The vacuum may have carried it out.
        no_answer,
        /// Not sent: the vacuum's link is down, nothing was written.
        not_connected,
        /// Not sent: not a command of the table, or a value outside the vacuum's values.
        invalid,
    };
    Kind kind = Kind::invalid;
    /// The vacuum's return code, when refused.
    int return_code = 0;
    /// In words, for people: what was wrong with the command, or what the link said.
    std::string message{};

    bool operator==(const CommandOutcome&) const = default;
};

/// The outcome's name where it is shown to programs: "acknowledged", "refused", "no_answer",
/// "not_connected", "invalid".
std::string_view outcome_name(CommandOutcome::Kind kind);

}  // namespace dustel::daemon
