// Runs the uninstall worker on a folder in a process of its own, so that a
// test can run it as another user or kill it on the way:
// uninstall_runner <folder> <Serverlist.ini> [<percent>] [--log <file>].
// Prints what the worker shows, one line each: "progress <text>", "step <n>",
// "refused <message>", and at the end "log <path>" where the log went. With a
// percent, the process kills itself with SIGKILL once the progress reaches
// it, as a player's kill would. The log is `file`, else the default one.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "app/uninstall_controller.h"
#include "app/uninstall_worker.h"
#include "platform/codepage.h"

namespace {

class PrintingView : public IUninstallView {
  public:
    explicit PrintingView(int killAt) : killAt_(killAt) {}
    void SetProgress(int value, const std::u16string& text) override {
        std::printf("progress %s\n", platform::Utf16ToUtf8(text).c_str());
        if (value >= killAt_) {
            std::fflush(nullptr);
            raise(SIGKILL);
        }
    }
    void ShowStep(int step) override { std::printf("step %d\n", step); }
    std::int32_t AnswerBits() const override { return 0; }
    std::u16string OtherReasonText() const override { return {}; }
    bool KeepSaves() const override { return true; }
    void RefuseUninstall(const std::u16string& message) override {
        std::printf("refused %s\n", platform::Utf16ToUtf8(message).c_str());
    }

  private:
    int killAt_;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> logFile;
    if (argc >= 5 && std::string_view(argv[argc - 2]) == "--log") {
        logFile = argv[argc - 1];
        argc -= 2;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr,
                     "usage: uninstall_runner <folder> <Serverlist.ini> [<percent>] "
                     "[--log <file>]\n");
        return 2;
    }
    auto* controller =
        new UninstallController(UninstallOptions{.installDir = argv[1], .logFile = logFile});
    if (!controller->ConfigLoaded()) {
        std::printf("config-error\n");
        return 1;
    }
    std::filesystem::copy_file(argv[2], controller->GetServerListPath(),
                               std::filesystem::copy_options::overwrite_existing);
    PrintingView view(argc == 4 ? std::atoi(argv[3]) : 101);
    const UninstallOutcome outcome = RunUninstall(*controller, view);
    std::printf("resisted %d, unentered %d\n", outcome.resisted, outcome.unentered);
    controller->WaitForReports();
    controller->RemoveTemporaryFiles();
    std::printf("log %s\n", controller->Log().Path().c_str());
    std::fflush(nullptr);
    _exit(0);
}
