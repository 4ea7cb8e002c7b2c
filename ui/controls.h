// The controls of a skin: what each one keeps, how the skin's attributes set
// it, and what the window code reads and changes. Controls live in a tree
// that a CPaintManagerUI owns; they are used on the main thread only (worker
// threads go through the manager's Post* calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/messages.h"

namespace ui {

class CPaintManagerUI;
class CControlUI;
class Canvas;

enum class EventType {
    MouseEnter,
    MouseLeave,
    MouseMove,
    ButtonDown,  // also the second press of a double click
    ButtonUp,
    KeyDown,      // key: VK_*, modifiers: KEYMOD_*
    Char,         // key: one UTF-16 code unit
    Composition,  // text: what the input method composes, not yet typed
    SetFocus,
    KillFocus,
    Timer,        // key: the control's timer id
    ScrollWheel,  // key: signed steps, 120 a notch
};

struct TEventUI {
    EventType type = EventType::MouseMove;
    CControlUI* sender = nullptr;
    POINT mouse;
    WPARAM key = 0;
    LPARAM modifiers = 0;
    std::string_view text;
    // Set by a control that took a key, so that it goes no further.
    bool handled = false;
};

// Text placement in a control.
enum TextFormat : UINT {
    DT_LEFT = 0x0,
    DT_CENTER = 0x1,
    DT_RIGHT = 0x2,
    DT_TOP = 0x0,
    DT_VCENTER = 0x4,
    DT_BOTTOM = 0x8,
    DT_WORDBREAK = 0x10,       // wrap into lines
    DT_END_ELLIPSIS = 0x8000,  // a single line that does not fit ends in "…"
};

// The base of every control: name, texts, position, size and the look that
// every control shares (colours, border, background image).
class CControlUI {
  public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    // The class name as the window's hit test compares it ("ControlUI").
    virtual std::string_view GetClass() const;
    // Sets one skin attribute; names a control does not know are ignored.
    virtual void SetAttribute(std::string_view name, std::string_view value);
    // Applies `name="value" ...` pairs, as a Default element gives them.
    void ApplyAttributeList(std::string_view list);

    const std::string& GetName() const { return name_; }
    void SetName(std::string_view name) { name_ = name; }
    const std::u16string& GetText() const { return text_; }
    virtual void SetText(std::u16string_view text);
    const std::u16string& GetToolTip() const { return toolTip_; }
    void SetToolTip(std::u16string_view text) { toolTip_ = text; }
    const std::u16string& GetUserData() const { return userData_; }
    void SetUserData(std::u16string_view text) { userData_ = text; }

    // Shown: its own flag and that of every container above it.
    bool IsVisible() const;
    virtual void SetVisible(bool visible);
    bool IsEnabled() const;
    void SetEnabled(bool enabled);
    // Whether the mouse finds this control (its children stay findable).
    bool IsMouseEnabled() const { return mouse_; }
    void SetMouseEnabled(bool enabled) { mouse_ = enabled; }
    // Whether Tab stops here, for controls that take the focus at all.
    bool IsKeyboardEnabled() const { return keyboard_; }
    void SetKeyboardEnabled(bool enabled) { keyboard_ = enabled; }

    // Where the layout put it, in client units.
    const RECT& GetPos() const { return pos_; }
    virtual void SetPos(const RECT& rc);
    // Floating controls sit at "pos" within their parent, outside the flow.
    bool IsFloat() const { return float_; }
    void SetFloat(bool floating);
    const RECT& GetFloatPos() const { return floatPos_; }
    // The "pos" attribute: the place of a floating control, and the fixed
    // width and height of any control.
    void SetFloatPos(const RECT& rc);
    int GetFixedWidth() const { return fixed_.cx; }
    void SetFixedWidth(int cx);
    int GetFixedHeight() const { return fixed_.cy; }
    void SetFixedHeight(int cy);
    const RECT& GetPadding() const { return padding_; }
    void SetPadding(const RECT& padding);

    // Colours are 0xAARRGGBB; 0 draws nothing.
    std::uint32_t GetBkColor() const { return bkColor_; }
    void SetBkColor(std::uint32_t color);
    void SetBkColor2(std::uint32_t color);  // the lower end of a vertical gradient
    void SetBorderColor(std::uint32_t color);
    void SetFocusBorderColor(std::uint32_t color);
    void SetBorderSize(int size);
    void SetBorderRound(int radius);
    const std::string& GetBkImage() const { return bkImage_; }
    void SetBkImage(std::string_view image);

    CControlUI* GetParent() const { return parent_; }
    CPaintManagerUI* GetManager() const { return manager_; }
    virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent);

    // The first control named `name` here or below, in tree order.
    virtual CControlUI* FindControl(std::string_view name);
    // The topmost visible, mouse-enabled control at `pt` here or below.
    virtual CControlUI* FindControlAt(POINT pt);
    // Calls `visit` for this control and everything below it, in tree order.
    virtual void ForEach(const std::function<void(CControlUI&)>& visit);

    // Whether the control takes the keyboard focus (buttons, options, text).
    virtual bool TakesFocus() const { return false; }
    // Whether it takes typed text (text input and the input method run then).
    virtual bool TakesText() const { return false; }
    bool IsFocused() const;
    void SetFocus();
    // What a click, Enter or Space does; false when the control does nothing.
    virtual bool Activate();

    void Invalidate();
    // The layout around the control must be made again.
    void NeedParentUpdate();

    // The size the layout should give the control: its fixed sizes, 0 where
    // it takes what is left.
    virtual SIZE EstimateSize(SIZE available);
    virtual void DoEvent(TEventUI& event);
    virtual void DoPaint(Canvas& canvas, const RECT& dirty);
    // The focus mark after keyboard use: a ring just outside the control in
    // "focusbordercolor". The manager draws it over the whole tree, so that
    // no container cuts it.
    virtual void PaintFocusMark(Canvas& canvas);

  protected:
    virtual void PaintBkColor(Canvas& canvas);
    virtual void PaintBkImage(Canvas& canvas);
    virtual void PaintStatusImage(Canvas& canvas);
    virtual void PaintText(Canvas& canvas);
    virtual void PaintBorder(Canvas& canvas);
    int BorderRound() const { return borderRound_; }
    int BorderSize() const { return borderSize_; }
    std::uint32_t BorderColor() const { return borderColor_; }
    std::uint32_t FocusBorderColor() const { return focusBorderColor_; }

  private:
    friend class CContainerUI;

    CPaintManagerUI* manager_ = nullptr;
    CControlUI* parent_ = nullptr;
    std::string name_;
    std::u16string text_;
    std::u16string toolTip_;
    std::u16string userData_;
    RECT pos_;
    RECT floatPos_;
    RECT padding_;
    SIZE fixed_;
    bool visible_ = true;
    bool enabled_ = true;
    bool mouse_ = true;
    bool keyboard_ = true;
    bool float_ = false;
    std::uint32_t bkColor_ = 0;
    std::uint32_t bkColor2_ = 0;
    std::uint32_t borderColor_ = 0;
    std::uint32_t focusBorderColor_ = 0xFF4F46E5;
    int borderSize_ = 0;
    int borderRound_ = 0;
    std::string bkImage_;
};

// A text on one line (or wrapped with "wordbreak"), in one of the skin's fonts.
class CLabelUI : public CControlUI {
  public:
    std::string_view GetClass() const override;
    void SetAttribute(std::string_view name, std::string_view value) override;

    int GetFont() const { return font_; }
    void SetFont(int index);
    void SetTextColor(std::uint32_t color);
    std::uint32_t GetTextColor() const { return textColor_; }
    void SetDisabledTextColor(std::uint32_t color);
    UINT GetTextStyle() const { return textStyle_; }
    void SetTextStyle(UINT style);
    const RECT& GetTextPadding() const { return textPadding_; }
    void SetTextPadding(const RECT& padding);

  protected:
    void PaintText(Canvas& canvas) override;
    // The colour the text is drawn in now.
    virtual std::uint32_t CurrentTextColor() const;
    // The area inside the text padding.
    RECT TextRect() const;

    UINT textStyle_ = DT_LEFT | DT_VCENTER | DT_END_ELLIPSIS;

  private:
    int font_ = -1;
    std::uint32_t textColor_ = 0xFF000000;
    std::uint32_t disabledTextColor_ = 0xFFA7A6AA;
    RECT textPadding_;
};

// A text block that wraps into lines.
class CTextUI : public CLabelUI {
  public:
    CTextUI();
    std::string_view GetClass() const override;
};

// A label that can be clicked: state images and colours for hot (under the
// mouse), pushed, focused and disabled; sends "click".
class CButtonUI : public CLabelUI {
  public:
    CButtonUI();
    std::string_view GetClass() const override;
    void SetAttribute(std::string_view name, std::string_view value) override;
    bool TakesFocus() const override { return true; }
    bool Activate() override;
    void DoEvent(TEventUI& event) override;

    void SetNormalImage(std::string_view image) { normalImage_ = image; }
    void SetHotImage(std::string_view image) { hotImage_ = image; }
    void SetPushedImage(std::string_view image) { pushedImage_ = image; }
    void SetFocusedImage(std::string_view image) { focusedImage_ = image; }
    void SetDisabledImage(std::string_view image) { disabledImage_ = image; }
    bool IsHot() const { return hot_; }
    bool IsPushed() const { return pushed_; }

  protected:
    void PaintBkColor(Canvas& canvas) override;
    void PaintStatusImage(Canvas& canvas) override;
    // "focusedimage" over the button when it has one, else the ring.
    void PaintFocusMark(Canvas& canvas) override;
    std::uint32_t CurrentTextColor() const override;
    // The image for the current state; empty when there is none.
    virtual const std::string& CurrentImage() const;
    virtual std::uint32_t CurrentBkColor() const;

    std::uint32_t hotTextColor_ = 0;
    std::uint32_t pushedTextColor_ = 0;
    std::uint32_t hotBkColor_ = 0;
    std::uint32_t pushedBkColor_ = 0;

  private:
    std::string normalImage_;
    std::string hotImage_;
    std::string pushedImage_;
    std::string focusedImage_;
    std::string disabledImage_;
    bool hot_ = false;
    bool pushed_ = false;
};

// A check box: toggles on its own, or, with a "group", is one of a set in
// which selecting one clears the others. Sends "selectchanged", then "click".
class COptionUI : public CButtonUI {
  public:
    std::string_view GetClass() const override;
    void SetAttribute(std::string_view name, std::string_view value) override;
    bool Activate() override;

    bool IsSelected() const { return selected_; }
    // Changes the state; sends "selectchanged" when it changed and `notify`.
    void Selected(bool selected, bool notify = true);
    const std::string& GetGroup() const { return group_; }
    void SetGroup(std::string_view group) { group_ = group; }

  protected:
    const std::string& CurrentImage() const override;
    std::uint32_t CurrentBkColor() const override;
    std::uint32_t CurrentTextColor() const override;

  private:
    bool selected_ = false;
    std::string group_;
    std::string selectedImage_;
    std::string selectedHotImage_;
    std::uint32_t selectedTextColor_ = 0;
    std::uint32_t selectedBkColor_ = 0;
};

// A horizontal bar from "min" to "max" filled up to "value".
class CProgressUI : public CLabelUI {
  public:
    std::string_view GetClass() const override;
    void SetAttribute(std::string_view name, std::string_view value) override;

    int GetMinValue() const { return min_; }
    int GetMaxValue() const { return max_; }
    void SetMinValue(int value);
    void SetMaxValue(int value);
    int GetValue() const { return value_; }
    // Kept within min and max.
    void SetValue(int value);

  protected:
    void PaintStatusImage(Canvas& canvas) override;

  private:
    int min_ = 0;
    int max_ = 100;
    int value_ = 0;
    std::string foreImage_;
    std::uint32_t foreColor_ = 0;
};

// Editable text, typed through the input method. Enter stores a paragraph
// break as "\r" (multi-line boxes); the text wraps to the box's width.
class CRichEditUI : public CLabelUI {
  public:
    CRichEditUI();
    std::string_view GetClass() const override;
    void SetAttribute(std::string_view name, std::string_view value) override;
    bool TakesFocus() const override { return true; }
    bool TakesText() const override { return true; }
    void DoEvent(TEventUI& event) override;
    void SetText(std::u16string_view text) override;

    bool IsMultiLine() const { return multiLine_; }
    void SetMultiLine(bool multiLine) { multiLine_ = multiLine; }
    // At most this many UTF-16 code units can be typed; 0 is no limit.
    void SetLimitText(std::size_t units) { limit_ = units; }
    // Where typing goes, as a UTF-16 index into the text.
    std::size_t GetCaret() const { return caret_; }
    void SetCaret(std::size_t index);
    // The text the input method is composing, not part of the text yet.
    const std::string& GetComposition() const { return composition_; }
    // Where the caret is drawn (client units), for the input method's window.
    RECT CaretRect();

    // The box shows its focus by its border colour and the caret.
    void PaintFocusMark(Canvas& canvas) override;

  protected:
    void PaintText(Canvas& canvas) override;
    void PaintBorder(Canvas& canvas) override;

  private:
    void Insert(std::u16string_view text);
    void EraseBefore();
    void EraseAfter();
    bool OnKey(WPARAM key, LPARAM modifiers);
    void MoveCaretToPoint(POINT pt);
    void MoveCaretLine(int lines);
    void KeepCaretVisible();

    bool multiLine_ = true;
    std::size_t limit_ = 0;
    std::size_t caret_ = 0;
    std::string composition_;
    char16_t pendingHigh_ = 0;
    int scroll_ = 0;  // the first visible pixel row of the text, in client units
    std::uint32_t caretColor_ = 0xFF1F2340;
};

// Holds other controls. Each child that does not float fills the inner area.
class CContainerUI : public CControlUI {
  public:
    CContainerUI();
    ~CContainerUI() override;
    std::string_view GetClass() const override;
    void SetAttribute(std::string_view name, std::string_view value) override;

    // Takes ownership of `control`.
    bool Add(CControlUI* control);
    bool AddAt(CControlUI* control, int index);
    // Removes and deletes `control`.
    bool Remove(CControlUI* control);
    void RemoveAll();
    int GetCount() const { return static_cast<int>(items_.size()); }
    CControlUI* GetItemAt(int index) const;

    const RECT& GetInset() const { return inset_; }
    void SetInset(const RECT& inset);
    int GetChildPadding() const { return childPadding_; }
    void SetChildPadding(int padding);

    void SetPos(const RECT& rc) override;
    void SetManager(CPaintManagerUI* manager, CControlUI* parent) override;
    CControlUI* FindControl(std::string_view name) override;
    CControlUI* FindControlAt(POINT pt) override;
    void ForEach(const std::function<void(CControlUI&)>& visit) override;
    void DoPaint(Canvas& canvas, const RECT& dirty) override;

  protected:
    // The area inside the inset.
    RECT InnerRect(const RECT& rc) const;
    // Places a floating child at its "pos" inside `rc`.
    static void PlaceFloat(CControlUI& child, const RECT& rc);
    // Lays the children that do not float one after another inside `rc`,
    // down or across: fixed sizes first, the rest shared evenly among the
    // others; floating children at their places.
    void LayOutLine(const RECT& rc, bool vertical);

    std::vector<std::unique_ptr<CControlUI>> items_;

  private:
    RECT inset_;
    int childPadding_ = 0;
};

// Children one below the other; those without a fixed height share what is left.
class CVerticalLayoutUI : public CContainerUI {
  public:
    std::string_view GetClass() const override;
    void SetPos(const RECT& rc) override;
};

// Children side by side; those without a fixed width share what is left.
class CHorizontalLayoutUI : public CContainerUI {
  public:
    std::string_view GetClass() const override;
    void SetPos(const RECT& rc) override;
};

// A container whose content comes from another skin file ("xmlfile"); the
// dialog builder builds it.
class CChildLayoutUI : public CContainerUI {
  public:
    std::string_view GetClass() const override;
    void SetAttribute(std::string_view name, std::string_view value) override;
    const std::string& GetChildLayoutXML() const { return xmlFile_; }
    void SetChildLayoutXML(std::string_view file) { xmlFile_ = file; }

  private:
    std::string xmlFile_;
};

}  // namespace ui
