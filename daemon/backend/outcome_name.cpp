/*
 * Reduces the service's kinds of outcome to the five words shown to programs, several kinds
 * sharing one.
 */
#include "daemon/backend/outcome_name.hpp"

namespace dustel::daemon {

std::string_view outcome_name(const service::Outcome& outcome) {
    switch (outcome.kind) {
        case service::Outcome::Kind::acknowledged:
            return "acknowledged";
        case service::Outcome::Kind::refused:
            return "refused";
        // The bridge also reports a backend that threw as cancelled, so that case is named here
        // too.
        case service::Outcome::Kind::no_answer:
        case service::Outcome::Kind::link_ended:
        case service::Outcome::Kind::cancelled:
            return "no_answer";
        case service::Outcome::Kind::not_connected:
            return "not_connected";
        case service::Outcome::Kind::invalid_argument:
            break;
    }
    return "invalid";
}

}  // namespace dustel::daemon
