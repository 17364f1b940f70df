#include "service/outcome.hpp"

#include "tuya/codec/duration_text.hpp"

namespace dustel::service {

std::string outcome_text(const Outcome& outcome) {
    switch (outcome.kind) {
        case Outcome::Kind::acknowledged:
            return {};
        case Outcome::Kind::refused:
            return "the vacuum refused it with return code " + std::to_string(outcome.return_code);
        case Outcome::Kind::no_answer:
            return "the vacuum did not answer within " + tuya::duration_text(outcome.waited);
        case Outcome::Kind::link_ended:
            // It was sent: whether the vacuum carried it out is not known.
            return "the link to the vacuum ended before it answered; it may have carried the "
                   "command out";
        case Outcome::Kind::not_connected:
            return outcome.reason.empty() ? "the vacuum is not connected" : outcome.reason;
        case Outcome::Kind::invalid_argument:
            return outcome.reason;
        case Outcome::Kind::cancelled:
            // Sent too, and the wait cut off: the program stopping, say.
            break;
    }
    return "the wait for the vacuum's answer was ended; it may have carried the command out";
}

}  // namespace dustel::service
