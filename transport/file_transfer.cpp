#include <memory>
#include <thread>
#include <utility>

#include "transport/http.h"
#include "transport/send_queue.h"
#include "transport/transport.h"

namespace {

// A copy of FileUpload's arguments, owned by the upload thread.
struct UploadJob {
    std::string url;
    std::string filePath;
    std::string cookie;
    std::string params;
    std::string userText;
    const SendCallback* callbackTable;  // the caller's, not copied
    int callbackIndex;
    ProgressCallback progressFunction;
    void* progressData;
};

// A copy of FileDownload's arguments, owned by the download thread.
struct DownloadJob {
    std::string url;
    std::u16string filePath;
    std::string cookie;
    void* progressData;
    ProgressCallback progressFunction;
};

// The upload is tried once; its answer, empty when it failed, always goes
// to the dispatcher, so every upload ends in exactly one callback.
void UploadThreadProc(std::unique_ptr<UploadJob> job) {
    std::string body;
    HttpUploadFile(job->url + "?" + job->params, job->filePath, job->cookie, body,
                   job->progressFunction, job->progressData, CurrentServiceBounds().file);
    IDataSendUser* service = IDataSendUser::GetInstance(job->callbackTable);
    QueuedResponse response{std::move(body), std::move(job->params), std::move(job->userText),
                            job->callbackIndex};
    job.reset();
    if (service != nullptr) {
        service->QueueResponse(std::move(response));
    }
}

void DownloadThreadProc(std::unique_ptr<DownloadJob> job) {
    HttpDownloadFile(job->url, job->filePath, job->cookie, job->progressFunction, job->progressData,
                     CurrentServiceBounds().file);
}

std::u16string CopyWideText(const char16_t* text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

}  // namespace

void FileUpload(const char* params, const char* url, const char* filePath, const char* cookie,
                const SendCallback* table, int callbackIndex, ProgressCallback progressFunction,
                void* progressData, const char* userText) {
    try {
        auto job = std::make_unique<UploadJob>(
            UploadJob{CopyText(url), CopyText(filePath), CopyText(cookie), CopyText(params),
                      CopyText(userText), table, callbackIndex, progressFunction, progressData});
        std::thread(UploadThreadProc, std::move(job)).detach();
    } catch (...) {
        // No job or no thread: nothing was started.
    }
}

void FileDownload(const char* url, const char16_t* filePath, const char* cookie,
                  ProgressCallback progressFunction, void* progressData) {
    try {
        auto job = std::make_unique<DownloadJob>(DownloadJob{CopyText(url), CopyWideText(filePath),
                                                             CopyText(cookie), progressData,
                                                             progressFunction});
        std::thread(DownloadThreadProc, std::move(job)).detach();
    } catch (...) {
        // No job or no thread: nothing was started.
    }
}
