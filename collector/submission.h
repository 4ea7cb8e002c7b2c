// What the statistics servers receive, decoded: the form bodies of the
// event, device and batch requests taken apart into the records that are
// stored, or the reason why a body is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace collector {

enum class Endpoint { Event, Device, Batch };

inline constexpr std::string_view kEventPath = "/launchersubmit/eventInfoSubmit";
inline constexpr std::string_view kDevicePath = "/launchersubmit/deviceInfoSubmit";
inline constexpr std::string_view kBatchPath = "/launchersubmit/eventListSubmit";

// The endpoint served at `path`; nothing for any other path.
std::optional<Endpoint> EndpointAt(std::string_view path);
std::string_view EndpointName(Endpoint endpoint);  // "event", "device", "batch"

// Bodies larger than this are refused without being decoded.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The names that each kind of info text must hold as member names, taken
// from the key words of Serverlist.ini: for single events those that every
// event section asks for, for batch items those of SubmitEventDownload.
struct KeyWords {
    std::vector<std::string> event;
    std::vector<std::string> device;
    std::vector<std::string> batchItem;
};

// Reads the key words of the Serverlist.ini whose bytes are `serverList`.
KeyWords ReadKeyWords(std::string_view serverList);

// The Serverlist.ini that this build ships.
std::string_view ShippedServerList();

// One event: a single report or one item of a batch. Absent members are
// empty optionals; the hardware groups are kept as compact JSON.
struct EventRecord {
    std::string code;
    std::optional<std::int64_t> itemIndex;  // position in the batch
    std::optional<std::int64_t> sequence;   // "Sequence" of a batch item
    std::string machId, mac, os, sessionId;
    std::optional<std::string> cpu, memory, videoCard, cpuName;
    std::optional<std::int64_t> memoryTotal;
    // The caller's fragment.
    std::optional<std::string> dVersion, fragmentMachId, appVersion, gameId, gVersion, errorMsg,
        survey;
    std::optional<std::int64_t> surveyId;
    std::optional<std::int64_t> keepSaves;  // "KeepSaves": 1 the saves stayed, 0 they went
    std::string info;                       // the whole info text, decoded
};

// The device report.
struct DeviceRecord {
    std::string machId, macAddress, ip, dataDate;
    std::optional<std::string> extraErrMsg, gameId, gameVersion, osCode, cpuName;
    std::optional<std::int64_t> memoryTotal;
    std::string hardware, software;  // the groups as compact JSON
    std::string info;
};

// An accepted request, ready to be stored.
struct Submission {
    Endpoint endpoint = Endpoint::Event;
    std::string machine;  // 16 hexadecimal digits, or empty when the body names none
    std::vector<EventRecord> events;
    std::optional<DeviceRecord> device;
};

// Form and query values: "+" is a blank and "%" takes two hexadecimal
// digits; nothing for a bad escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Error numbers of a refusal ("error" of the answer; 0 is acceptance).
namespace refusal {
inline constexpr int kBadForm = 1;         // form fields, percent escapes, UTF-8
inline constexpr int kBadInfo = 2;         // not the JSON a report carries
inline constexpr int kKeyWordMissing = 3;  // a name of Serverlist.ini is missing
inline constexpr int kTooLarge = 4;        // over kMaxBodyBytes
inline constexpr int kNotStored = 5;       // the database failed; worth sending again
inline constexpr int kBusy = 6;            // too many requests wait for the database
}  // namespace refusal

struct Refusal {
    int error = refusal::kBadForm;
    std::string reason;
};

// Decodes the body of a request to `endpoint`.
std::variant<Submission, Refusal> Decode(Endpoint endpoint, std::string_view body,
                                         const KeyWords& keyWords);

// "341A3D094D92CDAB" for that text or for "0x341A3D09, 0x4D92CDAB" (the
// machine identifier as the fragment's "Machid" holds it); nothing otherwise.
std::optional<std::string> CanonicalMachineId(std::string_view text);

// Whether a body as it came, decodable or not, names the machine `canonical`
// in a "MachId" or "Machid" member, in either form and any case, at any
// depth of quoting (a batch item's info is a string in the batch).
bool BodyNamesMachine(std::string_view body, std::string_view canonical);

}  // namespace collector
