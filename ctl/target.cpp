#include "ctl/target.hpp"

#include <exception>

#include "program/credentials.hpp"

namespace dustel::ctl {
namespace {

std::string missing_names(const Target& target) {
    return program::missing_names(target.device_id.empty(), target.ip.empty(),
                                  target.local_code.empty());
}

std::variant<Target, Exit> from_file(const std::string& path) {
    program::Credentials credentials;
    try {
        credentials = program::parse_dustel_config(path);
    } catch (const program::ConfigFileNotFound&) {
        return usage_error("missing credentials: device_id, ip, local_code (no credentials file " +
                           path + "; give -c CONFIG, or --device_id, --ip and --local_code)");
    } catch (const program::MissingConfigKeys& error) {
        return usage_error("missing credentials: " + error.keys + " (not in " + path + ")");
    } catch (const std::exception& error) {
        // Unreadable, or not UTF-8: the text names the path and the reason, no content.
        return usage_error("cannot read credentials: " + std::string(error.what()));
    }
    Target target{credentials.device_id, credentials.ip, credentials.local_code};
    if (const std::string missing = missing_names(target); !missing.empty())
        return usage_error("missing credentials: " + missing + " (empty in " + path + ")");
    try {
        target.version = program::credentials_version(credentials);
        target.port = program::credentials_port(credentials, path);
    } catch (const program::BadCredential& error) {
        return usage_error(error.what());
    }
    target.control_socket = std::move(credentials.control_socket);
    return target;
}

}  // namespace

std::string Target::where() const {
    return device_id + " at " + ip + ":" + std::to_string(port);
}

std::variant<Target, Exit> resolve_target(const Invocation& invocation) {
    if (invocation.device_id.empty() && invocation.ip.empty() && invocation.local_code.empty())
        return from_file(invocation.config);
    // As in dustel, credentials on the command line switch the file off entirely.
    Target target{invocation.device_id, invocation.ip, invocation.local_code};
    if (const std::string missing = missing_names(target); !missing.empty())
        return usage_error("missing credentials: " + missing +
                           " (some are given on the command line, so " + invocation.config +
                           " is not read)");
    return target;
}

}  // namespace dustel::ctl
