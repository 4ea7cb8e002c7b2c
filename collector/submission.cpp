/*
 * Turns a received request body into a Submission of typed records, or into a Refusal with an
 * error number and a reason. Decode checks the size and picks the endpoint's decoder, which splits
 * the form, parses the JSON inside it, tests for the key words of the server list and reads the
 * members through MemberReader. The first step that fails ends the decoding, and its Refusal is
 * handed up unchanged. ReadKeyWords supplies the key words that Decode takes. BodyNamesMachine
 * goes another way: it searches a body's text without parsing it, so it also works on bodies that
 * Decode refuses. Nothing here keeps state between calls.
 */
#include "collector/submission.h"

#include <json/value.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <memory>

#include "collector/json_text.h"
#include "platform/codepage.h"
#include "platform/hex.h"
#include "platform/profile.h"
#include "support/text.h"

namespace collector {
namespace {

// Either the result or the reason there is none. Callers test for the Refusal with get_if before
// they touch the other alternative, since std::get on the wrong one throws.
template <typename T>
using Decoded = std::variant<T, Refusal>;

Refusal Refuse(int error, std::string reason) {
    return Refusal{error, std::move(reason)};
}

// What a client sent, quoted in a reason: printable ASCII, so that the
// refusal itself can be stored.
std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text.substr(0, 40)) {
        quoted += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return quoted + "\"";
}

// PostgreSQL keeps neither a NUL character in a text nor bytes that are not
// UTF-8 (which a lone surrogate escape such as "\udc00" decodes to); SQLite
// would keep both, so both databases refuse them alike.
bool IsStorableText(std::string_view text) {
    return text.find('\0') == std::string_view::npos && platform::IsValidUtf8(text);
}

// Every string and member name of `value`.
bool HoldsStorableTexts(const Json::Value& value) {
    // Taken by its two ends, not as a C string, which would stop at the very NUL that is looked
    // for.
    if (const char* begin = nullptr, *end = nullptr; value.getString(&begin, &end)) {
        return IsStorableText(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    }
    // Numbers, booleans and null have no members, so the loop is skipped and they pass. Only an
    // object's members have names to test; an array's elements are tested by value alone.
    for (auto member = value.begin(); member != value.end(); ++member) {
        if ((value.isObject() && !IsStorableText(member.name())) || !HoldsStorableTexts(*member)) {
            return false;
        }
    }
    return true;
}

constexpr char kUnstorable[] = " holds a NUL character or a lone surrogate";

// The whole body with its escapes decoded, but for those that do not decode.
std::string LenientlyDecoded(std::string_view body) {
    std::string text;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // One escape at a time, since PercentDecode gives up on its whole input at the first bad
        // one. Here a stray "%" stays as it is and the rest is still decoded: "%41%4" becomes
        // "A%4".
        const auto escape = body[i] == '%' ? PercentDecode(body.substr(i, 3)) : std::nullopt;
        if (escape) {
            text += *escape;
            i += 2;
        } else {
            text += body[i] == '+' ? ' ' : body[i];
        }
    }
    return text;
}

// Skips blanks and the backslashes of quoting, then `mark`.
bool Consume(std::string_view& rest, char mark) {
    // In a batch the info is JSON inside a JSON string, so its quotes arrive as \" and the
    // backslash has to be passed over. On failure `rest` is left as it was.
    const auto at = rest.find_first_not_of(" \t\r\n\\");
    if (at == std::string_view::npos || rest[at] != mark) {
        return false;
    }
    rest.remove_prefix(at + 1);
    return true;
}

// The decoded values of exactly the fields `names`, in that order.
Decoded<std::vector<std::string>> ParseForm(std::string_view body,
                                            const std::vector<std::string_view>& names) {
    // Empty optionals mark the fields not seen yet, which keeps a missing field apart from one
    // sent with an empty value.
    std::vector<std::optional<std::string>> values(names.size());
    // The "<=" lets an empty field at the very end count: "code=a&" has size 7, the second turn
    // starts at 7, and the empty name is refused as unexpected. An empty body is refused the same
    // way. After the last field `start` is size + 1, which ends the loop.
    for (std::size_t start = 0; start <= body.size();) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view field = body.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = field.find('=');
        // Without a "=" the whole field is the name and its value is empty. Names are compared as
        // sent, so one written with percent escapes is not recognised.
        const std::string_view name = field.substr(0, equals);
        const auto known = std::find(names.begin(), names.end(), name);
        if (known == names.end()) {
            return Refuse(refusal::kBadForm, "unexpected form field " + Quoted(name));
        }
        auto& value = values[static_cast<std::size_t>(known - names.begin())];
        if (value) {
            return Refuse(refusal::kBadForm,
                          "the form field \"" + std::string(name) + "\" appears twice");
        }
        // Only the first "=" separates: "info=a=b" gives the value "a=b".
        value = PercentDecode(equals == std::string_view::npos ? "" : field.substr(equals + 1));
        if (!value) {
            return Refuse(refusal::kBadForm,
                          "bad percent escape in the form field \"" + std::string(name) + "\"");
        }
        // Tested after decoding, because escapes can spell bytes that are not UTF-8 out of a body
        // that is plain ASCII.
        if (!platform::IsValidUtf8(*value)) {
            return Refuse(refusal::kBadForm,
                          "the form field \"" + std::string(name) + "\" is not UTF-8 once decoded");
        }
    }
    std::vector<std::string> found;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!values[i]) {
            return Refuse(refusal::kBadForm,
                          "the form field \"" + std::string(names[i]) + "\" is missing");
        }
        found.push_back(std::move(*values[i]));
    }
    return found;
}

// `what` names the parsed text in the reason. The strings are tested here, once their JSON escapes
// are decoded, so callers can store any text they take from the value.
Decoded<Json::Value> ParseJson(std::string_view text, const std::string& what) {
    std::string problem;
    auto value = ParseStrictJson(text, problem);
    if (!value) {
        return Refuse(refusal::kBadInfo, what + " is not JSON: " + problem);
    }
    if (!HoldsStorableTexts(*value)) {
        return Refuse(refusal::kBadInfo, what + kUnstorable);
    }
    return std::move(*value);
}

// Searches depth first through objects and arrays. The presence of the name is enough: a member
// whose value is null counts too.
bool HasMemberNamed(const Json::Value& value, const std::string& name) {
    if (value.isObject()) {
        if (value.isMember(name)) {
            return true;
        }
        for (const auto& member : value) {
            if (HasMemberNamed(member, name)) {
                return true;
            }
        }
    } else if (value.isArray()) {
        for (const auto& element : value) {
            if (HasMemberNamed(element, name)) {
                return true;
            }
        }
    }
    return false;
}

// Reports the first absent name in list order; an empty list demands nothing.
std::optional<Refusal> MissingKeyWord(const Json::Value& info,
                                      const std::vector<std::string>& keyWords,
                                      const std::string& what) {
    for (const auto& name : keyWords) {
        if (!HasMemberNamed(info, name)) {
            return Refuse(refusal::kKeyWordMissing,
                          what + " lacks the member \"" + name + "\" that Serverlist.ini names");
        }
    }
    return std::nullopt;
}

// Reads the members of one info object, each check giving the first problem.
class MemberReader {
  public:
    // Keeps a reference, so the JSON value must outlive the reader. A reading method that meets a
    // fault records it and returns a placeholder, which lets the caller read all members in a row
    // and ask Problem() once, before it uses any of them.
    MemberReader(const Json::Value& object, std::string what)
        : object_(object), what_(std::move(what)) {}

    std::optional<std::string> Text(const char* name) {
        const Json::Value& value = object_[name];
        // A missing member reads as null, so isMember tells the two apart: absent is allowed and
        // gives nothing, while an explicit null goes on to fail as "not a string".
        if (value.isNull() && !object_.isMember(name)) {
            return std::nullopt;
        }
        if (!value.isString()) {
            Fail(std::string("\"") + name + "\" is not a string");
            return std::nullopt;
        }
        return value.asString();
    }

    std::string RequiredText(const char* name) {
        // Only absence is a fault here; an empty string is accepted. A member of the wrong type is
        // recorded by Text, and the empty text returned is a placeholder.
        if (!object_.isMember(name)) {
            Fail(std::string("\"") + name + "\" is missing");
            return {};
        }
        return Text(name).value_or("");
    }

    std::optional<std::int64_t> Integer(const char* name) {
        if (!object_.isMember(name)) {
            return std::nullopt;
        }
        const Json::Value& value = object_[name];
        // jsoncpp goes by the value, not the spelling: 4.0 is taken as 4, while 1.5 is refused, as
        // is 9223372036854775808, one above the largest int64.
        if (!value.isIntegral() || !value.isInt64()) {
            Fail(std::string("\"") + name + "\" is not a whole number");
            return std::nullopt;
        }
        return value.asInt64();
    }

    // A hardware group: its compact text, and the array itself.
    std::optional<std::string> Group(const char* name) {
        if (!object_.isMember(name)) {
            return std::nullopt;
        }
        if (!object_[name].isArray()) {
            Fail(std::string("\"") + name + "\" is not an array");
            return std::nullopt;
        }
        return CompactJson(object_[name]);
    }

    // "MachId": sixteen hexadecimal digits, given back in upper case.
    std::string MachineId(const char* name) {
        const std::string text = RequiredText(name);
        // The length is tested first because CanonicalMachineId also takes the 22-character "0x"
        // form, which this member may not have. If RequiredText has already failed, the second
        // Fail below changes nothing.
        const auto canonical = text.size() == 16 ? CanonicalMachineId(text) : std::nullopt;
        if (!canonical) {
            Fail(std::string("\"") + name + "\" is not sixteen hexadecimal digits");
        }
        return canonical.value_or(text);
    }

    void Fail(std::string problem) {
        // The first problem stays, so the order in which a caller reads the members decides which
        // fault the client is told of.
        if (problem_.empty()) {
            problem_ = std::move(problem);
        }
    }

    std::optional<Refusal> Problem() const {
        if (problem_.empty()) {
            return std::nullopt;
        }
        return Refuse(refusal::kBadInfo, what_ + ": " + problem_);
    }

  private:
    const Json::Value& object_;
    std::string what_;
    std::string problem_;
};

// "CPU_Name" of the first record of a CPU array.
std::optional<std::string> FirstCpuName(const Json::Value& cpus) {
    // The order of the tests matters: an element is looked up by name only once it is known to be
    // an object. A missing CPU member arrives as null and gives nothing.
    if (cpus.isArray() && !cpus.empty() && cpus[0].isObject() && cpus[0]["CPU_Name"].isString()) {
        return cpus[0]["CPU_Name"].asString();
    }
    return std::nullopt;
}

std::optional<std::int64_t> DecimalSurveyId(MemberReader& members) {
    const auto text = members.Text("surveyid");
    if (!text) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    // from_chars may stop early, so "12a" is caught by stop != end, and a number beyond int64 by
    // the error. Leading blanks and "+" are refused too; a leading "-" is accepted.
    if (text->empty() || error != std::errc() || stop != end) {
        members.Fail("\"surveyid\" is not a decimal number");
        return std::nullopt;
    }
    return value;
}

// "KeepSaves" of an uninstall's finish: "1" or "0".
std::optional<std::int64_t> KeepSavesFlag(MemberReader& members) {
    const auto text = members.Text("KeepSaves");
    if (!text) {
        return std::nullopt;
    }
    if (*text != "1" && *text != "0") {
        members.Fail("\"KeepSaves\" is neither \"1\" nor \"0\"");
        return std::nullopt;
    }
    return *text == "1" ? 1 : 0;
}

// Shared by single events and batch items. `itemIndex` is set for a batch item only, and that is
// what makes "Sequence" mandatory. `what` opens each reason, so that a refusal names the item it
// is about.
Decoded<EventRecord> ReadEvent(std::string code, std::string infoText, const std::string& what,
                               const std::vector<std::string>& keyWords,
                               std::optional<std::int64_t> itemIndex) {
    if (code.empty()) {
        return Refuse(refusal::kBadInfo, what + " has an empty event code");
    }
    // ParseForm tests for UTF-8 only, and a NUL sent as "%00" is valid UTF-8, so a single event's
    // code needs this test of its own.
    if (!IsStorableText(code)) {
        return Refuse(refusal::kBadInfo, what + "'s code" + kUnstorable);
    }
    auto parsed = ParseJson(infoText, what + "'s info");
    if (auto* refused = std::get_if<Refusal>(&parsed)) {
        return *refused;
    }
    const Json::Value& info = std::get<Json::Value>(parsed);
    if (!info.isObject()) {
        return Refuse(refusal::kBadInfo, what + "'s info is not a JSON object");
    }
    if (auto missing = MissingKeyWord(info, keyWords, what + "'s info")) {
        return *missing;
    }
    MemberReader members(info, what + "'s info");
    EventRecord event;
    event.code = std::move(code);
    event.itemIndex = itemIndex;
    event.machId = members.MachineId("MachId");
    event.mac = members.RequiredText("Mac");
    event.os = members.RequiredText("OS");
    event.sessionId = members.RequiredText("Sessionid");
    event.cpu = members.Group("CPU");
    event.cpuName = FirstCpuName(info["CPU"]);
    event.memory = members.Group("Memory");
    event.memoryTotal = members.Integer("Memory_Total_Capacity");
    event.videoCard = members.Group("Video_Card");
    if (itemIndex) {
        event.sequence = members.Integer("Sequence");
        // An integer of the wrong type was recorded by Integer already and keeps that message;
        // this one is seen when the member is absent or negative. Zero is allowed.
        if (!event.sequence || *event.sequence < 0) {
            members.Fail("\"Sequence\" is missing or not a whole number of at least 0");
        }
    }
    event.dVersion = members.Text("DVersion");
    // Another member than "MachId" above: JSON names are case-sensitive. It may be absent or
    // empty, and takes either form of the identifier, but is kept as sent and not in canonical
    // form.
    event.fragmentMachId = members.Text("Machid");
    if (event.fragmentMachId && !event.fragmentMachId->empty() &&
        !CanonicalMachineId(*event.fragmentMachId)) {
        members.Fail("\"Machid\" is not a machine identifier");
    }
    event.appVersion = members.Text("AppVersion");
    event.gameId = members.Text("GameID");
    event.gVersion = members.Text("GVersion");
    event.errorMsg = members.Text("ErrorMsg");
    event.survey = members.Text("survey");
    event.surveyId = DecimalSurveyId(members);
    event.keepSaves = KeepSavesFlag(members);
    // Must come before the event is returned, since after a fault some of its fields hold
    // placeholders.
    if (auto problem = members.Problem()) {
        return *problem;
    }
    // The text is kept as received, not rebuilt from the parsed members.
    event.info = std::move(infoText);
    return event;
}

Decoded<Submission> DecodeEvent(std::string_view body, const KeyWords& keyWords) {
    auto form = ParseForm(body, {"code", "info"});
    if (auto* refused = std::get_if<Refusal>(&form)) {
        return *refused;
    }
    auto& fields = std::get<std::vector<std::string>>(form);
    auto event =
        ReadEvent(std::move(fields[0]), std::move(fields[1]), "the event", keyWords.event, {});
    if (auto* refused = std::get_if<Refusal>(&event)) {
        return *refused;
    }
    Submission submission;
    submission.endpoint = Endpoint::Event;
    submission.events.push_back(std::move(std::get<EventRecord>(event)));
    submission.machine = submission.events[0].machId;
    return submission;
}

// All or nothing: one bad item refuses the whole batch, including the good items before it. Only
// the 0 entries are passed over.
Decoded<Submission> DecodeBatch(std::string_view body, const KeyWords& keyWords) {
    auto form = ParseForm(body, {"data"});
    if (auto* refused = std::get_if<Refusal>(&form)) {
        return *refused;
    }
    auto parsed = ParseJson(std::get<std::vector<std::string>>(form)[0], "the batch");
    if (auto* refused = std::get_if<Refusal>(&parsed)) {
        return *refused;
    }
    const Json::Value& items = std::get<Json::Value>(parsed);
    if (!items.isArray() || items.empty()) {
        return Refuse(refusal::kBadInfo, "the batch is not a non-empty JSON array");
    }
    Submission submission;
    submission.endpoint = Endpoint::Batch;
    for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
        const Json::Value& item = items[i];
        const std::string what = "batch item " + std::to_string(i);
        // The reporting side puts 0 where an entry failed its own key-word
        // test; the other items still count.
        if (item.isIntegral() && item.asInt64() == 0) {
            continue;
        }
        // Two string members of these names and a size of 2 together rule out any further member.
        if (!item.isObject() || !item["code"].isString() || !item["info"].isString() ||
            item.size() != 2) {
            return Refuse(refusal::kBadInfo, what + " is not an object of \"code\" and \"info\"");
        }
        // The index is the position in the array as sent, with skipped entries counted: in [0,
        // {...}] the event gets index 1.
        auto event = ReadEvent(item["code"].asString(), item["info"].asString(), what,
                               keyWords.batchItem, static_cast<std::int64_t>(i));
        if (auto* refused = std::get_if<Refusal>(&event)) {
            return *refused;
        }
        submission.events.push_back(std::move(std::get<EventRecord>(event)));
    }
    // Reached by a batch of nothing but 0 entries, such as [0, 0]. It also guarantees that
    // events[0] exists below.
    if (submission.events.empty()) {
        return Refuse(refusal::kBadInfo, "the batch holds no event");
    }
    // The first event stands for the whole batch, though each item carries a machine identifier of
    // its own and they are not compared.
    submission.machine = submission.events[0].machId;
    return submission;
}

// The group of Client_Info whose "Module" is `module`.
const Json::Value* GroupOf(const Json::Value& groups, const char* module) {
    // The first match wins, and elements that are not objects are passed over. The pointer
    // returned leads into `groups`, so it lasts only as long as the parsed value does.
    for (const auto& group : groups) {
        if (group.isObject() && group["Module"].isString() &&
            group["Module"].asString() == module) {
            return &group;
        }
    }
    return nullptr;
}

Decoded<Submission> DecodeDevice(std::string_view body, const KeyWords& keyWords) {
    auto form = ParseForm(body, {"info"});
    if (auto* refused = std::get_if<Refusal>(&form)) {
        return *refused;
    }
    std::string infoText = std::move(std::get<std::vector<std::string>>(form)[0]);
    auto parsed = ParseJson(infoText, "the device report");
    if (auto* refused = std::get_if<Refusal>(&parsed)) {
        return *refused;
    }
    const Json::Value& info = std::get<Json::Value>(parsed);
    if (!info.isObject()) {
        return Refuse(refusal::kBadInfo, "the device report is not a JSON object");
    }
    if (auto missing = MissingKeyWord(info, keyWords.device, "the device report")) {
        return *missing;
    }
    const Json::Value& groups = info["Client_Info"];
    // A "Client_Info" that is absent or no array leaves all three pointers null, so the one test
    // below covers that case as well as a missing group.
    const Json::Value* hardware = groups.isArray() ? GroupOf(groups, "pt_hardware") : nullptr;
    const Json::Value* software = groups.isArray() ? GroupOf(groups, "pt_software") : nullptr;
    const Json::Value* os = groups.isArray() ? GroupOf(groups, "pt_os") : nullptr;
    if (hardware == nullptr || software == nullptr || os == nullptr) {
        return Refuse(refusal::kBadInfo,
                      "the device report's \"Client_Info\" lacks the hardware, software or OS "
                      "group");
    }
    MemberReader members(info, "the device report");
    // One reader for each object, so that a reason names the group at fault. The software group
    // has none, because no single member of it is read.
    MemberReader hardwareMembers(*hardware, "the device report's hardware group");
    MemberReader osMembers(*os, "the device report's OS group");
    DeviceRecord device;
    device.machId = hardwareMembers.MachineId("MachId");
    device.macAddress = members.RequiredText("Mac_Address");
    device.ip = members.RequiredText("IP");
    device.dataDate = members.RequiredText("Data_Date");
    device.extraErrMsg = members.Text("Extra_Err_Msg");
    device.gameId = members.Text("Game_ID");
    device.gameVersion = members.Text("Game_Version");
    device.osCode = osMembers.Text("Windows_Code");
    device.cpuName = FirstCpuName((*hardware)["CPU"]);
    device.memoryTotal = hardwareMembers.Integer("Memory_Total_Capacity");
    // The top-level members are asked first, whatever order they were read in: with a bad "MachId"
    // in the hardware group and "IP" missing, the client hears about "IP".
    for (const auto* reader : {&members, &hardwareMembers, &osMembers}) {
        if (auto problem = reader->Problem()) {
            return *problem;
        }
    }
    device.hardware = CompactJson(*hardware);
    device.software = CompactJson(*software);
    device.info = std::move(infoText);
    Submission submission;
    submission.endpoint = Endpoint::Device;
    // Copied before `device` is moved from on the next line; the other way round it would read a
    // moved-from record.
    submission.machine = device.machId;
    submission.device = std::move(device);
    return submission;
}

std::vector<std::string> KeyWordsOf(std::string_view serverList, std::u16string_view section) {
    std::vector<std::string> names;
    for (const char16_t* key : {u"InputDataKeyWord", u"SubmitDataKeyWord"}) {
        const std::string value = platform::Utf16ToUtf8(
            platform::GetProfileStringFromBytes(section, key, u"", 256, serverList));
        std::list<std::string> pieces;
        SplitBySemicolon(value.c_str(), value.size(), pieces);
        // The names of both keys go into one list, and a name that stands under both is kept
        // twice, which costs only a repeated test.
        names.insert(names.end(), pieces.begin(), pieces.end());
    }
    return names;
}

// The names that every list holds.
std::vector<std::string> Common(std::vector<std::vector<std::string>> lists) {
    // Needs at least one list. Starts from the first and strikes what another lacks, so its order
    // is kept: {a, b, c}, {c, b} and {b, c, d} give {b, c}. A single empty list empties the
    // result.
    std::vector<std::string> common = lists.front();
    for (const auto& list : lists) {
        std::erase_if(common, [&](const std::string& name) {
            return std::find(list.begin(), list.end(), name) == list.end();
        });
    }
    return common;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] != '%') {
            decoded += text[i];
        } else {
            // A "%" too near the end gives -1 for the digit that is not there, so "%4" fails like
            // "%4z" and nothing is read past the end.
            const int high = i + 1 < text.size() ? platform::HexDigitValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? platform::HexDigitValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // "%41" has the digits 4 and 1: 4 << 4 | 1 is 65, the letter "A". Any byte can result,
            // NUL included, so callers test the text themselves. The loop's own step adds the
            // third character to the two skipped here.
            decoded += static_cast<char>(high << 4 | low);
            i += 2;
        }
    }
    return decoded;
}

// Paths are compared whole, so a trailing slash or a query string makes one unknown.
std::optional<Endpoint> EndpointAt(std::string_view path) {
    if (path == kEventPath) {
        return Endpoint::Event;
    }
    if (path == kDevicePath) {
        return Endpoint::Device;
    }
    if (path == kBatchPath) {
        return Endpoint::Batch;
    }
    return std::nullopt;
}

std::string_view EndpointName(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::Event:
            return "event";
        case Endpoint::Device:
            return "device";
        case Endpoint::Batch:
            return "batch";
    }
    return "";
}

KeyWords ReadKeyWords(std::string_view serverList) {
    KeyWords keyWords;
    // A single event has to hold only the names that all three sections share, while a batch item
    // is held to the full SubmitEventDownload list.
    keyWords.event = Common({KeyWordsOf(serverList, u"SubmitEventInst"),
                             KeyWordsOf(serverList, u"SubmitEventUpdt"),
                             KeyWordsOf(serverList, u"SubmitEventDownload")});
    keyWords.device = KeyWordsOf(serverList, u"SubmitDeviceInfo");
    keyWords.batchItem = KeyWordsOf(serverList, u"SubmitEventDownload");
    return keyWords;
}

std::variant<Submission, Refusal> Decode(Endpoint endpoint, std::string_view body,
                                         const KeyWords& keyWords) {
    // Measured on the body as sent, before any decoding; a body of exactly the limit passes.
    if (body.size() > kMaxBodyBytes) {
        return Refuse(refusal::kTooLarge, "the body is larger than 1 MiB");
    }
    switch (endpoint) {
        case Endpoint::Event:
            return DecodeEvent(body, keyWords);
        case Endpoint::Device:
            return DecodeDevice(body, keyWords);
        case Endpoint::Batch:
            return DecodeBatch(body, keyWords);
    }
    return Refuse(refusal::kBadForm, "unknown endpoint");
}

// `canonical` must be sixteen digits in upper case, as CanonicalMachineId gives them, since the
// comparison is exact. The body may be malformed or cut short, because nothing is parsed.
bool BodyNamesMachine(std::string_view body, std::string_view canonical) {
    const std::string text = LenientlyDecoded(body);
    for (auto at = text.find("\"Mach"); at != std::string::npos; at = text.find("\"Mach", at + 1)) {
        // Skips the five characters of "Mach with its opening quote. Both "MachId" and "Machid"
        // are looked for, as ReadEvent reads both.
        std::string_view rest = std::string_view(text).substr(at + 5);
        if (!rest.starts_with("Id") && !rest.starts_with("id")) {
            continue;
        }
        rest.remove_prefix(2);
        // Traced on a batch's Id\":\"0123456789abcdef\": after "Id" the three calls take the
        // closing quote, the colon and the opening quote, each with its backslash, and the value
        // ends before the next backslash or quote. A value that is no identifier gives nullopt,
        // which equals no text, and the search goes on.
        if (Consume(rest, '"') && Consume(rest, ':') && Consume(rest, '"') &&
            CanonicalMachineId(rest.substr(0, rest.find_first_of("\\\""))) == canonical) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> CanonicalMachineId(std::string_view text) {
    std::string digits;
    // The long form is 2 + 8 + 4 + 8 = 22 characters: "0x01234567, 0x89abcdef" takes eight digits
    // from position 2 and eight from 14, which gives "0123456789ABCDEF". The "0x" must be in lower
    // case.
    if (text.size() == 22 && text.starts_with("0x") && text.substr(10, 4) == ", 0x") {
        digits = std::string(text.substr(2, 8)) + std::string(text.substr(14, 8));
    } else if (text.size() == 16) {
        digits = text;
    } else {
        return std::nullopt;
    }
    // Tests the digits of both forms, since so far only lengths and separators were checked, and
    // brings a to f to upper case so that equal identifiers compare equal as text.
    for (char& c : digits) {
        if (platform::HexDigitValue(c) < 0) {
            return std::nullopt;
        }
        c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    }
    return digits;
}

}  // namespace collector
