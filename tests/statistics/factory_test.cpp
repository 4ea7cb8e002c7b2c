// The factory, the release function, the machine-identifier text and the
// crash filter that the operations install.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/minidump.h"
#include "statistics/statistics.h"
#include "support/crash_dump.h"
#include "tests/common/temp_dir.h"
#include "tests/statistics/fixed_machine.h"
#include "tests/statistics/statistics_test_support.h"

namespace statistics_test {
namespace {

// Covers how a statistics instance is made and given back, how its machine identifier is written
// as text, and which operations put CrashDumpFilter in place. CreateStatisticsInstance fills a
// caller's pointer, the tests call methods through it, and ReleaseStatisticsInstance takes its
// address and sets it to null. The expected identifier text belongs to the machine facts of
// InstallFixedMachine and changes with them. The exception filter is state of the process, so the
// last test plants a filter of its own before each operation and looks at what is there
// afterwards.
TEST(CreateStatisticsInstance, AcceptsTheClassIdInAnyCaseOnly) {
    for (const char16_t* classId :
         {u"{91095A15-3C46-43b5-BA5F-462064037E59}", u"{91095a15-3c46-43b5-ba5f-462064037e59}",
          u"{91095A15-3C46-43B5-BA5F-462064037E59}"}) {
        IDataStatisticsUser* instance = nullptr;
        EXPECT_EQ(CreateStatisticsInstance(classId, &instance), 0);
        EXPECT_NE(instance, nullptr);
        EXPECT_EQ(ReleaseStatisticsInstance(&instance), 0);
        EXPECT_EQ(instance, nullptr);
    }
    // A marker that is compared and never dereferenced. The factory returns 0 for a refused class
    // id too, so the unchanged pointer is the one sign of refusal, and starting from null would
    // hide a write of null.
    IDataStatisticsUser* const untouched = reinterpret_cast<IDataStatisticsUser*>(0x1234);
    for (const char16_t* classId :
         {u"", u"{91095A15-3C46-43b5-BA5F-462064037E5}", u"91095A15-3C46-43b5-BA5F-462064037E59",
          u"{91095A15-3C46-43b5-BA5F-462064037E59} "}) {
        IDataStatisticsUser* instance = untouched;
        EXPECT_EQ(CreateStatisticsInstance(classId, &instance), 0);
        EXPECT_EQ(instance, untouched);
    }
}

// The second case is the state a successful release leaves behind, so releasing the same pointer
// twice gives 1 the second time.
TEST(ReleaseStatisticsInstance, RefusesNullAddressesAndPointers) {
    EXPECT_EQ(ReleaseStatisticsInstance(nullptr), 1);
    IDataStatisticsUser* instance = nullptr;
    EXPECT_EQ(ReleaseStatisticsInstance(&instance), 1);
}

TEST(GetMachineIdText, NeedsRoomForTheTextAndItsTerminator) {
    // Two groups of 10 characters and a separator of 2 make 22, so 23 elements are the least that
    // hold the terminator as well.
    const std::string expected = "0x341A3D09, 0x4D92CDAB";
    IDataStatisticsUser* stats = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &stats);
    ASSERT_NE(stats, nullptr);

    char narrow[32];
    // The filler makes a partial write visible when the call refuses.
    std::memset(narrow, '#', sizeof narrow);
    unsigned int length = 22;
    EXPECT_EQ(stats->GetMachineIdText(narrow, &length), 22);
    EXPECT_EQ(narrow[0], '#');
    EXPECT_EQ(length, 22u);
    length = 23;
    EXPECT_EQ(stats->GetMachineIdText(narrow, &length), 1);
    EXPECT_EQ(std::string(narrow), expected);
    EXPECT_EQ(length, 23u);

    char16_t wide[32];
    std::fill(std::begin(wide), std::end(wide), u'#');
    // Length counts char16_t elements, not bytes: 23 is enough below although the text then takes
    // 46 bytes.
    length = 22;
    EXPECT_EQ(stats->GetMachineIdText(wide, &length), 22);
    EXPECT_EQ(wide[0], u'#');
    length = 23;
    EXPECT_EQ(stats->GetMachineIdText(wide, &length), 1);
    EXPECT_EQ(std::u16string(wide), std::u16string(expected.begin(), expected.end()));
    ReleaseStatisticsInstance(&stats);

    std::memset(narrow, '#', sizeof narrow);
    // The free function needs no instance, which is already released here, and takes the room by
    // value.
    EXPECT_EQ(QueryMachineIdText(narrow, 22), 22);
    EXPECT_EQ(narrow[0], '#');
    EXPECT_EQ(QueryMachineIdText(narrow, sizeof narrow), 1);
    EXPECT_EQ(std::string(narrow), expected);
}

long OtherFilter(const platform::ExceptionPointers*) {
    return 0;
}

// Installs OtherFilter and says which filter `operation` left behind.
template <typename Operation>
platform::UnhandledExceptionFilter FilterAfter(Operation operation) {
    platform::SetUnhandledExceptionFilter(&OtherFilter);
    operation();
    // Setting a filter hands back the one it replaces, so this call both reads what the operation
    // left and puts CrashDumpFilter back.
    return platform::SetUnhandledExceptionFilter(&CrashDumpFilter);
}

TEST(CrashFilter, EveryOperationButTheMachineIdGettersInstallsIt) {
    testing_support::TempDir dir;
    RecordingServer server;
    const auto file = dir.Write("Serverlist.ini", ServerListText(server));
    IDataStatisticsUser* stats = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &stats);
    ASSERT_NE(stats, nullptr);
    const std::int32_t mask = 0;
    const auto installed = &CrashDumpFilter;

    EXPECT_EQ(FilterAfter([&] { stats->SetServerListPath(file.c_str()); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->SetServerListPath(u"/nowhere"); }), installed);
    // Puts the recording server's list back after the /nowhere call, before the reports below are
    // made.
    stats->SetServerListPath(file.c_str());
    EXPECT_EQ(FilterAfter([&] { stats->SetSessionId("S"); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->SetSessionId(u"S"); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->ReportInstallEvent("1", kFragment, &mask); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->ReportInstallEvent(u"1", u"", &mask); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->ReportUpdateEvent("1", kFragment, &mask); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->ReportUpdateEvent(u"1", u"", &mask); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->ReportDownloadEvent("1", kFragment, &mask); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->ReportDownloadEvent(u"1", u"", &mask); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->QueueDownloadEvent("1", kFragment, &mask); }), installed);
    // A null fragment, like the empty ones above, must not keep the filter from being installed.
    EXPECT_EQ(FilterAfter([&] { stats->QueueDownloadEvent(u"1", nullptr, &mask); }), installed);
    EXPECT_EQ(FilterAfter([&] { stats->SubmitQueuedDownloadEvents(); }), installed);

    char narrow[32];
    char16_t wide[32];
    unsigned int length = sizeof narrow;
    EXPECT_EQ(FilterAfter([&] { stats->GetMachineIdText(narrow, &length); }), &OtherFilter);
    EXPECT_EQ(FilterAfter([&] { stats->GetMachineIdText(wide, &length); }), &OtherFilter);
    EXPECT_EQ(FilterAfter([&] { QueryMachineIdText(narrow, sizeof narrow); }), &OtherFilter);
    ReleaseStatisticsInstance(&stats);
}

}  // namespace
}  // namespace statistics_test
