#pragma once
// Telling whoever listens: a list of subscribers to one kind of event, and the handle that keeps
// a subscriber on it. A subscriber may end its own subscription or another one while it is being
// told, and may subscribe further ones; those join from the next event on. A subscriber that
// throws is logged and the others are still told: an event never fails its source.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tuya {

/// Ends its subscription when destroyed or reset; safe after its list is gone.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            end_ = std::exchange(other.end_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void reset() {
        if (auto end = std::exchange(end_, {})) end();
    }
    explicit operator bool() const { return static_cast<bool>(end_); }

  private:
    std::function<void()> end_;
};

/// Logs what a subscriber threw (defined with the device's logging).
void report_subscriber_failure(std::exception_ptr failure);

template <typename Event>
class Subscribers {
  public:
    using Function = std::function<void(const Event&)>;

    Subscribers() = default;
    Subscribers(const Subscribers&) = delete;
    Subscribers& operator=(const Subscribers&) = delete;

    Subscription subscribe(Function function) {
        const std::uint64_t id = ++list_->last_id;
        list_->entries.push_back({id, std::make_shared<Function>(std::move(function))});
        return Subscription([list = std::weak_ptr<List>(list_), id] {
            if (const auto held = list.lock())
                std::erase_if(held->entries, [id](const Entry& entry) { return entry.id == id; });
        });
    }

    /// Tells every subscriber present now that is still subscribed when its turn comes.
    void notify(const Event& event) const {
        const auto list = list_;  // a subscriber may destroy the owner of this list
        const std::vector<Entry> present = list->entries;
        for (const Entry& entry : present) {
            if (!list->has(entry.id)) continue;
            try {
                (*entry.function)(event);
            } catch (...) {
                report_subscriber_failure(std::current_exception());
            }
        }
    }

    std::size_t size() const { return list_->entries.size(); }
    bool empty() const { return list_->entries.empty(); }

  private:
    struct Entry {
        std::uint64_t id;
        // Shared, so that a subscriber that ends its own subscription finishes its call.
        std::shared_ptr<Function> function;
    };
    struct List {
        std::vector<Entry> entries;
        std::uint64_t last_id = 0;
        bool has(std::uint64_t id) const {
            for (const Entry& entry : entries)
                if (entry.id == id) return true;
            return false;
        }
    };
    std::shared_ptr<List> list_ = std::make_shared<List>();
};

}  // namespace tuya
