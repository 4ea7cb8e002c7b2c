// The paint manager: it owns a window's control tree, draws it, turns the
// window's mouse and keyboard messages into control events and sends the
// notifications. Process-wide, it holds the skin's files and runs the loop.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/messages.h"
#include "ui/window.h"

namespace ui {

class CControlUI;
class CProgressUI;
class Canvas;

// A notification: what happened and the control it happened to. "click"
// and "selectchanged" come from buttons and options; "windowinit" comes once,
// from the root, when the tree is first laid out (before it is painted or
// takes input).
struct TNotifyUI {
    std::string sType;
    CControlUI* pSender = nullptr;
    POINT ptMouse;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifyUI {
  public:
    virtual void Notify(TNotifyUI& msg) = 0;
    virtual ~INotifyUI() = default;
};

struct FontInfo {
    std::u16string name;  // the family the skin asks for ("微软雅黑")
    int size = 12;        // in the skin's units (pixels of the em)
    bool bold = false;
    bool underline = false;
    bool italic = false;
};

class CPaintManagerUI {
  public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // Binds the manager to its window; the window's procedure passes its
    // messages to MessageHandler.
    void Init(HWND hwnd);
    HWND GetPaintWindow() const;
    // The manager that Init bound to `hwnd`, or null.
    static CPaintManagerUI* FromWindow(HWND hwnd);

    // Takes the tree (and owns it from now on) and lays it out.
    bool AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const;

    bool AddNotifier(INotifyUI* notifier);
    bool RemoveNotifier(INotifyUI* notifier);
    // Delivers a notification to every notifier, in the order they were added.
    void SendNotify(CControlUI* sender, std::string_view type, WPARAM wParam = 0,
                    LPARAM lParam = 0);

    CControlUI* FindControl(std::string_view name) const;
    // The topmost visible control that takes the mouse at `pt`, or null;
    // lays the tree out first when it changed.
    CControlUI* FindControl(POINT pt);

    // The skin's window settings ("size", "caption", "roundcorner", "mininfo",
    // "maxinfo" of the Window element). SetInitSize resizes the window.
    SIZE GetInitSize() const;
    void SetInitSize(int cx, int cy);
    RECT GetCaptionRect() const;
    void SetCaptionRect(const RECT& caption);
    SIZE GetRoundCorner() const;
    void SetRoundCorner(int cx, int cy);
    SIZE GetMinInfo() const;
    void SetMinInfo(int cx, int cy);
    SIZE GetMaxInfo() const;
    void SetMaxInfo(int cx, int cy);

    // Fonts by index, as the skin's Font elements give them. An index without
    // a font, and -1, mean the default font.
    void SetFont(int index, const FontInfo& font);
    void SetDefaultFont(const FontInfo& font);
    const FontInfo& GetFont(int index) const;

    // Attributes that every control of a class starts with (Default elements;
    // `controlName` is the element name, as "Button").
    void AddDefaultAttributeList(std::string_view controlName, std::string_view attributes);
    std::string_view GetDefaultAttributeList(std::string_view controlName) const;

    // The keyboard focus: a visible, enabled control that takes it, or null.
    CControlUI* GetFocus() const;
    void SetFocus(CControlUI* control);
    // Moves the focus to the next (or previous) such control in tree order,
    // wrapping around; false when there is none.
    bool SetNextTabControl(bool forward = true);

    // Marks part of the window for repainting.
    void Invalidate(const RECT& rect);
    // Lays the tree out again before the next paint.
    void NeedUpdate();

    // The tool tip on show, empty when none is.
    const std::u16string& GetShownToolTip() const;
    // Whether the focus mark is on show (after keyboard navigation).
    bool IsFocusMarkShown() const;

    // The window's current picture as a PNG file.
    bool SaveScreenshot(const std::filesystem::path& file);

    // Control changes from any thread. On the main thread they apply at once;
    // from another thread they are carried to the main thread, where the
    // latest value per control and kind applies on the loop's next turn
    // (a worker that sets a progress value a thousand times wakes the loop
    // once). Changes posted before a PostMessage apply before that message
    // is handled. The control must belong to this manager.
    void PostText(CControlUI* control, std::u16string text);
    void PostValue(CProgressUI* control, int value);
    void PostVisible(CControlUI* control, bool visible);

    // The messages the manager takes: painting, size, mouse, keyboard, text
    // input, timers. True when it took the message; `result` is then its result.
    bool MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    // Timers for controls (tool tips use them).
    void SetTimer(CControlUI* control, UINT id, UINT elapseMs);
    void KillTimer(CControlUI* control, UINT id);

    // Used by controls: forget a control that is going away.
    void ReapObjects(CControlUI* control);
    // Used by controls: a control's visibility or enabled state changed.
    void ControlStateChanged();

    // The skin's files: from the ZIP archive in memory when one is set (the
    // bytes must live as long as the process), else from the resource path.
    static void SetResourcePath(const std::filesystem::path& path);
    static const std::filesystem::path& GetResourcePath();
    static void SetResourceZip(const void* data, std::size_t size);
    // The bytes of a skin file; nothing when there is no such file.
    static std::optional<std::string> LoadSkinFile(std::string_view name);

    // Runs the event loop until WM_QUIT and gives its exit code. It sleeps
    // while nothing happens and paints only invalidated parts.
    static int MessageLoop();

  private:
    friend Canvas& CanvasOf(CPaintManagerUI& manager);
    struct Impl;

    bool IsFocusable(const CControlUI* control) const;
    void Layout();
    void Paint();
    void PaintToolTip(Canvas& canvas);
    void ShowToolTip();
    void HideToolTip();
    void SetHot(CControlUI* control);
    void OnMouseMove(POINT pt);
    void OnButtonDown(POINT pt);
    void OnButtonUp(POINT pt);
    bool OnKeyDown(WPARAM key, LPARAM modifiers);

    std::unique_ptr<Impl> impl_;
};

}  // namespace ui
