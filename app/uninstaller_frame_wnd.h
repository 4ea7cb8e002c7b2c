// The wizard: a borderless, skinned window of four pages (farewell,
// questionnaire, progress, finish) that owns the page state and the answers,
// starts the uninstall worker and the event reports, and deletes the
// program's copy when the finished wizard closes.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/options.h"
#include "app/survey.h"
#include "app/uninstall_worker.h"
#include "ui/controls.h"
#include "ui/dialog_builder.h"
#include "ui/paint_manager.h"
#include "ui/window.h"

class UninstallController;

// The window's title.
inline constexpr char16_t kWizardTitle[] = u"卸载程序";

// Builds the custom controls of the skin: "ComputerExamine", a container
// whose content comes from "ComputerExamine.xml" of the same archive.
class CDialogBuilderCallbackEx : public ui::IDialogBuilderCallback {
  public:
    ui::CControlUI* CreateControl(std::string_view className) override;
};

class CUninstallerFrameWnd : public ui::CWindowWnd, public ui::INotifyUI, public IUninstallView {
  public:
    // Creates the controller for `options.installDir`, which reads the
    // configuration; when that fails the player is told and the event loop
    // ends as soon as it starts.
    explicit CUninstallerFrameWnd(UninstallOptions options);

    ui::LRESULT HandleMessage(ui::UINT message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void Notify(ui::TNotifyUI& msg) override;

    // Makes page `step` (1 to 4) the only visible one. Main thread.
    void ShowStep(int step) override;
    void CloseWizard();

    UninstallController& GetController() const { return *controller; }
    int GetCurrentStep() const { return currentStep; }
    std::int32_t GetAnswerBits() const { return answerBits; }
    const std::u16string& GetOtherReasonText() const { return otherReasonText; }
    const SurveyDefinition& GetSurvey() const { return survey; }

    static constexpr int GetSkinResourceId() { return 101; }
    static constexpr int GetSkinResourceKind() { return 4; }  // a zipped archive in a resource

  protected:
    const char* GetWindowClassName() const override { return "UIMainFrame"; }
    ui::UINT GetClassStyle() const override { return ui::CS_DBLCLKS; }
    void OnFinalMessage(ui::HWND hwnd) override;

  private:
    // What the worker shows, carried to the main thread.
    void SetProgress(int value, const std::u16string& text) override;
    std::int32_t AnswerBits() const override { return answerBits; }
    std::u16string OtherReasonText() const override { return otherReasonText; }
    bool KeepSaves() const override { return keepSaves; }
    void RefuseUninstall(const std::u16string& message) override;

    ui::LRESULT OnCreate();
    void InitWindow();
    void HideEmptyGameTiles();
    ui::LRESULT OnHitTest(ui::LPARAM lParam);
    ui::LRESULT OnSysCommand(ui::WPARAM command, ui::LPARAM lParam);
    void OnMinMaxInfo(ui::LPARAM lParam);
    void OnCloseButton();
    void OnNextButton();
    void OnBeginButton();
    bool GameIsRunning();
    void ShowLogPath();
    bool KeepsGameWithoutTrash();
    void StartUninstall();
    void FillQuestionnaire();
    void CollectAnswers();
    void OpenAddress(const std::u16string& address) const;

    ui::CPaintManagerUI paintManager;
    ui::CProgressUI* progressBar = nullptr;
    ui::CControlUI* percentText = nullptr;
    UninstallController* controller = nullptr;
    int currentStep = 0;
    ui::CControlUI* closeButton = nullptr;
    ui::CControlUI* minimizeButton = nullptr;
    ui::CControlUI* logoButton = nullptr;
    ui::CControlUI* stayButton1 = nullptr;
    ui::CControlUI* nextButton = nullptr;
    ui::CControlUI* stayButton2 = nullptr;
    ui::CControlUI* beginButton = nullptr;
    ui::CControlUI* finishButton = nullptr;
    std::array<ui::CControlUI*, 4> gameTiles{};
    std::array<ui::CControlUI*, 4> stepPages{};
    ui::COptionUI* keepSavesBox = nullptr;  // shown only when there are saves to keep
    SurveyDefinition survey;
    std::int32_t answerBits = 0;
    std::u16string otherReasonText;
    bool keepSaves = true;  // the box's state when the removal started
    CDialogBuilderCallbackEx builderCallback;
    std::mutex refusalLock;
    std::u16string refusal;  // from the worker, shown on the main thread
    Removal removal = Removal::AsAsked;
};
