#include "daemon/settings.hpp"

#include <cstdlib>
#include <string>

namespace dustel::daemon {
namespace {

// The daemon's own keys of the credentials file; nothing for a usage error's text.
std::optional<std::string> read_own_settings(DaemonSettings& settings,
                                             const program::CredentialsFile& file,
                                             const std::string& path) {
    try {
        settings.mqtt = mqtt::parse_settings(file.lookup(), settings.device_id);
        const auto lookup = file.lookup();
        settings.web =
            web::web_settings({lookup("http"), lookup("http_password"), lookup("http_hosts")});
        if (const auto name = lookup("timezone")) {
            settings.time_zone = schedules::TimeZone::named(*name);
            if (!settings.time_zone)
                return "timezone: the system knows no time zone \"" + *name +
                       "\" (a name like Europe/Berlin, as in /usr/share/zoneinfo) (in " + path +
                       ")";
        }
        if (const auto directory = lookup("state_directory")) {
            if (directory->empty() || directory->front() != '/')
                return "state_directory: \"" + *directory + "\" is not an absolute path (in " +
                       path + ")";
            settings.state_directory = *directory;
        }
    } catch (const mqtt::SettingsError& error) {
        return std::string(error.what()) + " (in " + path + ")";
    } catch (const web::WebSettingError& error) {
        return std::string(error.what()) + " (in " + path + ")";
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path default_state_directory(const char* systemd_value) {
    if (systemd_value != nullptr) {
        const std::string_view value(systemd_value);
        const auto first = value.substr(0, value.find(':'));
        if (!first.empty() && first.front() == '/') return std::filesystem::path(first);
    }
    return std::filesystem::path(DaemonSettings::DEFAULT_STATE_DIRECTORY);
}

std::variant<DaemonSettings, program::Exit> resolve_settings(const Invocation& invocation) {
    // As in dustelctl, credentials on the command line switch the file off entirely, and with
    // it the daemon's own settings.
    program::CredentialsFile file;
    auto resolved = program::resolve_target(
        {invocation.device_id, invocation.ip, invocation.local_code}, invocation.config, &file);
    if (auto* problem = std::get_if<program::TargetProblem>(&resolved))
        return usage_error(problem->text);
    DaemonSettings settings;
    settings.state_directory = default_state_directory(std::getenv("STATE_DIRECTORY"));
    static_cast<program::Target&>(settings) = std::get<program::Target>(std::move(resolved));
    const bool from_file =
        invocation.device_id.empty() && invocation.ip.empty() && invocation.local_code.empty();
    if (from_file) {
        // The key and the passwords in a file others may read are no secret: it is refused
        // before any of them is used.
        if (settings.file_open_to_others)
            return usage_error(
                program::open_credentials_text(invocation.config, *settings.file_open_to_others));
        if (auto problem = read_own_settings(settings, file, invocation.config))
            return usage_error(*problem);
    }
    return settings;
}

}  // namespace dustel::daemon
