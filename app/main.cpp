// Entry of the uninstaller: no arguments is the launcher, anything else is
// the installation folder that the wizard removes.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "app/installation_lock.h"
#include "app/relocation.h"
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

// Told in a message box before any window or report: the process ends right
// after it, the font with it.
[[noreturn]] void LeaveWith(std::u16string_view message, int code) {
    LoadProgramFont();
    ui::MessageBox(nullptr, message, kConfigErrorCaption, ui::MB_OK);
    EndProcess(code);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string commandLine = platform::JoinCommandLine(argc, argv);
    if (commandLine.empty()) {
        RelaunchFromLocalAppData();
    }
    ui::CPaintManagerUI::SetResourcePath(platform::ExecutablePath().parent_path());
    // Before anything is read, written or reported.
    if (!LockInstallationFolder(commandLine)) {
        std::fprintf(stderr, "uninst: %s (%s)\n",
                     platform::Utf16ToUtf8(kAlreadyRunningText).c_str(), commandLine.c_str());
        LeaveWith(kAlreadyRunningText, kAlreadyRunningExitCode);
    }
    // Told before the first page, event or survey request: a refusal after
    // the questionnaire left an uninstall that started and never ended.
    if (const auto refusal = RefuseProtectedFolder(commandLine)) {
        LeaveWith(*refusal, kRefusedFolderExitCode);
    }
    // The window deletes itself once it is destroyed; the process usually
    // ends before that.
    auto* frame = new CUninstallerFrameWnd(commandLine);
    if (frame->Create(nullptr, kWizardTitle, ui::WS_VISIBLE | ui::WS_OVERLAPPEDWINDOW, 0, 0, 0, 800,
                      572) == nullptr) {
        // A configuration that could not be read has been told already.
        if (!frame->GetController().ConfigLoaded()) {
            EndProcess(0);
        }
        std::fprintf(stderr, "uninst: the wizard's window cannot be shown\n");
        EndProcess(1);
    }
    frame->CenterWindow();
    frame->ShowWindow(ui::SW_SHOW);
    ui::CPaintManagerUI::MessageLoop();
    // Closed by the window manager, the wizard did not get to tidy up.
    frame->GetController().RemoveTemporaryFiles();
    EndProcess(0);
}
