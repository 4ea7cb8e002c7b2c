// WMI, the way the inventory uses it: a connection to "root\CIMV2" that
// answers "Select * FROM <class>" with instances whose properties are
// variants. The answers come from a provider: the Linux provider reads /proc,
// /sys, pci.ids and the X server; tests install a fixture provider instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::wmi {

using HResult = std::int32_t;

inline constexpr HResult kOk = 0;     // S_OK
inline constexpr HResult kFalse = 1;  // S_FALSE, WBEM_S_FALSE
inline constexpr HResult kNotInitialized = static_cast<HResult>(0x800401F0);  // CO_E_NOTINITIALIZED
inline constexpr HResult kTooLate = static_cast<HResult>(0x80010119);         // RPC_E_TOO_LATE
inline constexpr HResult kFailed = static_cast<HResult>(0x80041001);          // WBEM_E_FAILED
inline constexpr HResult kNotFound = static_cast<HResult>(0x80041002);        // WBEM_E_NOT_FOUND
inline constexpr HResult kInvalidNamespace =
    static_cast<HResult>(0x8004100E);  // WBEM_E_INVALID_NAMESPACE
inline constexpr HResult kInvalidClass = static_cast<HResult>(0x80041010);  // WBEM_E_INVALID_CLASS
inline constexpr HResult kInvalidQuery = static_cast<HResult>(0x80041017);  // WBEM_E_INVALID_QUERY
inline constexpr HResult kInvalidQueryType =
    static_cast<HResult>(0x80041018);  // WBEM_E_INVALID_QUERY_TYPE

// VT_NULL: the property exists and has no value.
struct Null {
    bool operator==(const Null&) const = default;
};

// A property value: null, text (BSTR), 32-bit (VT_I4, which also carries
// WMI's unsigned 32-bit and 16-bit numbers), 64-bit or boolean.
using Variant = std::variant<Null, std::u16string, std::int32_t, std::int64_t, bool>;

// The text VariantChangeType gives for a VT_R4 value: at most seven
// significant digits, "." as the separator, no trailing zeros ("1.777778", "2", "-1").
std::u16string SingleToText(float value);

// One object of a class (IWbemClassObject). Property names ignore ASCII case.
class Instance {
  public:
    void Put(std::u16string_view name, Variant value);
    // kNotFound leaves `value` alone when the instance lacks the property.
    HResult Get(std::u16string_view name, Variant& value) const;

  private:
    struct NameLess {
        using is_transparent = void;
        bool operator()(std::u16string_view a, std::u16string_view b) const;
    };
    std::map<std::u16string, Variant, NameLess> properties_;
};

// The answer of a query, taken one instance at a time (IEnumWbemClassObject).
class Enumerator {
  public:
    explicit Enumerator(std::vector<Instance> instances);
    // kOk with the next instance, or kFalse with nothing when all were taken.
    HResult Next(std::optional<Instance>& object);

  private:
    std::vector<Instance> instances_;
    std::size_t next_ = 0;
};

// One mode of the current display device (the DEVMODEW fields we use).
struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitsPerPel = 0;
};

// Where the instances come from. Implementations must allow calls from
// several threads at once.
class Provider {
  public:
    virtual ~Provider() = default;
    // Asked when a client connects; a failure refuses the connection.
    virtual HResult Connect() { return kOk; }
    // The instances of `className` (any ASCII case), or the failure of the
    // query (a negative result): kInvalidClass for a class the provider does not know.
    virtual HResult Query(std::u16string_view className, std::vector<Instance>& instances) = 0;
    // The modes of the current display device, in mode-number order.
    virtual std::vector<DisplayMode> DisplayModes() = 0;
};

// The connection to a namespace (IWbemServices).
class Services {
  public:
    explicit Services(std::shared_ptr<Provider> provider);
    // `language` must be "WQL"; `query` must read "Select * FROM <class>",
    // keywords in any case, with any blanks between the words.
    HResult ExecQuery(std::u16string_view language, std::u16string_view query,
                      std::unique_ptr<Enumerator>& result);

  private:
    std::shared_ptr<Provider> provider_;
};

// IWbemLocator: connects to the provider installed at the time of the call.
class Locator {
  public:
    // Only "root\CIMV2" (any case) exists.
    HResult ConnectServer(std::u16string_view nameSpace, std::unique_ptr<Services>& services);
};

// COM on the calling thread: kOk for the first call, kFalse when the thread
// was already initialised; each successful call needs one CoUninitialize.
HResult CoInitialize();
void CoUninitialize();
// Process-wide: kOk the first time, kTooLate afterwards. Like the next call,
// kNotInitialized on a thread without COM.
HResult CoInitializeSecurity();
// CoCreateInstance of CLSID_WbemLocator.
HResult CreateLocator(std::unique_ptr<Locator>& locator);

// The modes of the current display device of the installed provider
// (EnumDisplaySettingsExW with mode numbers 0, 1, ... until one fails).
std::vector<DisplayMode> EnumDisplayModes();

// Installs the provider that later connections use and returns the one it
// replaces; null goes back to the Linux provider.
std::shared_ptr<Provider> SetProvider(std::shared_ptr<Provider> provider);

// The provider for this machine.
std::shared_ptr<Provider> LinuxProvider();

// A provider whose classes a test writes as JSON:
//   { "Win32_Processor": [ { "Name": "x", "ProcessorType": 3, "Socket": null } ],
//     "Win32_DiskDrive": { "fail": "0x80041001" },
//     "displayModes": [ [1920, 1080, 32], [1280, 1024, 32] ],
//     "connect": "0x8004100E" }
// A JSON string is text, true/false boolean, null VT_NULL; an integer from
// -2^31 to 2^32 - 1 is 32-bit (those above 2^31 - 1 keep their bits, as
// WMI's unsigned numbers do in VT_I4), any other integer 64-bit;
// {"int64": n} forces 64-bit. A property left out is absent. HRESULTs are
// numbers or "0x" texts. {"fail": hresult} makes the class's query fail with
// that failure; a class not listed fails with kInvalidClass; "connect" makes
// connections fail (or, with a success code, lets them through and counts them).
class FixtureProvider : public Provider {
  public:
    // Nothing, with the reason in `error`, when the text is not such a fixture.
    static std::shared_ptr<FixtureProvider> Parse(std::string_view json,
                                                  std::string* error = nullptr);

    HResult Connect() override;
    HResult Query(std::u16string_view className, std::vector<Instance>& instances) override;
    std::vector<DisplayMode> DisplayModes() override;

    // How often clients connected and how often `className` was queried.
    int ConnectCount() const;
    int QueryCount(std::u16string_view className) const;

    ~FixtureProvider() override;

  private:
    struct State;
    explicit FixtureProvider(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::wmi
