#include "ui/dialog_builder.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "platform/codepage.h"
#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

// ChildLayouts that include each other would build for ever.
constexpr std::size_t kMaxNesting = 16;

CControlUI* CreateStandardControl(std::string_view name) {
    static const std::map<std::string_view, std::function<CControlUI*()>> makers = {
        {"Control", [] { return new CControlUI; }},
        {"Label", [] { return new CLabelUI; }},
        {"Text", [] { return new CTextUI; }},
        {"Button", [] { return new CButtonUI; }},
        {"Option", [] { return new COptionUI; }},
        {"Progress", [] { return new CProgressUI; }},
        {"RichEdit", [] { return new CRichEditUI; }},
        {"Container", [] { return new CContainerUI; }},
        {"VerticalLayout", [] { return new CVerticalLayoutUI; }},
        {"HorizontalLayout", [] { return new CHorizontalLayoutUI; }},
        {"ChildLayout", [] { return new CChildLayoutUI; }},
    };
    const auto found = makers.find(name);
    return found != makers.end() ? found->second() : nullptr;
}

class TreeBuilder {
  public:
    TreeBuilder(IDialogBuilderCallback* callback, CPaintManagerUI* manager, std::string& error)
        : callback_(callback), manager_(manager), error_(error) {}

    CControlUI* BuildFile(std::string_view file);

  private:
    void ApplyWindow(const pugi::xml_node& window);
    CControlUI* BuildControl(const pugi::xml_node& node, std::string_view file);
    void Fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
            std::fprintf(stderr, "uninst: skin: %s\n", error_.c_str());
        }
    }

    IDialogBuilderCallback* callback_;
    CPaintManagerUI* manager_;
    std::string& error_;
    std::vector<std::string> files_;  // being built, outermost first
};

void TreeBuilder::ApplyWindow(const pugi::xml_node& window) {
    for (const pugi::xml_attribute& attr : window.attributes()) {
        const std::string_view name = attr.name();
        const std::string_view value = attr.value();
        const SIZE size = ParseSize(value);
        if (name == "size") {
            manager_->SetInitSize(size.cx, size.cy);
        } else if (name == "caption") {
            manager_->SetCaptionRect(ParseRect(value));
        } else if (name == "roundcorner") {
            manager_->SetRoundCorner(size.cx, size.cy);
        } else if (name == "mininfo") {
            manager_->SetMinInfo(size.cx, size.cy);
        } else if (name == "maxinfo") {
            manager_->SetMaxInfo(size.cx, size.cy);
        }
    }
    int nextFont = 0;
    for (const pugi::xml_node& child : window.children()) {
        const std::string_view element = child.name();
        if (element == "Font") {
            FontInfo font{platform::Utf8ToUtf16(child.attribute("name").as_string()),
                          child.attribute("size").as_int(12), child.attribute("bold").as_bool(),
                          child.attribute("underline").as_bool(),
                          child.attribute("italic").as_bool()};
            const int index = child.attribute("id").as_int(nextFont);
            nextFont = std::max(nextFont, index + 1);
            manager_->SetFont(index, font);
            if (child.attribute("default").as_bool()) {
                manager_->SetDefaultFont(font);
            }
        } else if (element == "Default") {
            manager_->AddDefaultAttributeList(child.attribute("name").as_string(),
                                              child.attribute("value").as_string());
        }
    }
}

CControlUI* TreeBuilder::BuildFile(std::string_view file) {
    if (std::find(files_.begin(), files_.end(), file) != files_.end() ||
        files_.size() >= kMaxNesting) {
        Fail("\"" + std::string(file) + "\" includes itself");
        return nullptr;
    }
    const auto bytes = CPaintManagerUI::LoadSkinFile(file);
    if (!bytes) {
        Fail("no file \"" + std::string(file) + "\" in the skin");
        return nullptr;
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(bytes->data(), bytes->size());
    if (!parsed) {
        Fail("\"" + std::string(file) + "\" is not well-formed XML at byte " +
             std::to_string(parsed.offset) + ": " + parsed.description());
        return nullptr;
    }
    files_.emplace_back(file);
    pugi::xml_node top = document.document_element();
    CControlUI* root = nullptr;
    if (std::string_view(top.name()) == "Window") {
        if (manager_ != nullptr) {
            ApplyWindow(top);
        }
        for (const pugi::xml_node& child : top.children()) {
            const std::string_view element = child.name();
            if (child.type() == pugi::node_element && element != "Font" && element != "Default" &&
                element != "Image") {
                root = BuildControl(child, file);
                break;
            }
        }
    } else {
        root = BuildControl(top, file);
    }
    files_.pop_back();
    if (root == nullptr) {
        Fail("\"" + std::string(file) + "\" holds no control");
    }
    return root;
}

CControlUI* TreeBuilder::BuildControl(const pugi::xml_node& node, std::string_view file) {
    const std::string_view element = node.name();
    CControlUI* control = callback_ != nullptr ? callback_->CreateControl(element) : nullptr;
    if (control == nullptr) {
        control = CreateStandardControl(element);
    }
    if (control == nullptr) {
        std::fprintf(stderr, "uninst: skin: unknown control <%s> in \"%.*s\" left out\n",
                     node.name(), static_cast<int>(file.size()), file.data());
        return nullptr;
    }
    if (manager_ != nullptr) {
        control->ApplyAttributeList(manager_->GetDefaultAttributeList(element));
    }
    for (const pugi::xml_attribute& attr : node.attributes()) {
        control->SetAttribute(attr.name(), attr.value());
    }
    if (auto* container = dynamic_cast<CContainerUI*>(control)) {
        for (const pugi::xml_node& child : node.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            if (CControlUI* built = BuildControl(child, file)) {
                container->Add(built);
            }
        }
    }
    if (auto* child = dynamic_cast<CChildLayoutUI*>(control)) {
        if (!child->GetChildLayoutXML().empty()) {
            if (CControlUI* content = BuildFile(child->GetChildLayoutXML())) {
                child->Add(content);
            }
        }
    }
    return control;
}

}  // namespace

CControlUI* CDialogBuilder::Create(std::string_view xml, IDialogBuilderCallback* callback,
                                   CPaintManagerUI* manager, CControlUI* parent) {
    error_.clear();
    CControlUI* root = TreeBuilder(callback, manager, error_).BuildFile(xml);
    if (root != nullptr && parent != nullptr) {
        if (auto* container = dynamic_cast<CContainerUI*>(parent)) {
            container->Add(root);
        }
    }
    return root;
}

}  // namespace ui
