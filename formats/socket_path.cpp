/*
 * Settles where the control socket lies, who could tamper with its directory, and how the path is
 * put into a socket address. The steps are separate and take plain values: a path from the first
 * can be cut to its directory for the ownership check and turned into an address. Bad ids and
 * paths throw, while a directory that fails its check is reported as a returned text.
 */
#include "formats/socket_path.hpp"

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tuya/codec/literal.hpp"

namespace dustel::formats {
namespace {

bool file_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

}  // namespace

std::string control_socket_path(const std::optional<std::string>& configured,
                                std::string_view device_id, std::string_view directory) {
    // A configured path is taken as it stands; the rules for the id below do not apply to it.
    if (configured) return *configured;
    // The id comes from a file or the command line and becomes part of a path that a service
    // running as root may create and remove: "../" or a '/' must not take it elsewhere.
    if (device_id.empty() || device_id.front() == '.' ||
        !std::all_of(device_id.begin(), device_id.end(), file_name_character))
        throw std::invalid_argument("the device id " + tuya::literal_text(device_id) +
                                    " cannot name a file in " + std::string(directory) +
                                    " (set control_socket in the credentials file)");
    return std::string(directory) + "/" + std::string(device_id) + ".sock";
}

std::string socket_directory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // The root keeps its slash, since cutting at 0 would leave an empty name: "/a.sock" gives "/",
    // "/run/a.sock" gives "/run".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::string> directory_open_to_others(const std::string& directory, uid_t trusted) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0)
        return "its directory " + directory + ": " + std::strerror(errno);
    if (status.st_uid != 0 && status.st_uid != trusted)
        return "its directory " + directory + " belongs to uid " + std::to_string(status.st_uid);
    // One write bit for group or others is enough: 0755 passes, 0775 does not. The mask drops the
    // file type from the mode shown, so 041777 reads 1777.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("its directory {} may be written by other users (mode {:04o})",
                           directory, status.st_mode & 07777);
    return std::nullopt;
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) throw std::invalid_argument("the path is empty");
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("the path holds a NUL");
    // A path as long as sun_path is refused too, because the last byte must stay the zero set at
    // the start: it ends the string after the copy below.
    if (path.size() >= sizeof address.sun_path)
        throw std::invalid_argument("the path is longer than " +
                                    std::to_string(sizeof address.sun_path - 1) + " bytes");
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

}  // namespace dustel::formats
