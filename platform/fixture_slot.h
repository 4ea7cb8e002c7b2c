// A value that tests put in place of what the system says, read by any thread.
#pragma once

#include <mutex>
#include <utility>

namespace platform {

template <typename T>
class FixtureSlot {
  public:
    // Puts `value` in place and gives back the one before it.
    T Exchange(T value) {
        const std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }

    T Get() const {
        const std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace platform
