#pragma once
// A directory of the test's own under the temporary directory, made afresh with a name no other
// test (or run) can have, and removed with everything in it when the test is done, also after a
// test took permissions away inside it.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace dustel::test {

/// For a directory of the test's own which other users may enter: where a socket's own mode is
/// what keeps them out, not the directory's.
inline constexpr mode_t OTHERS_MAY_ENTER = 0755;

class TemporaryDirectory {
  public:
    /// Named `prefix`-XXXXXX. Made only the user's (0700); `mode` opens it further, as 0755 for a
    /// directory other users may enter.
    explicit TemporaryDirectory(std::string_view prefix = "dustel-test", mode_t mode = 0700) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
        if (mode != 0700 && ::chmod(path_.c_str(), mode) != 0)
            throw std::system_error(errno, std::generic_category(), "chmod " + pattern);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// The path of `name` in it; nothing is made.
    std::string file(std::string_view name) const { return (path_ / name).string(); }
    /// Writes `content` to `name` in it, byte for byte, and returns the file's path. The file is
    /// the user's alone (0600), as a credentials file must be for dusteld to take it.
    std::string write(std::string_view name, std::string_view content) const {
        const std::string path = file(name);
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
        if (::chmod(path.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "chmod " + path);
        return path;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace dustel::test
