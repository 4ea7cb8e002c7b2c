// Entry of the uninstaller: without a folder it is the launcher, with one
// the wizard that removes it, or the same steps without a window.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <variant>

#include "app/installation_lock.h"
#include "app/options.h"
#include "app/relocation.h"
#include "app/unattended.h"
#include "app/uninstall_controller.h"
#include "app/uninstall_worker.h"
#include "app/uninstaller_frame_wnd.h"
#include "platform/codepage.h"
#include "platform/module.h"
#include "platform/process.h"
#include "ui/message_box.h"
#include "ui/paint_manager.h"

namespace {

// Report threads may still be inside libcurl: the process ends without
// running static destructors under them.
[[noreturn]] void EndProcess(int code) {
    std::fflush(nullptr);
    _exit(code);
}

// Told (on stderr already, and in a message box for the player) before any
// window or report: the process ends right after it, the font with it.
[[noreturn]] void LeaveWith(const UninstallOptions& options, std::u16string_view message,
                            int code) {
    if (!options.Windowless()) {
        LoadProgramFont();
        ui::MessageBox(nullptr, message, kConfigErrorCaption, ui::MB_OK);
    }
    EndProcess(code);
}

UninstallOptions OptionsOrLeave(int argc, char** argv) {
    auto parsed = ParseCommandLine(argc, argv);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::fprintf(stderr, "uninst: %s\nTry 'uninst --help' for the options.\n",
                     error->message.c_str());
        EndProcess(kExitUsageOrConfig);
    }
    return std::get<UninstallOptions>(std::move(parsed));
}

}  // namespace

int main(int argc, char** argv) {
    const UninstallOptions options = OptionsOrLeave(argc, argv);
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        EndProcess(kExitDone);
    }
    if (options.installDir.empty()) {
        RelaunchFromLocalAppData(options);
    }
    ui::CPaintManagerUI::SetResourcePath(platform::ExecutablePath().parent_path());
    // Before anything is read, written or reported.
    if (!LockInstallationFolder(options.installDir)) {
        std::fprintf(stderr, "uninst: %s (%s)\n",
                     platform::Utf16ToUtf8(kAlreadyRunningText).c_str(),
                     options.installDir.c_str());
        LeaveWith(options, kAlreadyRunningText, kExitAlreadyRunning);
    }
    // Told before the first page, event or survey request: a refusal after
    // the questionnaire left an uninstall that started and never ended.
    if (const auto refusal = RefuseProtectedFolder(options.installDir)) {
        LeaveWith(options, *refusal, kExitRefusedFolder);
    }
    if (options.Windowless()) {
        EndProcess(RunUnattended(options));
    }
    // The window deletes itself once it is destroyed; the process usually
    // ends before that.
    auto* frame = new CUninstallerFrameWnd(options);
    if (frame->Create(nullptr, kWizardTitle, ui::WS_VISIBLE | ui::WS_OVERLAPPEDWINDOW, 0, 0, 0, 800,
                      572) == nullptr) {
        // A configuration that could not be read has been told already.
        if (!frame->GetController().ConfigLoaded()) {
            EndProcess(kExitDone);
        }
        std::fprintf(stderr, "uninst: the wizard's window cannot be shown\n");
        EndProcess(kExitUsageOrConfig);
    }
    frame->CenterWindow();
    frame->ShowWindow(ui::SW_SHOW);
    ui::CPaintManagerUI::MessageLoop();
    // Closed by the window manager, the wizard did not get to tidy up.
    frame->GetController().RemoveTemporaryFiles();
    EndProcess(kExitDone);
}
