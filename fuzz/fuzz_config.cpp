// parse_dustel_config on a file holding the input. The file exists and can be read, so the only
// failures allowed are a missing key (std::invalid_argument) and text that is not UTF-8
// (std::system_error); the UTF-8 verdict must agree with the protocol client's own validator.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.hpp"
#include "program/credentials.hpp"
#include "program/text.hpp"
#include "tuya/codec/utf8.hpp"

namespace {

// An anonymous in-memory file, reached by path through /proc; a temporary file where there is
// no memfd. Either way nothing is left behind on disk after the run.
struct InputFile {
    int fd = -1;
    std::string path;

    InputFile() {
        fd = ::memfd_create("dustel-fuzz-config", MFD_CLOEXEC);
        if (fd >= 0) {
            path = "/proc/self/fd/" + std::to_string(fd);
            return;
        }
        std::string pattern = "/tmp/dustel-fuzz-config-XXXXXX";
        fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        path = pattern;
        std::atexit([] { ::unlink(instance().path.c_str()); });
    }

    static InputFile& instance() {
        static InputFile file;
        return file;
    }

    const std::string& write(std::string_view content) {
        if (::ftruncate(fd, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done,
                                       static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        return path;
    }
};

void check_value(std::string_view value, std::string_view content) {
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(dustel::program::text::strip(value) == value);
    FUZZ_CHECK(content.find(value) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = dustel::fuzz::as_text(data, size);
    const std::string& path = InputFile::instance().write(content);
    const bool utf8 = !tuya::utf8_error(content).has_value();
    try {
        const auto credentials = dustel::program::parse_dustel_config(path);
        FUZZ_CHECK(utf8);
        check_value(credentials.device_id, content);
        check_value(credentials.ip, content);
        check_value(credentials.local_code, content);
        for (const auto* optional :
             {&credentials.version, &credentials.port, &credentials.control_socket})
            if (*optional) check_value(**optional, content);
    } catch (const std::system_error& error) {
        FUZZ_CHECK(error.code() == std::errc::illegal_byte_sequence);
        FUZZ_CHECK(!utf8);
    } catch (const std::invalid_argument& error) {
        FUZZ_CHECK(utf8);
        // The text names keys only, never a value from the file.
        const std::string_view message = error.what();
        bool known = false;
        for (const char* keys :
             {"device_id, ip, local_code", "device_id, ip", "device_id, local_code",
              "ip, local_code", "device_id", "ip", "local_code"}) {
            known = known || message == "Missing keys in config: " + std::string(keys);
        }
        FUZZ_CHECK(known);
    }
    return 0;
}
