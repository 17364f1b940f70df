#pragma once
// The vacuum service's one wait, the place every program and front end takes it from.
#include <chrono>

namespace dustel::service {

struct ServiceOptions {
    /// How long a set waits for its acknowledgement, and a query for its reply.
    std::chrono::milliseconds reply_timeout{5'000};
};

}  // namespace dustel::service
