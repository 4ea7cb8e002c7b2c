#include "platform/resources.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <pugixml.hpp>

#include <fstream>
#include <iterator>

#include "tests/common/temp_dir.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Embedded(std::string_view type, std::uint32_t id) {
    const auto bytes = platform::FindResource(type, id);
    EXPECT_TRUE(bytes.has_value()) << type << " " << id;
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

const std::filesystem::path kSource = UNINST_SOURCE_DIR;

TEST(EmbeddedResources, AreTheFilesOfTheResourcesFolder) {
    EXPECT_EQ(Embedded("STATISCNF", 104), ReadFile(kSource / "resources/SystemInfoKeys.xml"));
    EXPECT_EQ(Embedded("STATISCNF", 105), ReadFile(UNINST_SERVERLIST_BUILT));
    EXPECT_EQ(Embedded("ZIPRES", 101), ReadFile(UNINST_SKIN_ZIP));
#ifdef UNINST_DEFAULT_SERVERS
    EXPECT_EQ(Embedded("STATISCNF", 105), ReadFile(kSource / "resources/Serverlist.ini"));
#endif
}

TEST(EmbeddedResources, LookupThatFindsNothingSaysSo) {
    EXPECT_FALSE(platform::FindResource("ZIPRES", 102).has_value());
    EXPECT_FALSE(platform::FindResource("STATISCNF", 101).has_value());
    EXPECT_FALSE(platform::FindResource("zipres", 101).has_value());
    EXPECT_FALSE(platform::FindResource("", 0).has_value());
}

TEST(EmbeddedResources, SkinIsAZipArchiveOfTheSkinFolder) {
    const auto bytes = platform::FindResource("ZIPRES", 101);
    ASSERT_TRUE(bytes.has_value());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    ASSERT_NE(source, nullptr);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat(archive, "UninstallFrame.xml", 0, &stat), 0);
    EXPECT_EQ(stat.size, std::filesystem::file_size(kSource / "resources/skin/UninstallFrame.xml"));
    zip_close(archive);
}

TEST(EmbeddedResources, ServerListIsPlainAsciiWithCrLfAndItsSectionsInOrder) {
    const std::string text = Embedded("STATISCNF", 105);
    for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_LT(static_cast<unsigned char>(text[i]), 0x80) << "at " << i;
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    std::size_t at = 0;
    for (const char* section :
         {"[SubmitDeviceInfo]", "[SubmitEventUpdt]", "[SubmitEventInst]", "[SubmitEventDownload]",
          "[SubmitEventDownloadSeveral]", "[OsTypeCode]"}) {
        const std::size_t found = text.find(section, at);
        ASSERT_NE(found, std::string::npos) << section;
        at = found;
    }
    EXPECT_NE(text.find("\r\n#SubmitUrl=http://"), std::string::npos);
    EXPECT_NE(text.find("\r\nOther=999\r\n"), std::string::npos);
}

TEST(EmbeddedResources, InventoryKeysAreUtf8WithBomAndDeclaration) {
    const std::string text = Embedded("STATISCNF", 104);
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer(text.data(), text.size()));
    const pugi::xml_node root = document.first_child();
    EXPECT_STREQ(root.name(), "pt_SystemInfo");
    std::vector<std::string> hardware;
    for (const auto& category : root.child("pt_hardware").children()) {
        hardware.emplace_back(category.name());
        EXPECT_STREQ(category.attribute("SubmitType").value(), "Yes");
    }
    EXPECT_EQ(hardware, (std::vector<std::string>{"CPU_INFO", "DISK_INFO", "SOUND_DEVICE", "Memory",
                                                  "Monitor", "Netword_Adapter", "Video_Card"}));
    std::vector<std::string> software;
    std::size_t items = 0;
    for (const auto& category : root.child("pt_software").children()) {
        software.emplace_back(category.name());
        items += static_cast<std::size_t>(std::distance(category.begin(), category.end()));
    }
    EXPECT_EQ(software, (std::vector<std::string>{
                            "Security_Software", "Browser_Software", "Input_Method", "Chat_Tools",
                            "Media_Player", "Music_Tools", "Download_Software", "Assisted_Tools",
                            "Compression_Tools", "Office_Software", "Other_Software"}));
    EXPECT_EQ(items, 101u);
    EXPECT_STREQ(root.child("pt_software")
                     .child("Browser_Software")
                     .find_child_by_attribute("Name", "Firefox浏览器")
                     .attribute("Regkey")
                     .value(),
                 "Firefox ");
    EXPECT_EQ(std::distance(root.child("pt_os").child("WINDOWS_TYPE").begin(),
                            root.child("pt_os").child("WINDOWS_TYPE").end()),
              14);
}

TEST(VersionRecord, ExecutableCarriesTheProjectVersion) {
    const auto record = platform::ReadVersionRecord(UNINST_EXECUTABLE);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(platform::FormatVersion(record->productVersion), UNINST_PROJECT_VERSION);
    EXPECT_EQ(platform::FormatVersion(record->fileVersion), UNINST_PROJECT_VERSION);
    const auto listed = platform::ListResources(UNINST_EXECUTABLE);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 5u);
    EXPECT_EQ((*listed)[0].type, "ZIPRES");
    EXPECT_EQ((*listed)[0].id, 101u);
    EXPECT_EQ((*listed)[1].type, "ICON");
    EXPECT_EQ((*listed)[1].id, 102u);
    // The font: a subset of a CJK font, kept small for the one-file build.
    EXPECT_EQ((*listed)[2].type, "BINARY");
    EXPECT_EQ((*listed)[2].id, 103u);
    EXPECT_GT((*listed)[2].size, 500'000u);
    EXPECT_LT((*listed)[2].size, 2'500'000u);
    EXPECT_EQ((*listed)[3].id, 104u);
    EXPECT_EQ((*listed)[4].id, 105u);
}

TEST(VersionRecord, FileWithoutARecordGivesNothing) {
    testing_support::TempDir dir;
    EXPECT_FALSE(platform::ReadVersionRecord(dir.Write("text", "just text")).has_value());
    EXPECT_FALSE(platform::ReadVersionRecord(dir.path() / "missing").has_value());
    EXPECT_FALSE(platform::ReadVersionRecord(dir.Write("elf",
                                                       "\x7F"
                                                       "ELF\x02\x01"))
                     .has_value());
    // A real ELF file of the system carries no record of ours.
    EXPECT_FALSE(platform::ReadVersionRecord("/bin/true").has_value());
    EXPECT_FALSE(platform::ListResources("/bin/true").has_value());
}

}  // namespace
