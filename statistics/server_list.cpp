// Serverlist.ini: where each kind of report goes and which names it must hold.
#include "platform/codepage.h"
#include "platform/profile.h"
#include "statistics/data_statistics_imp.h"
#include "support/text.h"

namespace {

constexpr std::size_t kUrlBuffer = 260;
constexpr std::size_t kKeyWordBuffer = 256;

void ReadKeyWordList(const char16_t* section, std::u16string_view key,
                     const platform::ProfileText& serverList, std::list<std::string>& names) {
    const std::string value =
        WideToMultiByte(0, serverList.GetString(section, key, u"", kKeyWordBuffer));
    SplitBySemicolon(value.c_str(), value.size(), names);
}

}  // namespace

void CDataStatisticsImp::ResolveServerListPath() {
    if (!serverListPath.empty()) {
        return;
    }
    std::filesystem::path directory;
    if (GetModuleDirectory(directory)) {
        serverListPath = directory / "Serverlist.ini";
    }
}

void CDataStatisticsImp::ReadSubmitUrls(const platform::ProfileText& serverList,
                                        const char16_t* section) {
    submitUrls.clear();
    std::string key = "SubmitUrl";
    for (int counter = 1;; ++counter) {
        const std::string url = WideToMultiByte(
            platform::kCodePageGbk,
            serverList.GetString(section, MultiByteToWide(platform::kCodePageGbk, key), u"",
                                 kUrlBuffer));
        if (url.empty()) {
            return;
        }
        submitUrls.push_back(url);
        key = "SubmitUrl" + std::to_string(counter);
    }
}

void CDataStatisticsImp::ReadKeyWords(const platform::ProfileText& serverList,
                                      const char16_t* section) {
    inputKeyWords.clear();
    submitKeyWords.clear();
    ReadKeyWordList(section, u"InputDataKeyWord", serverList, inputKeyWords);
    ReadKeyWordList(section, u"SubmitDataKeyWord", serverList, submitKeyWords);
}

bool ContainsKeyWords(const std::list<std::string>& names, std::u16string_view text) {
    for (const auto& name : names) {
        if (text.find(MultiByteToWide(0, name)) == std::u16string_view::npos) {
            return false;
        }
    }
    return true;
}
