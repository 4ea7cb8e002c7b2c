// The records of the send service's two queues, shared by the service and
// the upload threads.
#pragma once

#include <cstdint>
#include <string>

// A request that waits for the sender thread, or that failed once.
struct QueuedRequest {
    std::string url;            // without the query part
    std::string params;         // the query without "?", sent as given
    std::int32_t attempts = 0;  // failed attempts so far
    std::int32_t callbackIndex = 0;
    std::int32_t includeHeaders = 0;
    std::string cookie;  // kept with the request, not sent
    std::string userText;
};

// A finished transfer that waits for its callback.
struct QueuedResponse {
    std::string body;
    std::string params;
    std::string userText;
    std::int32_t callbackIndex = 0;
};

// A caller's text; null counts as empty.
inline std::string CopyText(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}
