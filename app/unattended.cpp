#include "app/unattended.h"

#include <cstdio>
#include <string>

#include "app/self_delete.h"
#include "app/uninstall_controller.h"
#include "app/uninstall_worker.h"
#include "platform/codepage.h"

namespace {

class ConsoleView : public IUninstallView {
  public:
    void SetProgress(int value, const std::u16string&) override {
        std::fprintf(stderr, "uninst: %d%%\n", value);
    }
    void ShowStep(int) override {}
    std::int32_t AnswerBits() const override { return 0; }
    std::u16string OtherReasonText() const override { return {}; }
    // Told on stderr already.
    void RefuseUninstall(const std::u16string&) override {}
};

void TellRunningGame(const std::vector<std::string>& names) {
    std::string text = platform::Utf16ToUtf8(kGameRunningText);
    for (std::size_t n = 0; n < names.size(); ++n) {
        text += (n == 0 ? "" : ", ") + names[n];
    }
    std::fprintf(stderr, "uninst: %s\n", text.c_str());
}

}  // namespace

int RunUnattended(const UninstallOptions& options) {
    // Never destroyed, as the wizard's: report threads use it until the end.
    auto* controller = new UninstallController(options);
    if (!controller->ConfigLoaded()) {
        std::fprintf(stderr, "uninst: %s (%s)\n", platform::Utf16ToUtf8(kConfigErrorText).c_str(),
                     controller->GetConfigPath().c_str());
        return kExitUsageOrConfig;
    }
    if (const auto names = RunningGameNames(controller->GetInstallDir()); !names.empty()) {
        TellRunningGame(names);
        controller->RemoveTemporaryFiles();
        return kExitGameRunning;
    }
    controller->ReportEvent("12040000");
    ConsoleView view;
    const UninstallOutcome outcome = RunUninstall(*controller, view);
    controller->WaitForReports();
    controller->RemoveTemporaryFiles();
    if (outcome.refused) {
        return kExitRefusedFolder;
    }
    SelfDelete();
    if (outcome.resisted > 0) {
        std::fprintf(stderr, "uninst: %d files could not be removed\n", outcome.resisted);
        return kExitFilesResisted;
    }
    std::fprintf(stderr, "uninst: done\n");
    return kExitDone;
}
