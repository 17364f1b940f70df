#pragma once
// Subscribers to what the service tells (reports, link changes), each held by an RAII handle:
// dropping the handle unsubscribes. A subscriber may drop its own handle or another one while
// being told, and one that throws is logged and does not stop the others being told.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace dustel::service {

class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> unsubscribe);
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    /// Unsubscribes now; idempotent.
    void reset();
    explicit operator bool() const { return static_cast<bool>(unsubscribe_); }

  private:
    std::function<void()> unsubscribe_;
};

/// Logs a subscriber's failure; notification goes on.
void report_subscriber_failure(std::exception_ptr failure);

template <typename... Event>
class Subscribers {
  public:
    using Handler = std::function<void(const Event&...)>;

    /// `on_empty` runs when the last subscriber leaves (the list may be gone by then).
    explicit Subscribers(std::function<void()> on_empty = {}) : state_(std::make_shared<State>()) {
        state_->on_empty = std::move(on_empty);
    }

    Subscription add(Handler handler) {
        auto entry = std::make_shared<Entry>(Entry{std::move(handler), true});
        state_->entries.push_back(entry);
        return Subscription([weak = std::weak_ptr<State>(state_), entry] {
            entry->active = false;
            const auto state = weak.lock();
            if (!state) return;
            std::erase(state->entries, entry);
            if (state->entries.empty() && state->on_empty) state->on_empty();
        });
    }

    void notify(const Event&... event) const {
        // A copy: the list may change while it is walked.
        const auto entries = state_->entries;
        for (const auto& entry : entries) {
            if (!entry->active) continue;
            try {
                entry->handler(event...);
            } catch (...) {
                report_subscriber_failure(std::current_exception());
            }
        }
    }

    bool empty() const { return state_->entries.empty(); }

  private:
    struct Entry {
        Handler handler;
        bool active;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
        std::function<void()> on_empty;
    };
    std::shared_ptr<State> state_;
};

}  // namespace dustel::service
