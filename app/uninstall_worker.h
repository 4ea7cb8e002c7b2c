// The uninstall worker: the game's registry entries and shortcuts, then the
// installation tree with progress, the finish page and the answers' report.
// It runs on a thread of its own and reaches the window only through
// IUninstallView, whose calls must be safe from that thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/tree_removal.h"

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
    // Whether the game's save folders stay, as the player chose before the
    // worker started.
    virtual bool KeepSaves() const = 0;
    // The installation folder must not be removed: nothing was, and `message`
    // tells the player why.
    virtual void RefuseUninstall(const std::u16string& message) = 0;

    virtual ~IUninstallView() = default;
};

// When `installDir` must never be removed: the message that tells the player
// why, also written to stderr. The wizard asks before it shows anything, the
// worker again before it removes anything.
std::optional<std::u16string> RefuseProtectedFolder(const std::filesystem::path& installDir);

// Followed by the names of the game's processes, one a line.
inline constexpr char16_t kGameRunningText[] = u"请先关闭正在运行的游戏：";

// The names of the processes that use the installation folder, each once,
// leaving out this process and those that wait for it: a game that still
// runs would keep its files, or lose them under its feet.
std::vector<std::string> RunningGameNames(const std::filesystem::path& installDir);

// What the removal keeps, the save folders too when `keepSaves`: full paths
// with ASCII capitals lowered.
struct KeepSets {
    KeepSet dirs;
    KeepSet files;
};
KeepSets KeptBy(const UninstallController& controller, bool keepSaves);

// How the installation tree goes: as the player asked, or deleted after all
// (the player chose that, hearing that no trash could be used).
enum class Removal { AsAsked, Delete };

struct UninstallOutcome {
    bool refused = false;  // the folder must not be removed: nothing was
    bool noTrash = false;  // the trash was asked for, none could be used: nothing was removed
    bool trashed = false;  // the tree went into the trash
    int resisted = 0;      // files (or trash entries) that stayed although they were not kept
    int unentered = 0;     // folders that could not be entered: they stay with what they hold

    // Something that was not kept stays.
    bool Incomplete() const { return resisted > 0 || unentered > 0; }
};

// Everything the worker does, on the calling thread, told in the log from
// the first removal on. When the trash was asked for and none can be used,
// nothing is removed and the view's RefuseUninstall tells the player why.
UninstallOutcome RunUninstall(UninstallController& controller, IUninstallView& view,
                              Removal removal = Removal::AsAsked);

// Starts RunUninstall on a thread of its own, which nothing waits for; false
// when the thread cannot be started.
bool StartUninstallWorker(UninstallController& controller, IUninstallView& view,
                          Removal removal = Removal::AsAsked);
