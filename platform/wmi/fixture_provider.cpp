// The provider that tests feed with a JSON text of classes and instances.
#include <json/reader.h>
#include <json/value.h>

#include <limits>
#include <mutex>
#include <variant>

#include "platform/codepage.h"
#include "platform/wmi.h"
#include "platform/ascii.h"

namespace platform::wmi {

// A class answers with its instances or with the failure of its query.
using ClassAnswer = std::variant<std::vector<Instance>, HResult>;

// Parse fills the classes, modes and connect result before the provider exists, and they do not
// change afterwards, so Query and DisplayModes read them without the lock. The mutex is there for
// the two counters, which change with every call.
struct FixtureProvider::State {
    std::map<std::u16string, ClassAnswer> classes;  // by lowered name
    std::vector<DisplayMode> displayModes;
    HResult connectResult = kOk;

    mutable std::mutex mutex;
    int connects = 0;
    std::map<std::u16string, int> queries;  // by lowered name
};

namespace {

// Carries the reason from the nested readers up to Parse, which turns it into a null result and
// the caller's error text.
class FixtureError {
  public:
    explicit FixtureError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

// Numbers above 2^31 - 1 keep their bits: 2147749889 (0x80041001) becomes -2147217407, a failure.
HResult ReadHResult(const Json::Value& value, const std::string& where) {
    if (value.isInt()) {
        return value.asInt();
    }
    if (value.isUInt()) {
        return static_cast<HResult>(value.asUInt());
    }
    if (value.isString()) {
        const std::string text = value.asString();
        std::size_t used = 0;
        try {
            // Base 0 takes the base from the prefix, so "0x80041001" is read as hexadecimal and
            // "5" as decimal. `used` must reach the end of the text, which refuses "12abc". The
            // limit is needed because unsigned long has 64 bits on 64-bit Linux. Text without
            // digits makes stoul throw and ends in the FixtureError below.
            const unsigned long number = std::stoul(text, &used, 0);
            if (used == text.size() && number <= std::numeric_limits<std::uint32_t>::max()) {
                return static_cast<HResult>(static_cast<std::uint32_t>(number));
            }
        } catch (const std::exception&) {
        }
    }
    throw FixtureError(where + ": an HRESULT is a 32-bit number or its \"0x\" text");
}

Variant ReadVariant(const Json::Value& value, const std::string& where) {
    if (value.isNull()) {
        return Null{};
    }
    if (value.isBool()) {
        return value.asBool();
    }
    if (value.isString()) {
        return Utf8ToUtf16(value.asString());
    }
    // The object test has to come first, since jsoncpp allows a lookup by name only on an object
    // or null. An object with any other key fails the remaining tests and ends in the throw.
    if (value.isObject() && value.size() == 1 && value["int64"].isInt64()) {
        return static_cast<std::int64_t>(value["int64"].asInt64());
    }
    if (value.isInt()) {
        return static_cast<std::int32_t>(value.asInt());
    }
    // The integer tests run from narrow to wide. 4294967295 fits here and becomes -1, while
    // 4294967296 and -2147483649 go on to the 64-bit case. A fraction such as 1.5 fits none of
    // them.
    if (value.isUInt()) {
        return static_cast<std::int32_t>(value.asUInt());
    }
    if (value.isInt64()) {
        return static_cast<std::int64_t>(value.asInt64());
    }
    throw FixtureError(where +
                       ": a property is text, an integer, a boolean, null or {\"int64\": n}");
}

Instance ReadInstance(const Json::Value& value, const std::string& where) {
    if (!value.isObject()) {
        throw FixtureError(where + ": an instance is an object of properties");
    }
    Instance instance;
    for (const auto& name : value.getMemberNames()) {
        // The location grows at each level, so an error names the exact spot, such as
        // "Win32_Processor[0].Name".
        instance.Put(Utf8ToUtf16(name), ReadVariant(value[name], where + "." + name));
    }
    return instance;
}

ClassAnswer ReadClass(const Json::Value& value, const std::string& where) {
    if (value.isObject() && value.size() == 1 && value.isMember("fail")) {
        const HResult failure = ReadHResult(value["fail"], where);
        // A success code here would make Query report success without having filled in any
        // instances.
        if (failure >= 0) {
            throw FixtureError(where +
                               ": \"fail\" needs a failure, an HRESULT with the high bit set");
        }
        return failure;
    }
    if (!value.isArray()) {
        throw FixtureError(where + ": a class is an array of instances or {\"fail\": hresult}");
    }
    std::vector<Instance> instances;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        instances.push_back(ReadInstance(value[i], where + "[" + std::to_string(i) + "]"));
    }
    return instances;
}

std::vector<DisplayMode> ReadDisplayModes(const Json::Value& value) {
    std::vector<DisplayMode> modes;
    for (const auto& mode : value) {
        if (!mode.isArray() || mode.size() != 3 || !mode[0].isUInt() || !mode[1].isUInt() ||
            !mode[2].isUInt()) {
            throw FixtureError("displayModes: a mode is [width, height, bitsPerPel]");
        }
        modes.push_back({mode[0].asUInt(), mode[1].asUInt(), mode[2].asUInt()});
    }
    return modes;
}

}  // namespace

std::shared_ptr<FixtureProvider> FixtureProvider::Parse(std::string_view json, std::string* error) {
    Json::Value root;
    std::string parseErrors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // Valid JSON that is not an object, such as "[]", leaves parseErrors empty and gets the fixed
    // message. Past this test, getMemberNames can rely on an object.
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &parseErrors) ||
        !root.isObject()) {
        if (error != nullptr) {
            *error = parseErrors.empty() ? "the fixture is not a JSON object" : parseErrors;
        }
        return nullptr;
    }
    try {
        // The provider is created only after every member has been read. An error halfway discards
        // the state, so the caller gets a complete fixture or null.
        auto state = std::make_unique<State>();
        for (const auto& name : root.getMemberNames()) {
            if (name == "displayModes") {
                state->displayModes = ReadDisplayModes(root[name]);
            } else if (name == "connect") {
                state->connectResult = ReadHResult(root[name], name);
            } else {
                // The two special names above are matched with their exact case, so "Connect"
                // would be read as a class. When two class names differ only in case, emplace
                // keeps the first; the second is still checked.
                state->classes.emplace(ascii::Lowered(Utf8ToUtf16(name)),
                                       ReadClass(root[name], name));
            }
        }
        // The constructor is private, which keeps make_shared from calling it.
        return std::shared_ptr<FixtureProvider>(new FixtureProvider(std::move(state)));
    } catch (const FixtureError& failure) {
        if (error != nullptr) {
            *error = failure.message();
        }
        return nullptr;
    }
}

FixtureProvider::FixtureProvider(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because the unique_ptr needs the complete State to delete it.
FixtureProvider::~FixtureProvider() = default;

HResult FixtureProvider::Connect() {
    std::lock_guard lock(state_->mutex);
    // Refused connections count too.
    ++state_->connects;
    return state_->connectResult;
}

HResult FixtureProvider::Query(std::u16string_view className, std::vector<Instance>& instances) {
    const auto key = ascii::Lowered(className);
    {
        std::lock_guard lock(state_->mutex);
        // Counted before the lookup, so queries for unknown or failing classes are included.
        ++state_->queries[key];
    }
    const auto found = state_->classes.find(key);
    if (found == state_->classes.end()) {
        return kInvalidClass;
    }
    if (const auto* failure = std::get_if<HResult>(&found->second)) {
        return *failure;
    }
    // A copy, so the caller may change its instances without affecting later queries. On failure
    // the caller's vector stays as it was.
    instances = std::get<std::vector<Instance>>(found->second);
    return kOk;
}

std::vector<DisplayMode> FixtureProvider::DisplayModes() {
    return state_->displayModes;
}

int FixtureProvider::ConnectCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->connects;
}

int FixtureProvider::QueryCount(std::u16string_view className) const {
    std::lock_guard lock(state_->mutex);
    // find, unlike operator[], adds no entry for a class that was never queried.
    const auto found = state_->queries.find(ascii::Lowered(className));
    return found == state_->queries.end() ? 0 : found->second;
}

}  // namespace platform::wmi
