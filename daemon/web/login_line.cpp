/*
 * Lets logins through one at a time, at least the spacing apart, in order of arrival. turn passes
 * at once when the line is free; otherwise it queues a Waiter and suspends until the gate timer's
 * release, or close, cancels that waiter's timer. The state is shared with the handlers and
 * suspended coroutines and has no lock, so calls and handlers must not run at the same time.
 */
#include "daemon/web/login_line.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <system_error>

namespace dustel::web {
namespace {

using Clock = std::chrono::steady_clock;

struct Waiter {
    enum class Outcome { waiting, turn, gone };

    // An expiry at max() does not come in practice, so the timer serves as a signal that cancel()
    // raises.
    explicit Waiter(const asio::any_io_executor& executor)
        : wake(executor, Clock::time_point::max()) {}

    // Woken by cancelling: its outcome says why.
    asio::steady_timer wake;
    std::function<bool()> present;
    Outcome outcome = Outcome::waiting;
};

}  // namespace

struct LoginLine::State : std::enable_shared_from_this<State> {
    // The gate takes this->executor because the parameter of that name has been moved from;
    // executor must stay declared before gate to be built first.
    State(asio::any_io_executor executor, std::chrono::milliseconds spacing)
        : executor(std::move(executor)), spacing(spacing), gate(this->executor) {}

    // A newcomer may not overtake a waiter or an armed gate. turned tells a real last_turn from
    // its initial value, so the first login passes without a wait.
    bool free_now(Clock::time_point now) const {
        return waiting.empty() && !gate_armed && (!turned || now >= last_turn + spacing);
    }

    void arm() {
        if (gate_armed || waiting.empty() || closed) return;
        gate_armed = true;
        gate.expires_at(turned ? last_turn + spacing : Clock::now());
        // The handler holds the state, so it may run after the LoginLine is gone. Cancelling the
        // gate brings an error here, and nobody is released.
        gate.async_wait([self = shared_from_this()](std::error_code error) {
            self->gate_armed = false;
            if (!error) self->release();
        });
    }

    // Gives one turn to the first waiter still present. Those gone are dropped on the way and use
    // up no spacing. With 1 s spacing and a turn at 0 s, logins arriving at 0.2 s and 0.3 s pass
    // at about 1 s and 2 s.
    void release() {
        const auto now = Clock::now();
        while (!waiting.empty()) {
            const auto next = std::move(waiting.front());
            waiting.pop_front();
            if (next->present && !next->present()) {
                next->outcome = Waiter::Outcome::gone;
                next->wake.cancel();
                continue;
            }
            next->outcome = Waiter::Outcome::turn;
            next->wake.cancel();
            turned = true;
            last_turn = now;
            break;
        }
        arm();
    }

    // Waiters keep the outcome waiting, which makes their turn throw operation_aborted rather than
    // return an answer.
    void close() {
        closed = true;
        gate.cancel();
        for (const auto& waiter : waiting) waiter->wake.cancel();
        waiting.clear();
    }

    asio::any_io_executor executor;
    std::chrono::milliseconds spacing;
    asio::steady_timer gate;
    bool gate_armed = false;
    bool closed = false;
    bool turned = false;
    Clock::time_point last_turn{};
    std::deque<std::shared_ptr<Waiter>> waiting{};
};

LoginLine::LoginLine(asio::any_io_executor executor, std::chrono::milliseconds spacing)
    : state_(std::make_shared<State>(std::move(executor), spacing)) {}

LoginLine::~LoginLine() {
    state_->close();
}

std::size_t LoginLine::waiting() const {
    return state_->waiting.size();
}

asio::awaitable<bool> LoginLine::turn(std::function<bool()> present) {
    // The copy keeps the state alive while this coroutine is suspended, even when the LoginLine is
    // destroyed meanwhile.
    const auto state = state_;
    const auto now = Clock::now();
    if (state->closed) throw std::system_error(asio::error::operation_aborted);
    if (state->free_now(now)) {
        state->turned = true;
        state->last_turn = now;
        co_return true;
    }
    const auto waiter = std::make_shared<Waiter>(state->executor);
    waiter->present = std::move(present);
    state->waiting.push_back(waiter);
    state->arm();
    std::error_code woken;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    // The error code is set aside because each wake is a cancellation; only the outcome, set
    // before cancel(), tells a turn from a departure.
    switch (waiter->outcome) {
        case Waiter::Outcome::turn:
            co_return true;
        case Waiter::Outcome::gone:
            co_return false;
        case Waiter::Outcome::waiting:
            break;
    }
    // Cancelled while in line: its place goes to the next.
    std::erase(state->waiting, waiter);
    throw std::system_error(asio::error::operation_aborted);
}

}  // namespace dustel::web
