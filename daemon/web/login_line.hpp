#pragma once
// Password checks one at a time, for when many logins fail: in the order the logins came, each
// a spacing after the one before, so that guesses come no faster however many addresses send
// them. A login whose client has gone gives its turn up without a wait, so that the wait of one
// still there is bounded by the connections waiting with it, not by what was sent and dropped.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dustel::web {

class LoginLine {
  public:
    LoginLine(asio::any_io_executor executor, std::chrono::milliseconds spacing);
    /// The logins still waiting end with operation_aborted.
    ~LoginLine();
    LoginLine(const LoginLine&) = delete;
    LoginLine& operator=(const LoginLine&) = delete;

    /// Waits for a login's turn: true when its password may be checked now, false when
    /// `present` said at its turn that its client has gone. Throws std::system_error
    /// (operation_aborted) when the wait is cancelled. The awaitable may outlive the line.
    asio::awaitable<bool> turn(std::function<bool()> present);
    /// Logins waiting for their turn.
    std::size_t waiting() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dustel::web
