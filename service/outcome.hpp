#pragma once
// How a set, a command or a query of the vacuum service ended, and that in words: the one text
// for each outcome, which every front end shows, wrapped in its own form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::service {

/// How a set, a command or a query ended.
struct Outcome {
    enum class Kind {
        /// The vacuum acknowledged the set (return code 0 or none), or answered the query.
        acknowledged,
        /// The vacuum answered the set with a return code other than 0.
        refused,
        /// No answer within the reply timeout, while the link stayed up.
        no_answer,
        /// The connection the request went out on ended before the answer came.
        link_ended,
        /// Nothing was sent: the link is down.
        not_connected,
        /// Nothing was sent: no such command, or an argument it does not take.
        invalid_argument,
        /// The wait was ended by cancel(), or the coroutine awaiting it was cancelled; the
        /// request had been sent.
        cancelled,
    };
    Kind kind = Kind::no_answer;
    /// A set: the data points sent, or that would have been. A query: those the reply carries
    /// (null when it carries none).
    tuya::Json dps{};
    /// The vacuum's answer: acknowledged and refused.
    std::optional<tuya::Message> reply{};
    /// refused: the code.
    std::uint32_t return_code = 0;
    /// invalid_argument: why, as a sentence part ("'Bogus' is not a work mode; choose one of:
    /// ..."). not_connected: why, when the send itself failed.
    std::string reason{};
    /// no_answer: how long it waited.
    std::chrono::milliseconds waited{0};

    bool acknowledged() const { return kind == Kind::acknowledged; }
};

/// The outcome in words, for people: "the vacuum did not answer within 5 s". Nothing for an
/// acknowledgement: there is nothing to explain.
std::string outcome_text(const Outcome& outcome);

}  // namespace dustel::service
