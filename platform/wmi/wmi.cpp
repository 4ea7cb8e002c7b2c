#include "platform/wmi.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "platform/ascii.h"
#include "platform/fixture_slot.h"

namespace platform::wmi {
namespace {

thread_local int comDepth = 0;
std::atomic<bool> securityInitialised{false};

// The installed provider. Kept for the life of the process: report threads
// may still connect while the process ends. Empty stands for the Linux provider.
FixtureSlot<std::shared_ptr<Provider>>& Slot() {
    static auto* slot = new FixtureSlot<std::shared_ptr<Provider>>;
    return *slot;
}

std::shared_ptr<Provider> InstalledProvider() {
    auto provider = Slot().Get();
    return provider ? provider : LinuxProvider();
}

bool IsNameUnit(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'_';
}

// The words of a query: runs of name characters, and "*" on its own.
std::vector<std::u16string_view> QueryWords(std::u16string_view query) {
    std::vector<std::u16string_view> words;
    std::size_t i = 0;
    while (i < query.size()) {
        if (ascii::IsBlank(query[i])) {
            ++i;
        } else if (IsNameUnit(query[i])) {
            const std::size_t start = i;
            while (i < query.size() && IsNameUnit(query[i])) {
                ++i;
            }
            words.push_back(query.substr(start, i - start));
        } else {
            words.push_back(query.substr(i++, 1));
        }
    }
    return words;
}

// The class of "Select * FROM <class>"; nothing for any other text.
std::optional<std::u16string_view> QueriedClass(std::u16string_view query) {
    const auto words = QueryWords(query);
    if (words.size() != 4 || !ascii::EqualNoCase(words[0], u"select") || words[1] != u"*" ||
        !ascii::EqualNoCase(words[2], u"from") || !IsNameUnit(words[3].front())) {
        return std::nullopt;
    }
    return words[3];
}

}  // namespace

std::u16string SingleToText(float value) {
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 7);
    std::u16string text(buffer, result.ptr);
    std::replace(text.begin(), text.end(), u'e', u'E');
    return text;
}

bool Instance::NameLess::operator()(std::u16string_view a, std::u16string_view b) const {
    return ascii::LessNoCase(a, b);
}

void Instance::Put(std::u16string_view name, Variant value) {
    properties_.insert_or_assign(std::u16string(name), std::move(value));
}

HResult Instance::Get(std::u16string_view name, Variant& value) const {
    const auto found = properties_.find(name);
    if (found == properties_.end()) {
        return kNotFound;
    }
    value = found->second;
    return kOk;
}

Enumerator::Enumerator(std::vector<Instance> instances) : instances_(std::move(instances)) {}

HResult Enumerator::Next(std::optional<Instance>& object) {
    if (next_ == instances_.size()) {
        object.reset();
        return kFalse;
    }
    object = instances_[next_++];
    return kOk;
}

Services::Services(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

HResult Services::ExecQuery(std::u16string_view language, std::u16string_view query,
                            std::unique_ptr<Enumerator>& result) {
    if (!ascii::EqualNoCase(language, u"WQL")) {
        return kInvalidQueryType;
    }
    const auto className = QueriedClass(query);
    if (!className) {
        return kInvalidQuery;
    }
    std::vector<Instance> instances;
    const HResult hr = provider_->Query(*className, instances);
    if (hr < 0) {
        return hr;
    }
    result = std::make_unique<Enumerator>(std::move(instances));
    return kOk;
}

HResult Locator::ConnectServer(std::u16string_view nameSpace, std::unique_ptr<Services>& services) {
    if (!ascii::EqualNoCase(nameSpace, u"root\\CIMV2")) {
        return kInvalidNamespace;
    }
    auto provider = InstalledProvider();
    const HResult hr = provider->Connect();
    if (hr < 0) {
        return hr;
    }
    services = std::make_unique<Services>(std::move(provider));
    return kOk;
}

HResult CoInitialize() {
    return ++comDepth == 1 ? kOk : kFalse;
}

void CoUninitialize() {
    if (comDepth > 0) {
        --comDepth;
    }
}

HResult CoInitializeSecurity() {
    if (comDepth == 0) {
        return kNotInitialized;
    }
    return securityInitialised.exchange(true) ? kTooLate : kOk;
}

HResult CreateLocator(std::unique_ptr<Locator>& locator) {
    if (comDepth == 0) {
        return kNotInitialized;
    }
    locator = std::make_unique<Locator>();
    return kOk;
}

std::vector<DisplayMode> EnumDisplayModes() {
    return InstalledProvider()->DisplayModes();
}

std::shared_ptr<Provider> SetProvider(std::shared_ptr<Provider> provider) {
    auto previous = Slot().Exchange(std::move(provider));
    return previous ? previous : LinuxProvider();
}

}  // namespace platform::wmi
