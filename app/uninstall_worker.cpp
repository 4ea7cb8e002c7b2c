#include "app/uninstall_worker.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/relocation.h"
#include "app/tree_removal.h"
#include "app/uninstall_controller.h"
#include "app/uninstall_log.h"
#include "platform/codepage.h"
#include "platform/processes.h"
#include "platform/trash.h"

namespace {

// Computed before the counter grows, so the first file shows 0 % and the last
// of N shows (N - 1) * 100 / N. More files than were counted show 100 %.
int PercentOf(int counter, int totalFiles) {
    if (counter >= totalFiles) {
        return 100;
    }
    return static_cast<int>(static_cast<double>(counter) * 100.0 / totalFiles);
}

// The system's message for an error, as FormatMessageW gives it.
std::string SystemMessage(int error) {
    return ReasonOf(error) + "\r\n";
}

// What the walk removed, for the log.
struct RemovalCounts {
    int files = 0;
    int folders = 0;
};

// The log hears of each entry kept or resisting as it happens, of the rest
// in numbers at the end.
void LogTheWalk(TreeRemovalHooks& hooks, UninstallLog& log, RemovalCounts& counts) {
    hooks.kept = [&log](std::string_view path, bool directory) {
        log.Write((directory ? "kept the folder " : "kept the file ") + std::string(path));
    };
    hooks.removed = [&counts](bool directory) { ++(directory ? counts.folders : counts.files); };
    hooks.folderResisted = [&log](std::string_view path, int error) {
        log.Write("could not enter the folder " + std::string(path) + ": " + ReasonOf(error));
    };
}

std::string CountsLine(const RemovalCounts& counts, int resisted, bool trashed) {
    std::string line = (trashed ? "moved into the Trash " : "removed ") +
                       std::to_string(counts.files) + " files, " + std::to_string(counts.folders) +
                       " folders";
    if (resisted > 0) {
        line += "; " + std::to_string(resisted) + " files could not be removed";
    }
    return line;
}

// The part of a path after its last "/" or "\".
std::string_view NameOf(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<std::u16string> RefuseProtectedFolder(const std::filesystem::path& installDir) {
    const auto reason = RefusalReason(installDir);
    if (!reason) {
        return std::nullopt;
    }
    const std::string message =
        "为保护您的文件，卸载没有删除任何内容：" + installDir.string() + " 是" + *reason + "。";
    std::fprintf(stderr, "uninst: %s\n", message.c_str());
    return platform::Utf8ToUtf16(message);
}

std::vector<std::string> RunningGameNames(const std::filesystem::path& installDir) {
    const auto callers = platform::ProcessAndCallers(installDir);
    std::vector<std::string> names;
    for (const auto& process : platform::ProcessesInFolder(installDir, callers)) {
        if (std::find(names.begin(), names.end(), process.name) == names.end()) {
            names.push_back(process.name);
        }
    }
    return names;
}

KeepSets KeptBy(const UninstallController& controller, bool keepSaves) {
    const auto& config = controller.GetConfig();
    KeepSets kept{KeepSet(config.skipDirs.begin(), config.skipDirs.end()),
                  KeepSet(config.skipFiles.begin(), config.skipFiles.end())};
    if (keepSaves) {
        kept.dirs.insert(config.saveDirs.begin(), config.saveDirs.end());
    }
    return kept;
}

UninstallOutcome RunUninstall(UninstallController& controller, IUninstallView& view,
                              Removal removal) {
    UninstallOutcome outcome;
    const auto& installDir = controller.GetInstallDir();
    if (const auto message = RefuseProtectedFolder(installDir)) {
        view.RefuseUninstall(*message);
        outcome.refused = true;
        return outcome;
    }
    // Found before anything goes, so that without a trash nothing does.
    const bool toTrash = removal == Removal::AsAsked && controller.TrashAskedFor();
    std::string why;
    const auto trash = toTrash ? platform::TrashCan::For(installDir, &why) : std::nullopt;
    if (toTrash && !trash) {
        const std::string message = "无法使用回收站：" + why + "。没有删除任何内容。";
        std::fprintf(stderr, "uninst: %s\n", message.c_str());
        view.RefuseUninstall(platform::Utf8ToUtf16(message));
        outcome.noTrash = true;
        return outcome;
    }
    controller.OpenLog();
    UninstallLog& log = controller.Log();
    controller.RemoveRegistryAndShortcuts();
    // Asked before anything goes: the finish tells whether the player had
    // saves to keep and what became of them.
    const bool savesOffered = controller.SaveFoldersExist();
    const bool keepSaves = view.KeepSaves();
    const auto [keepDirs, keepFiles] = KeptBy(controller, keepSaves);
    const int totalFiles = CountFiles(installDir);

    int shown = -1;  // the window needs to hear only of changes
    TreeRemovalHooks hooks;
    RemovalCounts counts;
    LogTheWalk(hooks, log, counts);
    hooks.folderResisted = [&outcome, logged = hooks.folderResisted](std::string_view path,
                                                                     int error) {
        ++outcome.unentered;
        logged(path, error);
    };
    hooks.fileResisted = [&](std::string_view lowerPath, std::string_view path, int error) {
        ++outcome.resisted;
        log.Write("could not remove " + std::string(path) + ": " + ReasonOf(error));
        const std::string text = std::string(NameOf(lowerPath)) + "," + SystemMessage(error);
        controller.ReportEvent("12990201", nullptr, 0, text.c_str());
    };
    hooks.fileMet = [&](int counter) {
        const int percent = PercentOf(counter, totalFiles);
        if (percent != shown) {
            shown = percent;
            view.SetProgress(percent, platform::Utf8ToUtf16(std::to_string(percent) + "%"));
        }
    };
    int counter = 0;
    // The configuration and the launcher last: while they are there, the
    // player can start the uninstaller again to finish an interrupted run.
    const std::vector<std::string> last = {controller.GetConfigPath().filename().string(),
                                           kUninstallerName};
    if (trash) {
        MoveTreeToTrash(installDir, counter, keepDirs, keepFiles, hooks, *trash, last);
    } else {
        DeleteTree(installDir, counter, keepDirs, keepFiles, hooks, last);
    }
    outcome.trashed = trash.has_value();
    log.Write(CountsLine(counts, outcome.resisted, outcome.trashed));

    view.ShowStep(4);
    controller.ReportSurveyAnswers(view.AnswerBits(), NormaliseOtherReason(view.OtherReasonText()),
                                   savesOffered ? std::optional(keepSaves) : std::nullopt);
    return outcome;
}

bool StartUninstallWorker(UninstallController& controller, IUninstallView& view, Removal removal) {
    try {
        std::thread([&controller, &view, removal] {
            RunUninstall(controller, view, removal);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
