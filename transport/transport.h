// The transfer interface that the executable exports: queued HTTP GET
// requests answered through callbacks, and file uploads and downloads that
// run on threads of their own. Every function copies its text arguments
// before it returns, and none lets an exception out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#define UNINST_TRANSPORT_EXPORT __attribute__((visibility("default")))

// Called on the send service's dispatcher thread with pointers to three
// std::string objects: the response body, the request's parameter text and
// the caller's user text. They are valid only during the call.
using SendCallback = void (*)(void* body, void* params, void* userText);

// Transfer progress, called on the transfer's thread with the caller's
// progress data, the bytes to download in all and so far, and the bytes to
// upload in all and so far. A non-zero return aborts the transfer.
using ProgressCallback = int (*)(void* progressData, double downloadTotal, double downloaded,
                                 double uploadTotal, double uploaded);

// Kept beside the transport's sources.
struct QueuedRequest;
struct QueuedResponse;

// The process-wide send service. Its sender thread performs queued GET
// requests one at a time, trying a failed one once more; its dispatcher
// thread hands each response to an entry of the callback table, one at a
// time, in the order the responses were queued. It lives until the process
// ends and is never copied.
class UNINST_TRANSPORT_EXPORT IDataSendUser {
  public:
    // The instance, created with an empty callback table when there is none.
    static IDataSendUser* GetInstance();
    // The instance, created when there is none with the entries of `table`
    // up to its first null entry (a null table counts as empty). An existing
    // instance keeps its first table. Null only when it cannot be created.
    static IDataSendUser* GetInstance(const SendCallback* table);

    IDataSendUser(const IDataSendUser&) = delete;
    IDataSendUser& operator=(const IDataSendUser&) = delete;

    // Used by the transport itself: a request for the sender thread, and a
    // finished transfer for the dispatcher thread.
    void QueueRequest(QueuedRequest request);
    void QueueResponse(QueuedResponse response);

  private:
    explicit IDataSendUser(const SendCallback* table);
    // Threads may use it until the process ends.
    ~IDataSendUser() = delete;

    void SendLoop();
    void DispatchLoop();
    void Deliver(QueuedResponse& response) const;

    std::mutex requestLock;   // guards requests
    std::mutex responseLock;  // guards responses
    std::condition_variable requestQueued;
    std::condition_variable responseQueued;
    std::list<QueuedRequest> requests;
    std::list<QueuedResponse> responses;
    // Set when the list above them was filled, for a thread that looks
    // before it sleeps; the lists themselves are read under their locks.
    std::atomic<bool> requestsQueued{false};
    std::atomic<bool> responsesQueued{false};
    std::vector<SendCallback> callbacks;  // fixed before the threads start
};

// Queues a GET of `url` (followed by "?" and `params` when `params` is not
// empty) on the send service, creating the service with `table` when it does
// not exist yet. Its response reaches table entry `callbackIndex` with
// `params` and `userText` as given; with `includeHeaders` non-zero the body
// starts with the status line and headers. An empty or null `url` queues
// nothing, and no callback ever comes for it. Null texts count as empty; the
// cookie text travels with the request but is not sent.
UNINST_TRANSPORT_EXPORT void DataGet(const char* params, const char* url, const SendCallback* table,
                                     int callbackIndex, const char* cookie, int includeHeaders,
                                     const char* userText);

// Uploads the file at `filePath` as the multipart form part "fileKey" to
// `url` + "?" + `params` on a new thread, then hands the server's answer (empty
// on failure) to entry `callbackIndex` of the send service's table through
// its dispatcher thread: exactly one callback, whether the upload worked or
// not. `table` creates the send service when it does not exist yet, and must
// stay valid until the upload has ended, as must `progressData`. A non-empty
// `cookie` is sent as the cookie header; an empty one uses the cookie file.
UNINST_TRANSPORT_EXPORT void FileUpload(const char* params, const char* url, const char* filePath,
                                        const char* cookie, const SendCallback* table,
                                        int callbackIndex, ProgressCallback progressFunction,
                                        void* progressData, const char* userText);

// Saves what `url` returns into `filePath` (UTF-16) on a new thread, creating
// the missing folders of the path first. Nothing is reported at the end; a
// folder that cannot be created or a file that cannot be opened means no
// transfer, and a failed transfer leaves the partial file. `progressFunction`
// may be null; `cookie` works as for FileUpload.
UNINST_TRANSPORT_EXPORT void FileDownload(const char* url, const char16_t* filePath,
                                          const char* cookie, ProgressCallback progressFunction,
                                          void* progressData);
