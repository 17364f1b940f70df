/*
 * Resolves the credentials from one source: the command line as soon as one of the three is given,
 * else the file. Both paths fill a Target and check it with missing_of, so an incomplete set comes
 * back as a TargetProblem. Version, port, control socket and the note on who can read the file are
 * set on the file path alone; otherwise the defaults of Target stand.
 */
#include "program/target.hpp"

#include <exception>

namespace dustel::program {
namespace {

std::string missing_of(const Target& target) {
    return missing_names(target.device_id.empty(), target.ip.empty(), target.local_code.empty());
}

// `kept` is written just before the successful return, so a problem leaves the caller's object as
// it was.
std::variant<Target, TargetProblem> from_file(const std::string& path, CredentialsFile* kept) {
    CredentialsFile file;
    Credentials credentials;
    try {
        file = read_credentials_file(path);
        credentials = credentials_of(file);
    } catch (const ConfigFileNotFound&) {
        return TargetProblem{
            "missing credentials: device_id, ip, local_code (no credentials file " + path +
            "; give -c CONFIG, or --device_id, --ip and --local_code)"};
    } catch (const MissingConfigKeys& error) {
        return TargetProblem{"missing credentials: " + error.keys + " (not in " + path + ")"};
    } catch (const std::exception& error) {
        // Unreadable, or not UTF-8: the text names the path and the reason, no content.
        return TargetProblem{"cannot read credentials: " + std::string(error.what())};
    }
    Target target{credentials.device_id, credentials.ip, credentials.local_code};
    // An empty value is reported apart from an absent key, so that the text says which of the two
    // to look for.
    if (const std::string missing = missing_of(target); !missing.empty())
        return TargetProblem{"missing credentials: " + missing + " (empty in " + path + ")"};
    try {
        target.version = credentials_version(credentials);
        target.port = credentials_port(credentials, path);
    } catch (const BadCredential& error) {
        return TargetProblem{error.what()};
    }
    // Moving out of `credentials` waits until the version and port have been read from it.
    target.control_socket = std::move(credentials.control_socket);
    target.file_open_to_others = std::move(credentials.open_to_others);
    if (kept) *kept = std::move(file);
    return target;
}

}  // namespace

std::string Target::where() const {
    return device_id + " at " + ip + ":" + std::to_string(port);
}

std::variant<Target, TargetProblem> resolve_target(const GivenCredentials& given,
                                                   const std::string& config,
                                                   CredentialsFile* file) {
    if (given.device_id.empty() && given.ip.empty() && given.local_code.empty())
        return from_file(config, file);
    // As in dustel, credentials on the command line switch the file off entirely.
    Target target{given.device_id, given.ip, given.local_code};
    // Giving the address alone ends here, even when the file holds the other two values.
    if (const std::string missing = missing_of(target); !missing.empty())
        return TargetProblem{"missing credentials: " + missing +
                             " (some are given on the command line, so " + config +
                             " is not read)"};
    return target;
}

}  // namespace dustel::program
