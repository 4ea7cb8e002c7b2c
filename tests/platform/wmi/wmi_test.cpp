/*
 * Drives the WMI layer from fixture JSON to query results: the text is parsed into a provider,
 * Services runs a query on it, and an Enumerator hands out instances whose properties come back as
 * variants. The connection tests take the longer way, from COM initialisation through a Locator to
 * ConnectServer, which asks the provider that SetProvider installed last. That provider is shared
 * by the whole process, so a test that replaces it puts one back before it ends.
 */
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace platform::wmi;

// A text that does not parse is recorded as a test failure with the parser's reason, but EXPECT
// does not stop the caller, which then gets null.
std::shared_ptr<FixtureProvider> Fixture(std::string_view json) {
    std::string error;
    auto provider = FixtureProvider::Parse(json, &error);
    EXPECT_NE(provider, nullptr) << error;
    return provider;
}

// The instances a query answers with, or its failure.
HResult Answer(Services& services, std::u16string_view query,
               std::vector<Instance>* instances = nullptr, std::u16string_view language = u"WQL") {
    std::unique_ptr<Enumerator> result;
    const HResult hr = services.ExecQuery(language, query, result);
    // The enumerator is read only after kOk; after a failure nothing is appended and the caller's
    // vector stays as it was.
    if (hr == kOk && instances != nullptr) {
        std::optional<Instance> instance;
        while (result->Next(instance) == kOk) {
            instances->push_back(*instance);
        }
        // The optional is reused for each step, so the call that ends the loop must also have
        // cleared it, or the last instance would seem to be returned again.
        EXPECT_FALSE(instance.has_value());
    }
    return hr;
}

TEST(WmiQuery, SelectAllFromAClassInAnyCaseAndSpacing) {
    Services services(Fixture(R"({"Win32_Processor": [{"Name": "cpu"}]})"));
    // Key words and class names ignore case, tabs and line breaks count as blanks, and "*FROM"
    // needs no blank at all. Column lists and WHERE are refused as syntax, while a well-formed
    // query for an unknown class gets kInvalidClass.
    const struct {
        std::u16string_view query;
        HResult result;
    } cases[] = {
        {u"Select * FROM Win32_Processor", kOk},
        {u"select * from win32_processor", kOk},
        {u"SELECT\t*\r\n FROM   WIN32_PROCESSOR  ", kOk},
        {u"Select *FROM Win32_Processor", kOk},
        {u"Select Name FROM Win32_Processor", kInvalidQuery},
        {u"Select * FROM", kInvalidQuery},
        {u"Select * FROM Win32_Processor WHERE Name = 'cpu'", kInvalidQuery},
        {u"Select * Win32_Processor", kInvalidQuery},
        {u"Select * FROM *", kInvalidQuery},
        {u"", kInvalidQuery},
        {u"Select * FROM Win32_Fan", kInvalidClass},
    };
    for (const auto& c : cases) {
        std::vector<Instance> instances;
        EXPECT_EQ(Answer(services, c.query, &instances), c.result)
            << std::string(c.query.begin(), c.query.end());
        EXPECT_EQ(instances.size(), c.result == kOk ? 1u : 0u);
    }
    EXPECT_EQ(Answer(services, u"Select * FROM Win32_Processor", nullptr, u"wql"), kOk);
    EXPECT_EQ(Answer(services, u"Select * FROM Win32_Processor", nullptr, u"SQL"),
              kInvalidQueryType);
}

TEST(WmiFixture, PropertiesAreVariantsOrAbsent) {
    Services services(Fixture(R"({"Win32_VideoController": [{
        "Name": "Card \u00e9", "AdapterRAM": 4293918720, "Negative": -5, "Big": 8589934592,
        "Forced": {"int64": 7}, "Flag": true, "DriverVersion": null}]})"));
    std::vector<Instance> instances;
    ASSERT_EQ(Answer(services, u"Select * FROM Win32_VideoController", &instances), kOk);
    ASSERT_EQ(instances.size(), 1u);
    const auto value = [&](std::u16string_view name) {
        // Starts as a text that no property holds, so a Get that returns kOk without writing the
        // variant fails the comparison.
        Variant v = std::u16string(u"untouched");
        EXPECT_EQ(instances[0].Get(name, v), kOk) << std::string(name.begin(), name.end());
        return v;
    };
    EXPECT_EQ(value(u"name"), Variant(std::u16string(u"Card \u00e9")));
    // Unsigned 32-bit numbers keep their bits in VT_I4, as WMI gives them.
    EXPECT_EQ(value(u"AdapterRAM"), Variant(std::int32_t{-1048576}));
    EXPECT_EQ(value(u"Negative"), Variant(std::int32_t{-5}));
    // 8589934592 is 2^33 and needs 64 bits by its size; the 7 below would fit 32 bits and is wide
    // only because of its "int64" wrapper.
    EXPECT_EQ(value(u"Big"), Variant(std::int64_t{8589934592}));
    EXPECT_EQ(value(u"Forced"), Variant(std::int64_t{7}));
    EXPECT_EQ(value(u"Flag"), Variant(true));
    // A JSON null is a property that is present and holds Null, so Get returns kOk; a name the
    // fixture lacks gives kNotFound and leaves the variant alone.
    EXPECT_EQ(value(u"DRIVERVERSION"), Variant(Null{}));
    Variant absent = std::int32_t{42};
    EXPECT_EQ(instances[0].Get(u"Caption", absent), kNotFound);
    EXPECT_EQ(absent, Variant(std::int32_t{42}));
}

TEST(WmiFixture, AFailingClassAndAnEmptyOne) {
    // A failure code may be hexadecimal text or a signed number: -2147217405 + 4294967296 =
    // 2147749891, which is 0x80041003.
    auto provider = Fixture(R"({"Win32_DiskDrive": {"fail": "0x80041001"},
                                "Win32_SoundDevice": {"fail": -2147217405},
                                "Win32_DesktopMonitor": []})");
    Services services(provider);
    EXPECT_EQ(Answer(services, u"Select * FROM Win32_DiskDrive"), kFailed);
    EXPECT_EQ(Answer(services, u"Select * FROM Win32_SoundDevice"),
              static_cast<HResult>(0x80041003));
    std::vector<Instance> instances;
    EXPECT_EQ(Answer(services, u"Select * FROM win32_desktopmonitor", &instances), kOk);
    EXPECT_TRUE(instances.empty());
    // Queries are counted by class in any case, failed ones included, and a class that was not
    // asked for counts 0.
    EXPECT_EQ(provider->QueryCount(u"WIN32_DISKDRIVE"), 1);
    EXPECT_EQ(provider->QueryCount(u"Win32_DesktopMonitor"), 1);
    EXPECT_EQ(provider->QueryCount(u"Win32_Processor"), 0);
}

TEST(WmiFixture, ATextThatIsNoFixtureIsRefusedWithAReason) {
    // Each text breaks another rule, from the root down to single values. A "fail" of 1 is refused
    // because an HRESULT with its top bit clear means success, and a display mode needs three
    // numbers, not two.
    const char* texts[] = {
        "not json",
        "[1, 2]",
        R"({"Win32_Processor": {"Name": "x"}})",
        R"({"Win32_Processor": [{"Speed": 1.5}]})",
        R"({"Win32_Processor": [{"Speed": [1]}]})",
        R"({"Win32_Processor": [5]})",
        R"({"Win32_Processor": {"fail": "soon"}})",
        R"({"Win32_Processor": {"fail": 1}})",
        R"({"displayModes": [[1920, 1080]]})",
    };
    for (const char* text : texts) {
        std::string error;
        EXPECT_EQ(FixtureProvider::Parse(text, &error), nullptr) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(WmiConnection, ComThenLocatorThenTheNamespace) {
    std::unique_ptr<Locator> locator;
    // COM is initialised per thread, so a new thread is sure to start without it.
    std::thread([&] { EXPECT_EQ(CreateLocator(locator), kNotInitialized); }).join();
    EXPECT_EQ(locator, nullptr);

    std::thread([&] {
        EXPECT_EQ(CoInitialize(), kOk);
        // The second initialisation returns kFalse but still counts, so two CoUninitialize calls
        // are needed before the thread is back to kNotInitialized.
        EXPECT_EQ(CoInitialize(), kFalse);
        EXPECT_EQ(CoInitializeSecurity(), kOk);
        EXPECT_EQ(CoInitializeSecurity(), kTooLate);
        EXPECT_EQ(CreateLocator(locator), kOk);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeSecurity(), kNotInitialized);
    }).join();
    ASSERT_NE(locator, nullptr);

    auto provider = Fixture(R"({"Win32_SoundDevice": []})");
    const auto previous = SetProvider(provider);
    std::unique_ptr<Services> services;
    EXPECT_EQ(locator->ConnectServer(u"root\\default", services), kInvalidNamespace);
    EXPECT_EQ(services, nullptr);
    EXPECT_EQ(locator->ConnectServer(u"ROOT\\cimv2", services), kOk);
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(Answer(*services, u"Select * FROM Win32_SoundDevice"), kOk);
    // Two ConnectServer calls were made but only one counts: the wrong namespace was refused
    // without asking the provider.
    EXPECT_EQ(provider->ConnectCount(), 1);
    EXPECT_EQ(SetProvider(previous), provider);
}

TEST(WmiConnection, AProviderCanRefuseAndNullGoesBackToThisMachine) {
    auto refusing = Fixture(R"({"connect": "0x80041003"})");
    SetProvider(refusing);
    Locator locator;
    std::unique_ptr<Services> services;
    EXPECT_EQ(locator.ConnectServer(u"root\\CIMV2", services), static_cast<HResult>(0x80041003));
    EXPECT_EQ(services, nullptr);
    EXPECT_EQ(refusing->ConnectCount(), 1);

    // Null does not leave the process without a provider: the one for this machine takes over, as
    // the last line of the test shows.
    EXPECT_EQ(SetProvider(nullptr), refusing);
    EXPECT_EQ(locator.ConnectServer(u"root\\CIMV2", services), kOk);
    std::vector<Instance> instances;
    EXPECT_EQ(Answer(*services, u"Select * FROM Win32_Processor", &instances), kOk);
    EXPECT_FALSE(instances.empty());
    EXPECT_EQ(SetProvider(nullptr), LinuxProvider());
}

TEST(WmiDisplayModes, ComeFromTheInstalledProvider) {
    auto provider = Fixture(R"({"displayModes": [[1920, 1080, 32], [1280, 1024, 16]]})");
    const auto previous = SetProvider(provider);
    const auto modes = EnumDisplayModes();
    // Restored before the assertions, since a failing ASSERT leaves the test at once.
    SetProvider(previous);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[1].width, 1280u);
    EXPECT_EQ(modes[1].height, 1024u);
    EXPECT_EQ(modes[1].bitsPerPel, 16u);
}

TEST(VariantText, SingleValuesAsVariantChangeTypeWritesThem) {
    // At most seven significant digits are written, without trailing zeros: 1366 / 768 =
    // 1.7786458... becomes 1.778646, and 2.0 becomes 2.
    const struct {
        float value;
        std::u16string_view text;
    } cases[] = {
        {1920.0F / 1080.0F, u"1.777778"},
        {4.0F / 2.0F, u"2"},
        {-1.0F, u"-1"},
        {1280.0F / 1024.0F, u"1.25"},
        {1366.0F / 768.0F, u"1.778646"},
        {0.5F, u"0.5"},
        {1.0e10F, u"1E+10"},
        {1234567.0F, u"1234567"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SingleToText(c.value), c.text) << c.value;
    }
}

}  // namespace
