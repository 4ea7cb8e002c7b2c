// Decoding details, the address redaction and the export formats.
#include "collector/submission.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include "collector/api.h"
#include "collector/sql.h"
#include "support/text.h"

namespace {

using namespace collector;

const std::string kInfo =
    "{\"Mac\":\"m\",\"MachId\":\"341a3d094d92cdab\",\"OS\":\"1\",\"Sessionid\":\"s\","
    "\"Sequence\":4\n,\"DVersion\":\"1.8\",\"GameID\":\"1\",\"GVersion\":\"1\",\"AppVersion\":"
    "\"1\"}";

std::string BatchBody(const std::string& items) {
    return "data=" + UrlEncode(items + "\n");
}

std::string Quoted(const std::string& text) {
    return Json::valueToQuotedString(text.c_str());
}

TEST(KeyWords, TheShippedServerListAsksForTheseNames) {
    const KeyWords keyWords = ReadKeyWords(ShippedServerList());
    // Update events do not carry "GVersion", so single events need not.
    EXPECT_EQ(keyWords.event, (std::vector<std::string>{"DVersion", "GameID", "AppVersion",
                                                        "MachId", "Mac", "OS"}));
    EXPECT_EQ(keyWords.device,
              (std::vector<std::string>{"Game_ID", "Game_Version", "Client_Info", "Module"}));
    EXPECT_EQ(keyWords.batchItem, (std::vector<std::string>{"DVersion", "GameID", "GVersion",
                                                            "AppVersion", "MachId", "Mac", "OS"}));
    const KeyWords own = ReadKeyWords("[SubmitEventInst]\r\nInputDataKeyWord=;A;;B\r\n");
    EXPECT_TRUE(own.event.empty());  // the other event sections ask for nothing
    EXPECT_EQ(ReadKeyWords("[SubmitDeviceInfo]\nSubmitDataKeyWord=X\n").device,
              std::vector<std::string>{"X"});
}

TEST(Batch, PlaceholdersOfTheReportingSideAreSkippedAndItemsKeepTheirPlace) {
    const auto decoded =
        Decode(Endpoint::Batch, BatchBody("[0,{\"code\":\"8001\",\"info\":" + Quoted(kInfo) + "}]"),
               ReadKeyWords(ShippedServerList()));
    ASSERT_TRUE(std::holds_alternative<Submission>(decoded));
    const auto& submission = std::get<Submission>(decoded);
    ASSERT_EQ(submission.events.size(), 1u);
    EXPECT_EQ(submission.events[0].itemIndex, 1);
    EXPECT_EQ(submission.events[0].sequence, 4);
    // Identifiers are kept in upper case, as the service writes them.
    EXPECT_EQ(submission.machine, "341A3D094D92CDAB");

    for (const std::string& items :
         {std::string("[0]"), std::string("[{\"code\":\"1\",\"info\":\"{}\",\"x\":1}]"),
          "[{\"code\":\"\",\"info\":" + Quoted(kInfo) + "}]"}) {
        const auto refused = Decode(Endpoint::Batch, BatchBody(items), {});
        ASSERT_TRUE(std::holds_alternative<Refusal>(refused)) << items;
        EXPECT_EQ(std::get<Refusal>(refused).error, refusal::kBadInfo);
    }
}

// The uninstall's finish says whether the saves stayed when the player was
// asked; older uninstallers and other events say nothing of it.
TEST(Event, KeepSavesIsOneOrZeroOrAbsent) {
    const struct {
        const char* member;  // appended to the info text
        std::optional<std::int64_t> stored;
        bool refused;
    } cases[] = {
        {"", std::nullopt, false},
        {",\"KeepSaves\":\"1\"", 1, false},
        {",\"KeepSaves\":\"0\"", 0, false},
        {",\"KeepSaves\":\"yes\"", std::nullopt, true},
        {",\"KeepSaves\":\"\"", std::nullopt, true},
        {",\"KeepSaves\":\"01\"", std::nullopt, true},
        {",\"KeepSaves\":1", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::string info = kInfo;
        info.insert(info.size() - 1, c.member);
        const auto decoded = Decode(Endpoint::Event, "code=12060000&info=" + UrlEncode(info),
                                    ReadKeyWords(ShippedServerList()));
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(decoded)) << info;
            EXPECT_EQ(std::get<Refusal>(decoded).error, refusal::kBadInfo);
            EXPECT_NE(std::get<Refusal>(decoded).reason.find("KeepSaves"), std::string::npos);
        } else {
            ASSERT_TRUE(std::holds_alternative<Submission>(decoded)) << info;
            EXPECT_EQ(std::get<Submission>(decoded).events.at(0).keepSaves, c.stored) << info;
        }
    }
}

TEST(MachineIds, BothFormsGiveTheSixteenDigits) {
    const struct {
        const char* text;
        std::optional<std::string> canonical;
    } cases[] = {
        {"341A3D094D92CDAB", "341A3D094D92CDAB"},
        {"341a3d094d92cdab", "341A3D094D92CDAB"},
        {"0x341A3D09, 0x4D92CDAB", "341A3D094D92CDAB"},
        {"0x341A3D09,0x4D92CDAB", std::nullopt},
        {"341A3D094D92CDA", std::nullopt},
        {"341A3D094D92CDAG", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CanonicalMachineId(c.text), c.canonical) << c.text;
    }
}

TEST(Addresses, PasswordsNeverAppearInMessages) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"postgresql://stats:s3cret@db.example:5432/stats",
         "postgresql://stats:***@db.example:5432/stats"},
        {"postgresql://stats@db/stats?password=s3cret&sslmode=require",
         "postgresql://stats@db/stats?password=***&sslmode=require"},
        {"postgresql://:p@x/db", "postgresql://:***@x/db"},
        {"postgresql:///stats?host=/tmp", "postgresql:///stats?host=/tmp"},
        {"stats.sqlite", "stats.sqlite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sql::RedactAddress(c.address), c.shown);
    }
    // A connection that fails names the address without its password.
    try {
        sql::OpenPostgres("postgresql://u:s3cret@127.0.0.1:1/db?connect_timeout=2");
        ADD_FAILURE() << "connected to nothing";
    } catch (const sql::Error& error) {
        EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("u:***@"), std::string::npos) << error.what();
    }
}

TEST(Export, CsvQuotesFieldsAndDisarmsFormulas) {
    Table table;
    table.columns = {"id", "text"};
    table.rows = {{std::int64_t{-1}, std::string("=1+2")},
                  {std::int64_t{2}, std::string("+x")},
                  {std::int64_t{3}, std::string("a,\"b\"\nc")},
                  {nullptr, std::string("@SUM(A1)")},
                  {std::int64_t{5}, std::string("plain -1")}};
    EXPECT_EQ(
        CsvLines(table, true),
        "id,text\r\n-1,'=1+2\r\n2,'+x\r\n3,\"a,\"\"b\"\"\nc\"\r\n,'@SUM(A1)\r\n5,plain -1\r\n");
}

TEST(Export, JsonGivesBytesThatAreNotUtf8AsBase64) {
    Table table;
    table.columns = {"raw_body"};
    table.rows = {{std::string("ok")}, {std::string("\xFF\xFE\x00", 3)}, {std::string("中")}};
    EXPECT_EQ(TableJson(table),
              "[{\"raw_body\":\"ok\"},{\"raw_body\":null,\"raw_body_base64\":\"//4A\"},"
              "{\"raw_body\":\"中\"}]");
}

}  // namespace
