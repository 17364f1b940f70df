#include "setup/credentials_writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tuya/codec/literal.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::setup {
namespace {

// What a line "key = value" keeps as it is: printable ASCII without spaces, which the reader
// would strip.
bool plain_value(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c <= ' ' || c > '~') return false;
    return true;
}

std::system_error failure(const std::string& what, const std::string& path) {
    return std::system_error(errno, std::generic_category(), what + " " + path);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Into place without replacing what is there: renameat2 where the file system knows it, else a
// hard link, which fails as well when the name is taken.
void move_into_place(const std::string& from, const std::string& to, bool replace) {
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) != 0) throw failure("cannot write", to);
        return;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EINVAL || errno == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
    }
    if (errno == EEXIST) throw FileExists(to + " exists");
    throw failure("cannot write", to);
}

}  // namespace

std::string credentials_text(const SetupDevice& device) {
    const CloudDevice& cloud = device.cloud;
    const std::string who =
        tuya::literal_text(cloud.name) + " (" + tuya::printable_text(cloud.id) + ")";
    if (!plain_value(cloud.id))
        throw std::invalid_argument("the cloud's device id of " + who +
                                    " cannot stand in a credentials file as it is");
    if (cloud.local_key.empty())
        throw std::invalid_argument("the cloud gives no local key for " + who);
    if (cloud.local_key.size() != 16 || !plain_value(cloud.local_key))
        throw std::invalid_argument("the cloud's local key for " + who +
                                    " is not 16 printable characters");
    std::string text = "# " + tuya::printable_text(cloud.name.empty() ? cloud.id : cloud.name);
    if (!cloud.product_name.empty()) text += ", " + tuya::printable_text(cloud.product_name);
    text += ": written by dustel-setup\n";
    text += "device_id = " + cloud.id + "\n";
    // The programs find a device that was not heard by its announcement at every start.
    text +=
        "ip = " + (device.ip && plain_value(*device.ip) ? *device.ip : std::string("auto")) + "\n";
    text += "local_code = " + cloud.local_key + "\n";
    if (device.version && tuya::parse_supported_version(*device.version))
        text += "version = " + *device.version + "\n";
    return text;
}

void write_credentials(const std::string& path, std::string_view text, bool replace) {
    const std::string directory = directory_of(path);
    // Hidden, and in the same directory: a rename within one file system is one step.
    const auto slash = path.rfind('/');
    std::string temporary =
        directory + "/." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".XXXXXX";
    if (!replace && ::access(path.c_str(), F_OK) == 0) throw FileExists(path + " exists");
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw failure("cannot write in", directory);
    bool written = ::fchmod(fd, 0600) == 0;
    for (std::string_view rest = text; written && !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written = written && ::fsync(fd) == 0;
    const int error = errno;
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(temporary.c_str());
        errno = error;
        throw failure("cannot write", path);
    }
    try {
        move_into_place(temporary, path, replace);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is only lasting once the directory holding it is on disk.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw failure("cannot sync the directory of", path);
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    if (!synced) throw failure("cannot sync the directory of", path);
}

}  // namespace dustel::setup
