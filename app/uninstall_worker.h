// The uninstall worker: the game's registry entries and shortcuts, then the
// installation tree with progress, the finish page and the answers' report.
// It runs on a thread of its own and reaches the window only through
// IUninstallView, whose calls must be safe from that thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class UninstallController;

class IUninstallView {
  public:
    // The progress bar's value and the percent text ("37%").
    virtual void SetProgress(int value, const std::u16string& text) = 0;
    // Makes page `step` (1 to 4) the only visible one.
    virtual void ShowStep(int step) = 0;
    // The questionnaire's answers; the window no longer changes them once the
    // worker runs.
    virtual std::int32_t AnswerBits() const = 0;
    virtual std::u16string OtherReasonText() const = 0;
    // The installation folder must not be removed: nothing was, and `message`
    // tells the player why.
    virtual void RefuseUninstall(const std::u16string& message) = 0;

    virtual ~IUninstallView() = default;
};

// The exit status of a wizard that refused its installation folder.
inline constexpr int kRefusedFolderExitCode = 2;

// When `installDir` must never be removed: the message that tells the player
// why, also written to stderr. The wizard asks before it shows anything, the
// worker again before it removes anything.
std::optional<std::u16string> RefuseProtectedFolder(const std::filesystem::path& installDir);

// Everything the worker does, on the calling thread, told in the log
// (`logFile`, or a new file in the log folder) from the first removal on.
void RunUninstall(UninstallController& controller, IUninstallView& view,
                  const std::optional<std::filesystem::path>& logFile = std::nullopt);

// Starts RunUninstall on a thread of its own, which nothing waits for; false
// when the thread cannot be started.
bool StartUninstallWorker(UninstallController& controller, IUninstallView& view);
