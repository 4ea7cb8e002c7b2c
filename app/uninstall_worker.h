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

// Whether the player asked for the game to go into the trash instead of
// being deleted.
bool TrashAskedFor(const UninstallController& controller);

// How the installation tree goes: as the player asked, or deleted after all
// (the player chose that, hearing that no trash could be used).
enum class Removal { AsAsked, Delete };

struct UninstallOutcome {
    bool trashed = false;  // the tree went into the trash
    bool noTrash = false;  // the trash was asked for, none could be used: nothing was removed
    int resisted = 0;      // items that stayed though not kept
};

// Everything the worker does, on the calling thread. When the trash was
// asked for and none can be used, nothing is removed and the view's
// RefuseUninstall tells the player why.
UninstallOutcome RunUninstall(UninstallController& controller, IUninstallView& view,
                              Removal removal = Removal::AsAsked);

// Starts RunUninstall on a thread of its own, which nothing waits for; false
// when the thread cannot be started.
bool StartUninstallWorker(UninstallController& controller, IUninstallView& view,
                          Removal removal = Removal::AsAsked);
