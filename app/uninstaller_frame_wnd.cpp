#include "app/uninstaller_frame_wnd.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/self_delete.h"
#include "app/uninstall_controller.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/resources.h"
#include "platform/trash.h"
#include "ui/message_box.h"

using namespace ui;

namespace {

// From the worker to the main thread: the page it shows (wParam), and that
// the installation folder was refused.
constexpr UINT WM_SHOW_STEP = WM_USER + 2;
constexpr UINT WM_UNINSTALL_REFUSED = WM_USER + 3;

// Followed by the path of the uninstall's log, on the finish page.
constexpr char16_t kLogSavedText[] = u"卸载记录已保存到：";

constexpr std::size_t kOtherReasonLimit = 140;  // UTF-16 code units
constexpr int kQuestions = 4;
constexpr int kOptions = 4;

constexpr std::uint32_t kIconId = 102;

std::thread::id mainThread;

// The container of a "ComputerExamine" element.
class ComputerExamineUI : public CContainerUI {
  public:
    ComputerExamineUI() {
        CDialogBuilder builder;
        if (CControlUI* root = builder.Create("ComputerExamine.xml")) {
            Add(root);
        }
    }
};

// n with two digits, as the skin numbers its pages and tiles.
std::string TwoDigits(int n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

std::string OptionName(int question, int option) {
    return std::to_string(question) + "-" + std::to_string(option);
}

}  // namespace

CControlUI* CDialogBuilderCallbackEx::CreateControl(std::string_view className) {
    if (className == "ComputerExamine") {
        return new ComputerExamineUI;
    }
    return nullptr;
}

CUninstallerFrameWnd::CUninstallerFrameWnd(UninstallOptions options) {
    mainThread = std::this_thread::get_id();
    // Never deleted: report threads and the survey reply use it until the
    // process ends.
    controller = new UninstallController(std::move(options));
    controller->LoadPrivateFont();
    if (!controller->ConfigLoaded()) {
        std::fprintf(stderr, "uninst: %s (%s)\n", platform::Utf16ToUtf8(kConfigErrorText).c_str(),
                     controller->GetConfigPath().c_str());
        MessageBox(nullptr, kConfigErrorText, kConfigErrorCaption, MB_OK);
        PostQuitMessage(0);
    }
}

void CUninstallerFrameWnd::OnFinalMessage(HWND) {
    delete this;
}

LRESULT CUninstallerFrameWnd::OnCreate() {
    const auto archive = platform::FindResource("ZIPRES", GetSkinResourceId());
    if (!archive || archive->empty()) {
        return 0;
    }
    // The resource's bytes live as long as the process: the toolkit reads
    // the skin from them in place.
    CPaintManagerUI::SetResourceZip(archive->data(), archive->size());
    if (const auto icon = platform::FindResource("ICON", kIconId)) {
        SetIcon(*icon);
    }
    SetWindowStyle(*this,
                   (GetWindowStyle(*this) & ~WS_CAPTION) | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    paintManager.Init(*this);
    CDialogBuilder builder;
    CControlUI* root = builder.Create("UninstallFrame.xml", &builderCallback, &paintManager);
    paintManager.AttachDialog(root);
    paintManager.AddNotifier(this);
    InitWindow();
    return 0;
}

void CUninstallerFrameWnd::InitWindow() {
    controller->SetWindow(*this);
    controller->RequestSurvey();
    const auto find = [this](const std::string& name) { return paintManager.FindControl(name); };
    progressBar = dynamic_cast<CProgressUI*>(find("UninstallProgressBar"));
    percentText = find("UninstallPercentText");
    closeButton = find("UninstallBtnClose");
    minimizeButton = find("UninstallBtnMin");
    logoButton = find("UninstallLogo");
    stayButton1 = find("CloseUnistall01");
    nextButton = find("UninstallNextStep");
    stayButton2 = find("CloseUnistall02");
    beginButton = find("BeginUnistall");
    finishButton = find("UnistallFinished");
    for (int n = 1; n <= 4; ++n) {
        gameTiles[n - 1] = find("Game" + TwoDigits(n));
        stepPages[n - 1] = find("Uninstall_Step_" + TwoDigits(n));
    }
    keepSavesBox = dynamic_cast<COptionUI*>(find("KeepSaves"));
    if (logoButton != nullptr) {
        logoButton->SetToolTip(controller->GetConfig().chsName + u"官网");
    }
    if (keepSavesBox != nullptr && !controller->SaveFoldersExist()) {
        keepSavesBox->SetVisible(false);
    } else if (const auto keep = controller->GetOptions().keepSaves; keep && keepSavesBox) {
        keepSavesBox->Selected(*keep, false);  // a launcher's choice, which the player may change
    }
    HideEmptyGameTiles();
}

void CUninstallerFrameWnd::HideEmptyGameTiles() {
    for (int n = 1; n <= 4; ++n) {
        CControlUI* tile = gameTiles[n - 1];
        if (tile == nullptr || !tile->GetUserData().empty()) {
            continue;
        }
        tile->SetVisible(false);
        if (CControlUI* spacer = paintManager.FindControl("Game" + TwoDigits(n) + "Control")) {
            spacer->SetVisible(false);
        }
    }
}

LRESULT CUninstallerFrameWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            return OnCreate();
        case WM_DESTROY:
            PostQuitMessage(0);
            break;
        case WM_GETMINMAXINFO:
            OnMinMaxInfo(lParam);
            break;
        case WM_NCCALCSIZE:
        case WM_NCPAINT:
            return 0;
        case WM_NCHITTEST:
            return OnHitTest(lParam);
        case WM_NCACTIVATE:
            if (!IsIconic(*this)) {
                return wParam == 0 ? 1 : 0;
            }
            break;
        case WM_SYSCOMMAND:
            return OnSysCommand(wParam, lParam);
        case WM_KEYDOWN:
            if (wParam == VK_ESCAPE) {
                OnCloseButton();
                return 0;
            }
            break;
        case WM_SURVEY_READY:
            survey = controller->GetSurvey();
            return 0;
        case WM_SHOW_STEP:
            ShowStep(static_cast<int>(wParam));
            return 0;
        case WM_UNINSTALL_REFUSED: {
            std::u16string text;
            {
                const std::lock_guard hold(refusalLock);
                text = refusal;
            }
            MessageBox(*this, text, kConfigErrorCaption, MB_OK);
            CloseWizard();
            return 0;
        }
        default:
            break;
    }
    LRESULT result = 0;
    if (paintManager.MessageHandler(message, wParam, lParam, result)) {
        return result;
    }
    return CWindowWnd::HandleMessage(message, wParam, lParam);
}

void CUninstallerFrameWnd::OnMinMaxInfo(LPARAM lParam) {
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    const MONITORINFO monitor = GetMonitorInfo(*this);
    info->ptMaxPosition = {monitor.rcWork.left - monitor.rcMonitor.left,
                           monitor.rcWork.top - monitor.rcMonitor.top};
    info->ptMaxSize = {monitor.rcWork.Width(), monitor.rcWork.Height()};
}

// The caption area drags the window, except over buttons, options and texts.
LRESULT CUninstallerFrameWnd::OnHitTest(LPARAM lParam) {
    const POINT pt = ScreenToClient(*this, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    const RECT client = GetClientRect(*this);
    const RECT caption = paintManager.GetCaptionRect();
    if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right &&
        pt.y >= caption.top && pt.y < caption.bottom) {
        const CControlUI* control = paintManager.FindControl(pt);
        if (control != nullptr && control->GetClass() != "ButtonUI" &&
            control->GetClass() != "OptionUI" && control->GetClass() != "TextUI") {
            return HTCAPTION;
        }
    }
    return HTCLIENT;
}

LRESULT CUninstallerFrameWnd::OnSysCommand(WPARAM command, LPARAM lParam) {
    // The window manager's close ends at once: no report, no wait, no deletion.
    if (command == SC_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    const bool zoomed = IsZoomed(*this);
    const LRESULT result = CWindowWnd::HandleMessage(WM_SYSCOMMAND, command, lParam);
    if (zoomed != IsZoomed(*this)) {
        CControlUI* maximize = paintManager.FindControl("maxbtn");
        CControlUI* restore = paintManager.FindControl("restorebtn");
        if (maximize != nullptr && restore != nullptr) {
            maximize->SetVisible(zoomed);
            restore->SetVisible(!zoomed);
        }
    }
    return result;
}

void CUninstallerFrameWnd::Notify(TNotifyUI& msg) {
    if (msg.sType != "click") {
        return;
    }
    CControlUI* sender = msg.pSender;
    if (sender == closeButton) {
        OnCloseButton();
    } else if (sender == minimizeButton) {
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (sender == nextButton) {
        OnNextButton();
    } else if (sender == stayButton1 || sender == stayButton2) {
        controller->ReportEvent("12050000");
        CloseWizard();
    } else if (sender == beginButton) {
        OnBeginButton();
    } else if (sender == finishButton) {
        CloseWizard();
    } else if (sender == logoButton) {
        OpenAddress(controller->GetConfig().website);
    } else {
        for (CControlUI* tile : gameTiles) {
            if (tile != nullptr && sender == tile) {
                OpenAddress(tile->GetUserData());
            }
        }
    }
}

// Leaving before the uninstall started is reported; later the close button
// only closes.
void CUninstallerFrameWnd::OnCloseButton() {
    if (currentStep == 0 || currentStep == 1) {
        controller->ReportEvent("12050000");
    }
    CloseWizard();
}

void CUninstallerFrameWnd::OnNextButton() {
    if (!survey.questions.empty()) {
        FillQuestionnaire();
        ShowStep(2);
        return;
    }
    if (GameIsRunning() || KeepsGameWithoutTrash()) {
        return;
    }
    controller->ReportEvent("12040000");
    ShowStep(3);
    StartUninstall();
}

void CUninstallerFrameWnd::OnBeginButton() {
    CollectAnswers();
    if (otherReasonText.size() > kOtherReasonLimit) {
        MessageBox(*this, u"其它原因中输入的字数请勿超过140", u"warning", MB_OK);
        return;
    }
    if (GameIsRunning() || KeepsGameWithoutTrash()) {
        return;
    }
    ShowStep(3);
    StartUninstall();
    controller->ReportEvent("12040000");
}

// A game that still runs would keep its files, or lose them under its feet:
// the player closes it first, and the page stays until then.
bool CUninstallerFrameWnd::GameIsRunning() {
    const auto names = RunningGameNames(controller->GetInstallDir());
    if (names.empty()) {
        return false;
    }
    std::u16string text = kGameRunningText;
    for (const auto& name : names) {
        text += u"\n" + platform::Utf8ToUtf16(name);
    }
    MessageBox(*this, text, u"warning", MB_OK);
    return true;
}

// Without a trash for the folder, the player decides between deleting the
// game after all and keeping it; the page stays when they keep it.
bool CUninstallerFrameWnd::KeepsGameWithoutTrash() {
    if (!controller->TrashAskedFor()) {
        return false;
    }
    const auto why = platform::TrashUnavailableReason(controller->GetInstallDir());
    removal = Removal::AsAsked;
    if (!why) {
        return false;
    }
    const std::u16string text =
        u"无法使用回收站：" + platform::Utf8ToUtf16(*why) + u"。是否直接删除游戏文件？";
    if (MessageBox(*this, text, u"warning", MB_YESNO) != IDYES) {
        return true;
    }
    removal = Removal::Delete;
    return false;
}

void CUninstallerFrameWnd::StartUninstall() {
    // Read here, as the answers are: the worker never touches a control.
    keepSaves = keepSavesBox == nullptr || keepSavesBox->IsSelected();
    if (!StartUninstallWorker(*controller, *this, removal)) {
        // No thread to spare: the uninstall runs here, and the window waits.
        RunUninstall(*controller, *this, removal);
    }
}

void CUninstallerFrameWnd::ShowStep(int step) {
    if (std::this_thread::get_id() != mainThread) {
        PostMessage(WM_SHOW_STEP, static_cast<WPARAM>(step), 0);
        return;
    }
    for (int k = 1; k <= 4; ++k) {
        if (stepPages[k - 1] != nullptr) {
            stepPages[k - 1]->SetVisible(k == step);
        }
    }
    if (step == 4) {
        ShowLogPath();
    }
    currentStep = step;
}

// A long path is cut on the page; its tool tip holds all of it.
void CUninstallerFrameWnd::ShowLogPath() {
    const auto path = controller->Log().Path();
    CControlUI* note = paintManager.FindControl("LogPathNote");
    if (note != nullptr && !path.empty()) {
        const std::u16string text = kLogSavedText + platform::Utf8ToUtf16(path.string());
        note->SetText(text);
        note->SetToolTip(text);
    }
}

void CUninstallerFrameWnd::SetProgress(int value, const std::u16string& text) {
    if (progressBar != nullptr) {
        paintManager.PostValue(progressBar, value);
    }
    if (percentText != nullptr) {
        paintManager.PostText(percentText, text);
    }
}

void CUninstallerFrameWnd::RefuseUninstall(const std::u16string& message) {
    {
        const std::lock_guard hold(refusalLock);
        refusal = message;
    }
    PostMessage(WM_UNINSTALL_REFUSED, 0, 0);
}

void CUninstallerFrameWnd::CloseWizard() {
    ui::ShowWindow(*this, SW_HIDE);
    controller->UnloadPrivateFont();
    controller->WaitForReports();
    controller->RemoveTemporaryFiles();
    if (currentStep == 4) {
        SelfDelete();
    }
    PostQuitMessage(0);
}

void CUninstallerFrameWnd::FillQuestionnaire() {
    const int questions = static_cast<int>(survey.questions.size());
    for (int n = 1; n <= kQuestions; ++n) {
        if (n > questions) {
            if (CControlUI* row = paintManager.FindControl("Questionnaire" + std::to_string(n))) {
                row->SetVisible(false);
            }
            continue;
        }
        const SurveyQuestion& question = survey.questions[n - 1];
        if (CControlUI* title = paintManager.FindControl("surveyType" + std::to_string(n))) {
            title->SetText(question.title);
        }
        for (int k = 1; k <= kOptions; ++k) {
            CControlUI* option = paintManager.FindControl(OptionName(n, k));
            if (option == nullptr) {
                continue;
            }
            if (k <= static_cast<int>(question.options.size())) {
                option->SetText(question.options[k - 1]);
            } else {
                option->SetVisible(false);
            }
        }
    }
}

void CUninstallerFrameWnd::CollectAnswers() {
    std::uint32_t bits = 0;
    const int questions = static_cast<int>(survey.questions.size());
    for (int n = 1; n <= kQuestions; ++n) {
        if (n > questions) {
            bits <<= kOptions;
            continue;
        }
        for (int k = 1; k <= kOptions; ++k) {
            const auto* option =
                dynamic_cast<const COptionUI*>(paintManager.FindControl(OptionName(n, k)));
            bits = bits * 2 + (option != nullptr && option->IsSelected() ? 1 : 0);
        }
    }
    answerBits = static_cast<std::int32_t>(bits);
    if (const CControlUI* text = paintManager.FindControl("OtherReason")) {
        otherReasonText = text->GetText();
    }
}

void CUninstallerFrameWnd::OpenAddress(const std::u16string& address) const {
    platform::OpenAddress(platform::Utf16ToUtf8(address));
}
