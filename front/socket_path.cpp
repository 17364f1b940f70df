#include "front/socket_path.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tuya/codec/literal.hpp"

namespace dustel::front {
namespace {

bool file_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

}  // namespace

std::string control_socket_path(const std::optional<std::string>& configured,
                                std::string_view device_id) {
    if (configured) return *configured;
    // The id comes from a file or the command line and becomes part of a path that a service
    // running as root may create and remove: "../" or a '/' must not take it elsewhere.
    if (device_id.empty() || device_id.front() == '.' ||
        !std::all_of(device_id.begin(), device_id.end(), file_name_character))
        throw std::invalid_argument("the device id " + tuya::literal_text(device_id) +
                                    " cannot name a file in " +
                                    std::string(CONTROL_SOCKET_DIRECTORY) +
                                    " (set control_socket in the credentials file)");
    return std::string(CONTROL_SOCKET_DIRECTORY) + "/" + std::string(device_id) + ".sock";
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) throw std::invalid_argument("the path is empty");
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("the path holds a NUL");
    if (path.size() >= sizeof address.sun_path)
        throw std::invalid_argument("the path is longer than " +
                                    std::to_string(sizeof address.sun_path - 1) + " bytes");
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

}  // namespace dustel::front
