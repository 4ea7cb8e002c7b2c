// Shared pieces of the toolkit's tests: skins packed into ZIP archives in
// memory, and a window that shows one and records what it hears.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ui/controls.h"
#include "ui/dialog_builder.h"
#include "ui/paint_manager.h"
#include "ui/test_support.h"
#include "ui/window.h"

namespace ui {
// Readable values in test failures.
void PrintTo(const RECT& rc, std::ostream* os);
void PrintTo(const SIZE& size, std::ostream* os);
void PrintTo(const POINT& pt, std::ostream* os);
}  // namespace ui

namespace ui_testing {

// A ZIP archive (deflate) holding `files`, name to content.
std::string MakeZip(const std::map<std::string, std::string>& files);

// Makes `files` the skin of the process; the archive lives until the end.
void UseSkin(const std::map<std::string, std::string>& files);

// The skin host of the toolkit's test support, which also records each
// message and notification; `filter` may answer a message before the
// toolkit does.
class SkinWindow : public ui::test::SkinHost, public ui::INotifyUI {
  public:
    using SkinHost::SkinHost;

    // Creates and shows it at 400 x 300 until the skin says otherwise.
    ui::HWND Open();

    ui::LRESULT HandleMessage(ui::UINT message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void Notify(ui::TNotifyUI& msg) override;

    template <typename T = ui::CControlUI>
    T* Find(std::string_view name) {
        return dynamic_cast<T*>(manager.FindControl(name));
    }
    // How many times `message` arrived.
    int Count(ui::UINT message) const;

    std::vector<ui::UINT> messages;
    std::vector<std::pair<std::string, std::string>> notes;  // type, sender's name
    std::function<std::optional<ui::LRESULT>(ui::UINT, ui::WPARAM, ui::LPARAM)> filter;
    bool finalMessage = false;

  protected:
    const char* GetWindowClassName() const override { return "UITestWindow"; }
    void OnFinalMessage(ui::HWND) override { finalMessage = true; }
};

}  // namespace ui_testing
