// The download batch: events queued one by one and sent as one list.
#include <atomic>

#include "platform/codepage.h"
#include "statistics/data_statistics_imp.h"
#include "statistics/json_members.h"
#include "support/text.h"

namespace {

// Queue calls since the last batch, shared by every instance; instances on
// different threads change it at the same time.
std::atomic<std::int32_t> queuedCallCount{0};

constexpr std::int32_t kMaxQueueCalls = 20;

}  // namespace

int CDataStatisticsImp::QueueDownloadEventWork(const char16_t* code, const char16_t* info,
                                               std::int32_t mask) {
    const std::lock_guard lock(queueLock);
    const std::int32_t calls = ++queuedCallCount;
    if (code == nullptr || info == nullptr) {
        return statistics_result::kNone;
    }
    if (calls > kMaxQueueCalls) {
        return statistics_result::kQueueFull;
    }
    ResolveServerListPath();
    if (!ServerListExists(serverListPath)) {
        return statistics_result::kQueueNoServerList;
    }
    ReadKeyWords(platform::ProfileText(serverListPath), u"SubmitEventDownload");
    if (!ContainsKeyWords(inputKeyWords, info)) {
        return statistics_result::kInputKeyWordMissing;
    }
    queuedCodes.emplace_back(code);
    queuedInfos.emplace_back(info);
    queuedFlags.push_back(mask);
    return statistics_result::kDone;
}

int CDataStatisticsImp::SubmitQueuedDownloadEventsWork() {
    // Held through the requests, so that a queue call waits for the batch.
    const std::lock_guard lock(queueLock);
    if (queuedCallCount == 0 || queuedCodes.empty() || queuedInfos.empty() || queuedFlags.empty()) {
        return statistics_result::kNone;
    }
    int result = statistics_result::kNone;
    {
        ScopeExit close([this] { CloseWmiConnection(); });
        OpenWmiConnection(false);
        std::string body;
        if (!BuildBatchBody(body)) {
            return statistics_result::kBatchNotBuilt;
        }
        ReadSubmitUrls(platform::ProfileText(serverListPath), u"SubmitEventDownloadSeveral");
        result = PostToServers(body);
    }
    // Sent or not, the batch is done with.
    queuedCallCount = 0;
    queuedCodes.clear();
    queuedInfos.clear();
    queuedFlags.clear();
    return result;
}

bool CDataStatisticsImp::RemoveDuplicateEvents() {
    if (queuedCodes.size() != queuedFlags.size() || queuedInfos.size() != queuedFlags.size()) {
        return false;
    }
    for (std::size_t i = 0; i < queuedCodes.size(); ++i) {
        std::size_t j = i + 1;
        while (j < queuedCodes.size()) {
            if (queuedCodes[j] == queuedCodes[i] && queuedInfos[j] == queuedInfos[i] &&
                queuedFlags[j] == queuedFlags[i]) {
                const auto offset = static_cast<std::ptrdiff_t>(j);
                queuedCodes.erase(queuedCodes.begin() + offset);
                queuedInfos.erase(queuedInfos.begin() + offset);
                queuedFlags.erase(queuedFlags.begin() + offset);
            } else {
                ++j;
            }
        }
    }
    return true;
}

bool CDataStatisticsImp::BuildBatchBody(std::string& body) {
    Json::Value items(Json::arrayValue);
    if (!RemoveDuplicateEvents()) {
        return false;
    }
    for (std::size_t i = 0; i < queuedCodes.size(); ++i) {
        Json::Value values = BuildEventValues(queuedFlags[i]);
        values["Sequence"] = Json::UInt64{sequence};
        const std::u16string text = ComposeInfoText(values, queuedInfos[i]);
        if (ContainsKeyWords(submitKeyWords, text)) {
            Json::Value item(Json::objectValue);
            item["code"] = WideToMultiByte(platform::kCodePageAnsi, queuedCodes[i]);
            item["info"] = WideToMultiByte(platform::kCodePageAnsi, text);
            items.append(std::move(item));
        } else {
            // An entry that fails the key-word test holds its place as 0.
            items.append(0);
        }
        ++sequence;
    }
    const std::u16string list = MultiByteToWide(platform::kCodePageAnsi, WriteJsonMembers(items));
    body = "data=" + UrlEncode(WideToMultiByte(platform::kCodePageUtf8, list));
    return true;
}
