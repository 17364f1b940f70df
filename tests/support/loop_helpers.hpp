#pragma once
// Driving one io_context from a test: every wait is bounded.
#include <malloc.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "tuya/codec/log.hpp"

namespace dustel::test {

/// Runs the loop until `done` holds or `limit` has passed; returns whether it holds.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Runs the loop for `span`, whatever happens.
inline void run_for(asio::io_context& io, std::chrono::milliseconds span) {
    io.restart();
    io.run_for(span);
}

/// Runs a coroutine to its end on the loop (bounded), rethrowing its failure.
template <typename Awaitable>
void run_task(asio::io_context& io, Awaitable task,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
    });
    if (!run_until(
            io, [&] { return finished; }, limit))
        throw std::runtime_error("task timed out");
    if (failure) std::rethrow_exception(failure);
}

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

/// Collects the logger's lines while alive, at DEBUG level.
class LogCapture {
  public:
    LogCapture() {
        tuya::log::configure(tuya::log::Level::debug);
        tuya::log::set_output([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() {
        tuya::log::set_output({});
        tuya::log::configure(tuya::log::Level::info);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::size_t count(std::string_view line) const {
        std::size_t n = 0;
        for (const auto& l : lines)
            if (l == line) ++n;
        return n;
    }
    std::size_t count_prefix(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines)
            if (l.starts_with(prefix)) ++n;
        return n;
    }
    std::vector<std::string> lines;
};

}  // namespace dustel::test
