// The event loop: posted messages and control changes first, then SDL's
// events turned into window messages, then due timers, then WM_PAINT for
// windows with invalid parts; when nothing is left it sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace ui {

struct LoopOptions {
    // Return once this holds (a modal box closed).
    std::function<bool()> stop;
    // Return when nothing is left to do instead of sleeping.
    bool returnWhenIdle = false;
    // Sleep at most until then, then return.
    std::optional<std::chrono::steady_clock::time_point> until;
};

// The exit code when WM_QUIT ended the loop; nothing when it returned for
// one of the reasons of `options`.
std::optional<int> RunLoop(const LoopOptions& options);

inline std::optional<int> RunUntilIdle() {
    LoopOptions options;
    options.returnWhenIdle = true;
    return RunLoop(options);
}

inline std::optional<int> RunUntil(std::function<bool()> stop) {
    LoopOptions options;
    options.stop = std::move(stop);
    return RunLoop(options);
}

inline std::optional<int> RunFor(std::chrono::milliseconds duration) {
    LoopOptions options;
    options.until = std::chrono::steady_clock::now() + duration;
    return RunLoop(options);
}

}  // namespace ui
