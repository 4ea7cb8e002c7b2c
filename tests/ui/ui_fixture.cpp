#include "tests/ui/ui_fixture.h"

#include <zip.h>

#include <algorithm>
#include <list>
#include <stdexcept>

namespace ui {
void PrintTo(const RECT& rc, std::ostream* os) {
    *os << "{" << rc.left << ", " << rc.top << ", " << rc.right << ", " << rc.bottom << "}";
}
void PrintTo(const SIZE& size, std::ostream* os) {
    *os << size.cx << " x " << size.cy;
}
void PrintTo(const POINT& pt, std::ostream* os) {
    *os << "(" << pt.x << ", " << pt.y << ")";
}
}  // namespace ui

namespace ui_testing {

std::string MakeZip(const std::map<std::string, std::string>& files) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("zip_open_from_source failed");
    }
    zip_source_keep(buffer);
    for (const auto& [name, content] : files) {
        zip_source_t* file = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_UTF_8) < 0) {
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("zip_close failed");
    }
    std::string bytes;
    if (zip_source_open(buffer) == 0) {
        zip_source_seek(buffer, 0, SEEK_END);
        bytes.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
        zip_source_seek(buffer, 0, SEEK_SET);
        zip_source_read(buffer, bytes.data(), bytes.size());
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

void UseSkin(const std::map<std::string, std::string>& files) {
    // The toolkit reads the archive in place for the rest of the process.
    static std::list<std::string> archives;
    archives.push_back(MakeZip(files));
    ui::CPaintManagerUI::SetResourceZip(archives.back().data(), archives.back().size());
}

ui::HWND SkinWindow::Open() {
    return Create(nullptr, u"测试窗口", ui::WS_VISIBLE, 0, 0, 0, 400, 300);
}

ui::LRESULT SkinWindow::HandleMessage(ui::UINT message, ui::WPARAM wParam, ui::LPARAM lParam) {
    messages.push_back(message);
    if (filter) {
        if (auto answer = filter(message, wParam, lParam)) {
            return *answer;
        }
    }
    const ui::LRESULT result = SkinHost::HandleMessage(message, wParam, lParam);
    if (message == ui::WM_CREATE) {
        manager.AddNotifier(this);
    }
    return result;
}

void SkinWindow::Notify(ui::TNotifyUI& msg) {
    notes.emplace_back(msg.sType, msg.pSender != nullptr ? msg.pSender->GetName() : "");
}

int SkinWindow::Count(ui::UINT message) const {
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

}  // namespace ui_testing
