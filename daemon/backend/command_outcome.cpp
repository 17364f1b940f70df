/*
 * Gives each kind of outcome its fixed word, as a view of a string literal that stays valid for
 * the whole run.
 */
#include "daemon/backend/command_outcome.hpp"

namespace dustel::daemon {

std::string_view outcome_name(CommandOutcome::Kind kind) {
    switch (kind) {
        case CommandOutcome::Kind::acknowledged:
            return "acknowledged";
        case CommandOutcome::Kind::refused:
            return "refused";
        case CommandOutcome::Kind::no_answer:
            return "no_answer";
        case CommandOutcome::Kind::not_connected:
            return "not_connected";
        // Shares the return after the switch, which also catches a value outside the enumeration.
        case CommandOutcome::Kind::invalid:
            break;
    }
    return "invalid";
}

}  // namespace dustel::daemon
