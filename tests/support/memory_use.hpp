#pragma once
// How much memory this process holds, for tests that check that an episode gives back what it
// took, or never took it.
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <string>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace dustel::test {

/// Bytes of heap in use. AddressSanitizer replaces malloc, and glibc's figures then stay
/// still, so its own allocator is asked instead. Blocks large enough to be mapped on their own
/// (hblkhd) are in use too.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

/// Resident memory of this process, in bytes, as /proc/self/statm counts it.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// The most this process has held resident since it started or since reset_peak_resident(),
/// in bytes (VmHWM of /proc/self/status).
inline std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kilobytes = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

/// Starts the peak over from what is resident now; false where the kernel does not allow it.
inline bool reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace dustel::test
