// A GET on loopback, performed directly and through the send service: the
// difference is what the queues and the two threads add to each request.
// The two run interleaved, and their medians are printed side by side.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>

#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/common/side_by_side.h"
#include "transport/http.h"
#include "transport/transport.h"

namespace {

// One server for the whole run; it lives until the process ends.
const std::string& ServerUrl() {
    static const std::string* const url = [] {
        auto* server = new httplib::Server;
        server->Get("/ping", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("pong", "text/plain");
        });
        const int port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            throw std::runtime_error("cannot bind the loopback server");
        }
        std::thread([server] { server->listen_after_bind(); }).detach();
        return new std::string("http://127.0.0.1:" + std::to_string(port) + "/ping");
    }();
    return *url;
}

std::mutex answerLock;
std::condition_variable answered;
long answers = 0;

void CountAnswer(void*, void*, void*) {
    {
        const std::lock_guard guard(answerLock);
        ++answers;
    }
    answered.notify_all();
}

const SendCallback kTable[] = {CountAnswer, nullptr};

constexpr char kDirect[] = "direct GET";
constexpr char kDataGet[] = "DataGet to its callback";

void BM_HttpGet(benchmark::State& state) {
    const std::string& url = ServerUrl();
    bench::Timed(
        state, kDirect, [] { return 0; },
        [&url](int) {
            std::string body;
            benchmark::DoNotOptimize(HttpGet(url, 0, body, {}));
        });
}
BENCHMARK(BM_HttpGet)->UseManualTime()->Repetitions(9)->Unit(benchmark::kMicrosecond);

void BM_DataGetRoundTrip(benchmark::State& state) {
    const std::string& url = ServerUrl();
    bench::Timed(
        state, kDataGet, [] { return 0; },
        [&url](int) {
            std::unique_lock lock(answerLock);
            const long expected = answers + 1;
            lock.unlock();
            DataGet("", url.c_str(), kTable, 0, "", 0, "");
            lock.lock();
            answered.wait(lock, [&] { return answers >= expected; });
        });
}
BENCHMARK(BM_DataGetRoundTrip)->UseManualTime()->Repetitions(9)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    bench::RunInterleaved(argc, argv);
    bench::PrintRatio(kDataGet, kDirect);
    std::fflush(nullptr);
    _exit(0);  // the send service's threads run until the process ends
}
