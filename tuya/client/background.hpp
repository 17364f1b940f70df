#pragma once
// Background tasks: started on the event loop, awaited by nobody. A failure ends only the task
// and is reported here, as an ERROR line, so that no exception vanishes silently.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <memory>

namespace tuya {

void report_task_failure(std::exception_ptr failure);

/// Starts `task` on a later turn of the loop; tasks start in the order they were spawned.
/// `task` must own what it touches (a free coroutine taking its arguments by value).
inline void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    // co_spawn alone would run the task's first step at once when called on the loop's thread;
    // posting it keeps the caller running until its next wait. That is what lets a connect's
    // caller put its own frame on the wire before the new connection's ping and status query,
    // and a frame's handlers take their first step before the next frame is read.
    asio::post(executor, [executor, task = std::move(task)]() mutable {
        asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
            if (failure) report_task_failure(failure);
        });
    });
}

/// `task`, keeping `owner` alive until it ends: for member coroutines of `owner`.
inline asio::awaitable<void> holding(std::shared_ptr<const void> owner,
                                     asio::awaitable<void> task) {
    (void)owner;
    co_await std::move(task);
}

/// Starts a member coroutine of `owner` as a background task that keeps its object alive.
inline void spawn(const asio::any_io_executor& executor, std::shared_ptr<const void> owner,
                  asio::awaitable<void> task) {
    spawn(executor, holding(std::move(owner), std::move(task)));
}

}  // namespace tuya
