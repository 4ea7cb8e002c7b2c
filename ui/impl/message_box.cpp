#include "ui/message_box.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/codepage.h"
#include "ui/controls.h"
#include "ui/impl/canvas.h"
#include "ui/impl/event_loop.h"
#include "ui/impl/text_layout.h"
#include "ui/impl/toolkit.h"
#include "ui/paint_manager.h"
#include "ui/test_support.h"

namespace ui {
namespace {

constexpr int kWidth = 380;
constexpr int kCaptionHeight = 40;
constexpr int kTextMargin = 24;
constexpr int kButtonHeight = 34;

struct BoxButton {
    const char* name;
    const char16_t* text;
    int answer;
};

// The buttons of a box of `type`; the last one is the answer of Esc and of
// the window's close, and has the focus: a question's safe answer.
std::vector<BoxButton> ButtonsOf(UINT type) {
    if (type == MB_YESNO) {
        return {{"yes", u"是", IDYES}, {"no", u"否", IDNO}};
    }
    return {{"ok", u"确定", IDOK}};
}

test::MessageBoxHook& Hook() {
    static auto* hook = new test::MessageBoxHook;
    return *hook;
}

class MessageBoxWindow : public CWindowWnd, public INotifyUI {
  public:
    MessageBoxWindow(std::u16string_view text, std::u16string_view caption, UINT type,
                     FontInfo font)
        : text_(text),
          caption_(caption),
          buttons_(ButtonsOf(type)),
          answer_(buttons_.back().answer) {
        manager_.SetDefaultFont(font);
        font.bold = true;
        manager_.SetFont(1, font);
    }

    // The box's height for its text.
    int Height() {
        Canvas& canvas = CanvasOf(manager_);
        TTF_Font* font = canvas.Font(-1);
        const int width = static_cast<int>((kWidth - 2 * kTextMargin) * canvas.Scale());
        const std::size_t lines = LayoutText(font, text_, width).size();
        textHeight_ = static_cast<int>(std::ceil(lines * canvas.LineHeight(-1)));
        return kCaptionHeight + 22 + textHeight_ + 24 + kButtonHeight + 20;
    }

    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
            case WM_CREATE:
                Build();
                return 0;
            case WM_KEYDOWN:
                if (wParam == VK_ESCAPE) {
                    Close();
                    return 0;
                }
                break;
            case WM_NCHITTEST: {
                const POINT pt =
                    ScreenToClient(*this, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
                return pt.y >= 0 && pt.y < kCaptionHeight ? HTCAPTION : HTCLIENT;
            }
            default:
                break;
        }
        LRESULT result = 0;
        if (manager_.MessageHandler(message, wParam, lParam, result)) {
            return result;
        }
        return CWindowWnd::HandleMessage(message, wParam, lParam);
    }

    void Notify(TNotifyUI& msg) override {
        // Closed through the queue: the button is still in the middle of its click.
        if (msg.sType != "click") {
            return;
        }
        for (std::size_t i = 0; i < buttons_.size(); ++i) {
            if (msg.pSender == controls_[i]) {
                answer_ = buttons_[i].answer;
                Close();
            }
        }
    }

    int Answer() const { return answer_; }

  protected:
    const char* GetWindowClassName() const override { return "UIMessageBox"; }

  private:
    void Build() {
        manager_.Init(*this);
        auto* root = new CVerticalLayoutUI;
        root->ApplyAttributeList(
            R"(bkcolor="#FFFFFFFF" bordercolor="#FFCCD2E0" bordersize="1" inset="1,1,1,1")");
        auto* bar = new CHorizontalLayoutUI;
        bar->ApplyAttributeList(R"(height="40" bkcolor="#FFF3F5FA" inset="16,0,16,0")");
        auto* title = new CLabelUI;
        title->ApplyAttributeList(R"(font="1" textcolor="#FF1F2340")");
        title->SetText(caption_);
        bar->Add(title);
        auto* body = new CTextUI;
        body->ApplyAttributeList(R"(padding="24,22,24,0" textcolor="#FF2B2F45")");
        body->SetFixedHeight(textHeight_);
        body->SetText(text_);
        auto* row = new CHorizontalLayoutUI;
        row->ApplyAttributeList(R"(height="34" padding="0,24,20,20")");
        row->Add(new CControlUI);
        for (const BoxButton& button : buttons_) {
            auto* control = new CButtonUI;
            control->ApplyAttributeList(
                R"(width="96" borderround="6" textcolor="#FFFFFFFF" bkcolor="#FF4F46E5")"
                R"( hotbkcolor="#FF5D55F0" pushedbkcolor="#FF4038C7" focusbordercolor="#FF1F2340")");
            control->SetName(button.name);
            control->SetText(button.text);
            if (!controls_.empty()) {
                control->ApplyAttributeList(R"(padding="12,0,0,0")");
            }
            row->Add(control);
            controls_.push_back(control);
        }
        root->Add(bar);
        root->Add(body);
        root->Add(row);
        manager_.AttachDialog(root);
        manager_.AddNotifier(this);
        manager_.SetFocus(controls_.back());
    }

    CPaintManagerUI manager_;
    std::u16string text_;
    std::u16string caption_;
    std::vector<BoxButton> buttons_;
    std::vector<CButtonUI*> controls_;
    int answer_;
    int textHeight_ = 0;
};

// Where no box can be shown the message still reaches the user; a question
// nobody can answer takes its safe answer, and says so.
int PrintInstead(std::u16string_view text, std::u16string_view caption, UINT type) {
    const BoxButton safe = ButtonsOf(type).back();
    std::fprintf(stderr, "%s: %s\n", platform::Utf16ToUtf8(caption).c_str(),
                 platform::Utf16ToUtf8(text).c_str());
    if (type != MB_OK) {
        std::fprintf(stderr, "%s: %s (nobody to ask)\n", platform::Utf16ToUtf8(caption).c_str(),
                     platform::Utf16ToUtf8(safe.text).c_str());
    }
    return safe.answer;
}

}  // namespace

void test::SetMessageBoxHook(MessageBoxHook hook) {
    Hook() = std::move(hook);
}

int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) {
    if (!impl::EnsureVideo() || (impl::IsHeadless() && !Hook())) {
        return PrintInstead(text, caption, type);
    }
    CPaintManagerUI* ownerManager = CPaintManagerUI::FromWindow(owner);
    FontInfo font = ownerManager != nullptr ? ownerManager->GetFont(-1) : FontInfo{u"微软雅黑", 14};
    font.size = std::max(font.size, 14);
    MessageBoxWindow box(text, caption, type, font);
    const HWND hwnd = box.Create(owner, caption, WS_SYSMENU, 0, 0, 0, kWidth, box.Height());
    if (hwnd == nullptr) {
        return PrintInstead(text, caption, type);
    }
    box.CenterWindow();
    box.ShowWindow(SW_SHOW);
    const bool ownerEnabled = IsWindowEnabled(owner);
    EnableWindow(owner, false);
    std::optional<int> quit;
    if (Hook()) {
        quit = RunUntilIdle();
        if (!quit && IsWindow(hwnd)) {
            Hook()(hwnd, std::u16string(text), std::u16string(caption));
        }
    }
    if (!quit) {
        quit = RunUntil([hwnd] { return !IsWindow(hwnd); });
    }
    EnableWindow(owner, ownerEnabled);
    if (quit) {
        DestroyWindow(hwnd);
        PostQuitMessage(*quit);
    }
    return box.Answer();
}

}  // namespace ui
