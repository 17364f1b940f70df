/*
 * Passes the run's device id, address, local code and config to the program's own resolver, and
 * turns any problem it reports into a usage error.
 */
#include "ctl/target.hpp"

namespace dustel::ctl {

std::variant<program::Target, program::Exit> resolve_target(const Invocation& invocation) {
    auto resolved = program::resolve_target(
        {invocation.device_id, invocation.ip, invocation.local_code}, invocation.config);
    if (auto* problem = std::get_if<program::TargetProblem>(&resolved))
        return usage_error(problem->text);
    return std::get<program::Target>(std::move(resolved));
}

}  // namespace dustel::ctl
