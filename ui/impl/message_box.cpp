#include "ui/message_box.h"

#include <cmath>
#include <cstdio>
#include <memory>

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

test::MessageBoxHook& Hook() {
    static auto* hook = new test::MessageBoxHook;
    return *hook;
}

class MessageBoxWindow : public CWindowWnd, public INotifyUI {
  public:
    MessageBoxWindow(std::u16string_view text, std::u16string_view caption, FontInfo font)
        : text_(text), caption_(caption) {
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
        if (msg.sType == "click" && msg.pSender == ok_) {
            Close();
        }
    }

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
        ok_ = new CButtonUI;
        ok_->ApplyAttributeList(
            R"(name="ok" width="96" borderround="6" textcolor="#FFFFFFFF" bkcolor="#FF4F46E5")"
            R"( hotbkcolor="#FF5D55F0" pushedbkcolor="#FF4038C7" focusbordercolor="#FF1F2340")");
        ok_->SetText(u"确定");
        row->Add(new CControlUI);
        row->Add(ok_);
        root->Add(bar);
        root->Add(body);
        root->Add(row);
        manager_.AttachDialog(root);
        manager_.AddNotifier(this);
        manager_.SetFocus(ok_);
    }

    CPaintManagerUI manager_;
    std::u16string text_;
    std::u16string caption_;
    int textHeight_ = 0;
    CButtonUI* ok_ = nullptr;
};

// Where no box can be shown the message still reaches the user.
int PrintInstead(std::u16string_view text, std::u16string_view caption) {
    std::fprintf(stderr, "%s: %s\n", platform::Utf16ToUtf8(caption).c_str(),
                 platform::Utf16ToUtf8(text).c_str());
    return IDOK;
}

}  // namespace

void test::SetMessageBoxHook(MessageBoxHook hook) {
    Hook() = std::move(hook);
}

int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT) {
    if (!impl::EnsureVideo() || (impl::IsHeadless() && !Hook())) {
        return PrintInstead(text, caption);
    }
    CPaintManagerUI* ownerManager = CPaintManagerUI::FromWindow(owner);
    FontInfo font = ownerManager != nullptr ? ownerManager->GetFont(-1) : FontInfo{u"微软雅黑", 14};
    font.size = std::max(font.size, 14);
    MessageBoxWindow box(text, caption, font);
    const HWND hwnd = box.Create(owner, caption, WS_SYSMENU, 0, 0, 0, kWidth, box.Height());
    if (hwnd == nullptr) {
        return PrintInstead(text, caption);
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
    return IDOK;
}

}  // namespace ui
