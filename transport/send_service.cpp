#include <chrono>
#include <thread>
#include <utility>

#include "transport/http.h"
#include "transport/send_queue.h"
#include "transport/transport.h"

namespace {

// The pause before a failed request is tried again.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// How long a thread of the service that has just done its work looks for
// more before it sleeps. Waking a thread that slept costs tens of
// microseconds on an idle (virtual) machine, whose processors halt, which is
// a good part of a GET on a near server; a request and its answer mostly
// follow each other closely, and a service with nothing to do sleeps.
constexpr auto kLookBeforeSleeping = std::chrono::milliseconds(1);

// Gives the processor away while looking, so that a busy machine loses
// nothing to it.
void LookFor(const std::atomic<bool>& queued) {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    while (!queued.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

std::vector<SendCallback> CopyTable(const SendCallback* table) {
    std::vector<SendCallback> entries;
    for (; table != nullptr && *table != nullptr; ++table) {
        entries.push_back(*table);
    }
    return entries;
}

std::string FullUrl(const QueuedRequest& request) {
    return request.params.empty() ? request.url : request.url + "?" + request.params;
}

}  // namespace

IDataSendUser::IDataSendUser(const SendCallback* table) : callbacks(CopyTable(table)) {}

IDataSendUser* IDataSendUser::GetInstance() {
    return GetInstance(nullptr);
}

IDataSendUser* IDataSendUser::GetInstance(const SendCallback* table) {
    try {
        // One creation even when two threads ask first at the same moment. A
        // creation that fails (no memory, no thread) leaves no pointer behind,
        // so a later call tries again. Never destroyed: its threads run until
        // the process ends.
        static IDataSendUser* const instance = [table] {
            auto* created = new IDataSendUser(table);
            std::thread(&IDataSendUser::SendLoop, created).detach();
            std::thread(&IDataSendUser::DispatchLoop, created).detach();
            return created;
        }();
        return instance;
    } catch (...) {
        return nullptr;
    }
}

void IDataSendUser::QueueRequest(QueuedRequest request) {
    {
        const std::lock_guard guard(requestLock);
        requests.push_back(std::move(request));
        requestsQueued.store(true, std::memory_order_relaxed);
    }
    requestQueued.notify_one();
}

void IDataSendUser::QueueResponse(QueuedResponse response) {
    {
        const std::lock_guard guard(responseLock);
        responses.push_back(std::move(response));
        responsesQueued.store(true, std::memory_order_relaxed);
    }
    responseQueued.notify_one();
}

// Requests run one at a time, without the lock. One that fails stays where it
// is and is tried once more in the next pass, after the pause and ahead of the
// requests that came in meanwhile; after a second failure it is answered with
// whatever that attempt collected.
void IDataSendUser::SendLoop() {
    std::list<QueuedRequest> pending;
    for (bool worked = false;; worked = true) {
        if (worked && pending.empty()) {
            LookFor(requestsQueued);
        }
        {
            std::unique_lock lock(requestLock);
            requestQueued.wait(lock, [&] { return !pending.empty() || !requests.empty(); });
            pending.splice(pending.end(), requests);
            requestsQueued.store(false, std::memory_order_relaxed);
        }
        for (auto entry = pending.begin(); entry != pending.end();) {
            std::string body;
            // A server that takes the connection and then sends nothing, or
            // trickles, would otherwise hold the sender and every request
            // behind it.
            const int result =
                HttpGet(FullUrl(*entry), entry->includeHeaders, body, CurrentServiceBounds().get);
            if (result != 0 && entry->attempts != 1) {
                ++entry->attempts;
                ++entry;
                continue;
            }
            QueueResponse({std::move(body), std::move(entry->params), std::move(entry->userText),
                           entry->callbackIndex});
            entry = pending.erase(entry);
        }
        if (!pending.empty()) {
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

// Callbacks run one at a time, in the order their responses were queued,
// without the lock.
void IDataSendUser::DispatchLoop() {
    std::list<QueuedResponse> ready;
    for (bool worked = false;; worked = true) {
        if (worked) {
            LookFor(responsesQueued);
        }
        {
            std::unique_lock lock(responseLock);
            responseQueued.wait(lock, [&] { return !responses.empty(); });
            ready.splice(ready.end(), responses);
            responsesQueued.store(false, std::memory_order_relaxed);
        }
        while (!ready.empty()) {
            Deliver(ready.front());
            ready.pop_front();
        }
    }
}

// A response whose index names no entry of the table is dropped.
void IDataSendUser::Deliver(QueuedResponse& response) const {
    if (response.callbackIndex < 0 ||
        static_cast<std::size_t>(response.callbackIndex) >= callbacks.size()) {
        return;
    }
    callbacks[response.callbackIndex](&response.body, &response.params, &response.userText);
}

void DataGet(const char* params, const char* url, const SendCallback* table, int callbackIndex,
             const char* cookie, int includeHeaders, const char* userText) {
    try {
        IDataSendUser* service = IDataSendUser::GetInstance(table);
        if (service == nullptr || url == nullptr || *url == '\0') {
            return;
        }
        service->QueueRequest({url, CopyText(params), 0, callbackIndex, includeHeaders,
                               CopyText(cookie), CopyText(userText)});
    } catch (...) {
        // Nothing is queued when the request cannot be copied.
    }
}
