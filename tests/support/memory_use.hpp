#pragma once
// How much memory this process holds, for tests that check that an episode gives back what it
// took.
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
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

}  // namespace dustel::test
