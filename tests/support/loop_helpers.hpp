#pragma once
// Driving one io_context from a test: every wait is bounded.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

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

}  // namespace dustel::test
