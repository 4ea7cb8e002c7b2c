// Builds a control tree from a skin file: the element names are the control
// classes ("Button"), the attributes their settings. A Window element at the
// top gives the window's settings, fonts and Default attribute lists to the
// paint manager.
#pragma once

#include <string>
#include <string_view>

namespace ui {

class CControlUI;
class CPaintManagerUI;

// Makes the controls of classes that the toolkit does not know.
class IDialogBuilderCallback {
  public:
    // A new control for the element `className`, or null for the toolkit's
    // own control of that name.
    virtual CControlUI* CreateControl(std::string_view className) = 0;
    virtual ~IDialogBuilderCallback() = default;
};

class CDialogBuilder {
  public:
    // The tree of the skin file `xml` (CPaintManagerUI::LoadSkinFile). With a
    // manager, the Window element's settings and fonts and the Default lists
    // go to it; without one, only the controls are built. A ChildLayout's
    // "xmlfile" is built the same way, with the same callback. With `parent`
    // (a container) the tree is also added to it. Null when the file is
    // missing, is not well-formed XML or holds no control; the reason is in
    // GetLastErrorMessage and on stderr.
    CControlUI* Create(std::string_view xml, IDialogBuilderCallback* callback = nullptr,
                       CPaintManagerUI* manager = nullptr, CControlUI* parent = nullptr);
    const std::string& GetLastErrorMessage() const { return error_; }

  private:
    std::string error_;
};

}  // namespace ui
