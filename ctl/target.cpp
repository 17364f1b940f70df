#include "ctl/target.hpp"

#include <charconv>
#include <exception>
#include <system_error>

#include "cli/config.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::ctl {
namespace {

std::string missing_names(const Target& target) {
    std::string names;
    for (const auto& [name, value] :
         {std::pair{"device_id", &target.device_id}, std::pair{"ip", &target.ip},
          std::pair{"local_code", &target.local_code}}) {
        if (!value->empty()) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

std::variant<Target, Exit> from_file(const std::string& path) {
    cli::Credentials credentials;
    try {
        credentials = cli::parse_dustel_config(path);
    } catch (const cli::ConfigFileNotFound&) {
        return usage_error("missing credentials: device_id, ip, local_code (no credentials file " +
                           path + "; give -c CONFIG, or --device_id, --ip and --local_code)");
    } catch (const cli::MissingConfigKeys& error) {
        return usage_error("missing credentials: " + error.keys + " (not in " + path + ")");
    } catch (const std::exception& error) {
        // Unreadable, or not UTF-8: the text names the path and the reason, no content.
        return usage_error("cannot read credentials: " + std::string(error.what()));
    }
    Target target{credentials.device_id, credentials.ip, credentials.local_code};
    if (const std::string missing = missing_names(target); !missing.empty())
        return usage_error("missing credentials: " + missing + " (empty in " + path + ")");
    if (credentials.version) {
        const auto version = tuya::parse_supported_version(*credentials.version);
        if (!version)
            return usage_error("version in " + path + " must be one of " +
                               std::string(tuya::SUPPORTED_VERSIONS) + ", not " +
                               tuya::literal_text(*credentials.version));
        target.version = *version;
    }
    if (credentials.port) {
        const auto port = parse_port(*credentials.port);
        if (!port)
            return usage_error("port in " + path + " must be a number from 1 to 65535, not " +
                               tuya::literal_text(*credentials.port));
        target.port = *port;
    }
    target.control_socket = std::move(credentials.control_socket);
    return target;
}

}  // namespace

std::string Target::where() const {
    return device_id + " at " + ip + ":" + std::to_string(port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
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
