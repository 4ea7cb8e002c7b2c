/*
 * Runs the uninstall with nobody to ask and turns its result into an exit status. RunUnattended
 * builds the controller, returns early on an unreadable configuration, a dry run, a running game
 * or an unusable trash, and otherwise hands the controller and a ConsoleView to RunUninstall. The
 * view takes the place of the wizard: it prints the progress and answers questions with fixed
 * values. The plan of a dry run goes to stdout, the messages to stderr.
 */
#include "app/unattended.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/self_delete.h"
#include "app/uninstall_controller.h"
#include "app/uninstall_worker.h"
#include "platform/codepage.h"
#include "platform/trash.h"

namespace {

// Nobody can answer here, so the answer bits are 0, the reason text is empty and the choice about
// the saves is fixed at construction.
class ConsoleView : public IUninstallView {
  public:
    explicit ConsoleView(bool keepSaves) : keepSaves_(keepSaves) {}
    void SetProgress(int value, const std::u16string&) override {
        std::fprintf(stderr, "uninst: %d%%\n", value);
    }
    void ShowStep(int) override {}
    std::int32_t AnswerBits() const override { return 0; }
    std::u16string OtherReasonText() const override { return {}; }
    bool KeepSaves() const override { return keepSaves_; }
    // Told on stderr already.
    void RefuseUninstall(const std::u16string&) override {}

  private:
    bool keepSaves_;
};

void TellRunningGame(const std::vector<std::string>& names) {
    std::string text = platform::Utf16ToUtf8(kGameRunningText);
    for (std::size_t n = 0; n < names.size(); ++n) {
        // The separator goes before each name but the first, so "a" and "b" read "a, b" straight
        // after the message.
        text += (n == 0 ? "" : ", ") + names[n];
    }
    std::fprintf(stderr, "uninst: %s\n", text.c_str());
}

// One line for each thing the removal would take or keep, then the sums, on
// stdout; nothing is changed and nothing reported.
void PrintDryRun(const UninstallController& controller) {
    const char* verb = controller.TrashAskedFor() ? "trash" : "remove";
    for (const auto& key : controller.GameKeys()) {
        if (GameKeyExists(key)) {
            std::printf("remove registry key HKEY_LOCAL_MACHINE\\%s\n",
                        platform::Utf16ToUtf8(key.parent + key.name).c_str());
        }
    }
    for (const auto& file : controller.Shortcuts().files) {
        std::error_code error;
        // Looks at the link itself, not its target: a dangling shortcut is still listed, while a
        // path that cannot be examined is passed over.
        if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
            std::printf("remove shortcut %s\n", file.c_str());
        }
    }
    // An unset choice counts as keeping the saves, the same default that RunUnattended gives its
    // view, so plan and run start from the same choice.
    const auto [keepDirs, keepFiles] =
        KeptBy(controller, controller.GetOptions().keepSaves.value_or(true));
    std::uintmax_t files = 0, folders = 0, bytes = 0, kept = 0;
    PlanTree(controller.GetInstallDir(), keepDirs, keepFiles, [&](const PlannedEntry& entry) {
        const std::string path(entry.path);
        if (entry.kept) {
            ++kept;
            std::printf("keep %s\n", path.c_str());
        } else if (entry.directory) {
            ++folders;
            std::printf("%s %s/\n", verb, path.c_str());
        } else {
            ++files;
            bytes += entry.size;
            std::printf("%s %s (%ju bytes)\n", verb, path.c_str(), entry.size);
        }
    });
    // The installation folder can go only when nothing in it is kept. It is added to the entries
    // PlanTree reported: three folders reported and nothing kept make a total of 4.
    if (kept == 0) {
        ++folders;
        std::printf("%s %s/\n", verb, controller.GetInstallDir().c_str());
    }
    std::printf("total: %ju files and %ju folders, %ju bytes, would go; %ju kept\n", files, folders,
                bytes, kept);
}

}  // namespace

int RunUnattended(const UninstallOptions& options) {
    // Never destroyed, as the wizard's: report threads use it until the end.
    auto* controller = new UninstallController(options);
    // The one return without RemoveTemporaryFiles: the constructor writes those files only after
    // the configuration was read.
    if (!controller->ConfigLoaded()) {
        std::fprintf(stderr, "uninst: %s (%s)\n", platform::Utf16ToUtf8(kConfigErrorText).c_str(),
                     controller->GetConfigPath().c_str());
        return kExitUsageOrConfig;
    }
    // Comes before the checks below, so a plan can be printed while the game runs or the trash is
    // unusable.
    if (options.dryRun) {
        PrintDryRun(*controller);
        controller->RemoveTemporaryFiles();
        return kExitDone;
    }
    if (const auto names = RunningGameNames(controller->GetInstallDir()); !names.empty()) {
        TellRunningGame(names);
        controller->RemoveTemporaryFiles();
        return kExitGameRunning;
    }
    // Before the start is reported: a run that cannot begin sends nothing.
    if (controller->TrashAskedFor()) {
        if (const auto why = platform::TrashUnavailableReason(controller->GetInstallDir())) {
            std::fprintf(stderr, "uninst: 无法使用回收站：%s。没有删除任何内容。\n", why->c_str());
            controller->RemoveTemporaryFiles();
            return kExitNoTrash;
        }
    }
    controller->ReportEvent("12040000");
    // The saves stay unless the caller said otherwise, as the box is ticked.
    ConsoleView view(options.keepSaves.value_or(true));
    const UninstallOutcome outcome = RunUninstall(*controller, view);
    // Must come before the temporary files go, since the reports read the server list there. The
    // controller is never destroyed, so its destructor does neither step.
    controller->WaitForReports();
    controller->RemoveTemporaryFiles();
    if (outcome.refused) {
        return kExitRefusedFolder;
    }
    if (outcome.noTrash) {
        return kExitNoTrash;
    }
    // Not reached by a refused run or one without a trash; a run that left some files behind still
    // gets here.
    SelfDelete();
    const auto log = controller->Log().Path();
    const std::string where = log.empty() ? "" : "; the log is " + log.string();
    if (outcome.Incomplete()) {
        std::fprintf(stderr, "uninst: %d files could not be removed, %d folders not entered%s\n",
                     outcome.resisted, outcome.unentered, where.c_str());
        return kExitFilesResisted;
    }
    std::fprintf(stderr, "uninst: done%s\n", where.c_str());
    return kExitDone;
}
