#include "app/event_report.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/uninstall_controller.h"
#include "app/uninstall_log.h"
#include "platform/codepage.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "statistics/json_members.h"
#include "statistics/statistics.h"

// Signals the end of one report, so that WaitForReports can wait on it with
// a deadline.
struct ReportHandle {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;

    void Finish() {
        {
            const std::lock_guard hold(lock);
            done = true;
        }
        ended.notify_all();
    }
};

namespace {

constexpr auto kReportWait = std::chrono::milliseconds(10000);
constexpr std::size_t kMachineIdBuffer = 2600;

int SubmitUninstallEvent(const EventReportJob& job);

void LogResult(const EventReportJob& job, int result) {
    job.log->Write("event " + job.code +
                   (result == statistics_result::kDone
                        ? " sent"
                        : " not sent (result " + std::to_string(result) + ")"));
}

// Reports run on a few threads instead of one each: a folder in which
// thousands of files resist must not cost thousands of threads. Reports start
// in the order they were made.
//
// The statistics service asks WMI for the hardware only in the first report
// of the process and later ones take the groups it found, so until a report
// with the hardware groups has ended, reports run one at a time in order:
// none may start before the first has probed, or it reports without them.
class ReportRunner {
  public:
    static ReportRunner& Get() {
        // Report threads may still run when the process ends.
        static auto* runner = new ReportRunner;
        return *runner;
    }

    void Run(std::unique_ptr<EventReportJob> job, std::shared_ptr<ReportHandle> handle) {
        std::unique_lock hold(lock_);
        jobs_.push_back({nextTicket_++, std::move(job), std::move(handle)});
        if (idle_ == 0 && threads_ < kThreads) {
            try {
                std::thread([this] { Work(); }).detach();
                ++threads_;
            } catch (const std::system_error& error) {
                std::fprintf(stderr, "uninst: no thread for a report: %s\n", error.what());
            }
        }
        if (threads_ == 0) {
            const auto dropped = std::move(jobs_.back().handle);
            jobs_.pop_back();
            --nextTicket_;
            hold.unlock();
            dropped->Finish();
            return;
        }
        hold.unlock();
        queued_.notify_one();
    }

    // The reports of `controller` that have not started yet never will:
    // they end now, unsent. Their places in the order stay, so the reports
    // behind them still get their turn.
    void DropWaiting(const UninstallController* controller) {
        std::vector<std::shared_ptr<ReportHandle>> dropped;
        {
            const std::lock_guard hold(lock_);
            for (auto& waiting : jobs_) {
                if (waiting.job && waiting.job->owner == controller) {
                    waiting.job.reset();
                    dropped.push_back(waiting.handle);
                }
            }
        }
        for (const auto& handle : dropped) {
            handle->Finish();
        }
    }

  private:
    static constexpr int kThreads = 8;

    struct Queued {
        std::uint64_t ticket;
        std::unique_ptr<EventReportJob> job;
        std::shared_ptr<ReportHandle> handle;
    };

    void Work() {
        for (;;) {
            std::unique_lock hold(lock_);
            ++idle_;
            queued_.wait(hold, [this] { return !jobs_.empty(); });
            --idle_;
            Queued next = std::move(jobs_.front());
            jobs_.pop_front();
            turn_.wait(hold, [&] { return hardwareProbed_ || next.ticket == nextTurn_; });
            hold.unlock();

            if (next.job) {
                LogResult(*next.job, SubmitUninstallEvent(*next.job));
            }

            hold.lock();
            hardwareProbed_ = hardwareProbed_ || (next.job && HardwareMaskOf(next.job->code) != 0);
            ++nextTurn_;
            hold.unlock();
            turn_.notify_all();
            next.handle->Finish();
        }
    }

    std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable turn_;
    std::deque<Queued> jobs_;
    int threads_ = 0;
    int idle_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t nextTurn_ = 0;  // the ticket that may run while reports go one at a time
    bool hardwareProbed_ = false;
};

// At most `capacity` - 1 bytes, cut between UTF-8 characters.
std::string CutToCapacity(const char* text, std::size_t capacity) {
    return std::string(platform::Utf8Prefix(text != nullptr ? text : "", capacity - 1));
}

std::unique_ptr<EventReportJob> NewJob(const char* code, const char* surveyText,
                                       std::int32_t surveyId, const char* errorText) {
    auto job = std::make_unique<EventReportJob>();
    job->code = CutToCapacity(code, EventReportJob::kCodeCapacity);
    job->errorText = CutToCapacity(errorText, EventReportJob::kErrorTextCapacity);
    job->surveyText = CutToCapacity(surveyText, EventReportJob::kSurveyTextCapacity);
    job->surveyId = surveyId;
    return job;
}

}  // namespace

std::int32_t HardwareMaskOf(const std::string& code) {
    const bool uninstallEvent = code == "12040000" || code == "12050000" || code == "12060000";
    return uninstallEvent ? kHardwareCpu | kHardwareMemory | kHardwareVideoCard : 0;
}

namespace {

void AppendMember(std::string& to, std::string_view name, std::string_view utf8Value) {
    to += ",\"";
    to += name;
    to += "\":";
    AppendJsonString(to, utf8Value);
}

// The members that follow the statistics service's own, each value escaped
// as a JSON string: ,"DVersion":"1.8","Machid":…,"AppVersion":…,"GameID":…,
// "GVersion":…[,"ErrorMsg":…][,"survey":…,"surveyid":"<id>"][,"KeepSaves":"1"|"0"].
std::u16string BuildUninstallFragment(const EventReportJob& job, const std::string& machineId,
                                      const std::string& appVersion) {
    std::string fragment;
    AppendMember(fragment, "DVersion", "1.8");
    AppendMember(fragment, "Machid", machineId);
    AppendMember(fragment, "AppVersion", appVersion);
    AppendMember(fragment, "GameID", job.gameId);
    AppendMember(fragment, "GVersion", job.gameVersion);
    if (!job.errorText.empty()) {
        AppendMember(fragment, "ErrorMsg", job.errorText);
    }
    if (!job.surveyText.empty()) {
        AppendMember(fragment, "survey", job.surveyText);
        AppendMember(fragment, "surveyid", std::to_string(job.surveyId));
    }
    if (job.keepSaves) {
        AppendMember(fragment, "KeepSaves", *job.keepSaves ? "1" : "0");
    }
    return platform::Utf8ToUtf16(fragment);
}

int SubmitUninstallEvent(const EventReportJob& job) {
    IDataStatisticsUser* statistics = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &statistics);
    if (statistics == nullptr) {
        return statistics_result::kNone;
    }
    statistics->SetServerListPath(platform::Utf8ToUtf16(job.serverListPath.string()).c_str());
    const std::int32_t mask = HardwareMaskOf(job.code);
    char machineId[kMachineIdBuffer] = {};
    QueryMachineIdText(machineId, sizeof machineId);
    // UTF-16 through the wide overload, so that names and answers arrive as
    // the same characters whatever the locale's code page.
    const std::u16string fragment = BuildUninstallFragment(job, machineId, GetProductVersionText());
    const int result = statistics->ReportInstallEvent(platform::Utf8ToUtf16(job.code).c_str(),
                                                      fragment.c_str(), &mask);
    ReleaseStatisticsInstance(&statistics);
    return result;
}

}  // namespace

std::string GetProductVersionText(const std::filesystem::path* path) {
    const auto record =
        platform::ReadVersionRecord(path != nullptr ? *path : platform::ExecutablePath());
    return record ? platform::FormatVersion(record->productVersion) : std::string();
}

void UninstallController::ReportEvent(const char* code, const char* surveyText,
                                      std::int32_t surveyId, const char* errorText) {
    StartReport(NewJob(code, surveyText, surveyId, errorText));
}

void UninstallController::StartReport(std::unique_ptr<EventReportJob> job) {
    job->gameId = config.gameId;
    job->gameVersion = config.gameVersion;
    job->serverListPath = serverListPath;
    job->owner = this;
    job->log = log;
    auto handle = std::make_shared<ReportHandle>();
    {
        const std::lock_guard hold(reportLock);
        reportThreads.push_back(handle);
    }
    ReportRunner::Get().Run(std::move(job), std::move(handle));
}

void UninstallController::ReportSurveyAnswers(std::int32_t bits, std::u16string_view otherReason,
                                              std::optional<bool> keepSaves) {
    const std::string errorText = platform::Utf16ToUtf8(otherReason);
    auto job =
        NewJob("12060000", SurveyAnswerText(bits).c_str(), GetSurvey().surveyId, errorText.c_str());
    job->keepSaves = keepSaves;
    StartReport(std::move(job));
}

std::size_t UninstallController::WaitForReports() {
    std::vector<std::shared_ptr<ReportHandle>> started;
    {
        const std::lock_guard hold(reportLock);
        started = reportThreads;
    }
    // One deadline for all: reports queue behind each other, so waiting for
    // each in turn would grow with their number.
    const auto deadline = std::chrono::steady_clock::now() + kReportWait;
    std::size_t unsent = 0;
    for (const auto& handle : started) {
        std::unique_lock hold(handle->lock);
        unsent += handle->ended.wait_until(hold, deadline, [&] { return handle->done; }) ? 0 : 1;
    }
    if (unsent > 0) {
        ReportRunner::Get().DropWaiting(this);
        std::fprintf(stderr, "uninst: %zu event reports dropped unsent\n", unsent);
        log->Write(std::to_string(unsent) + " event reports dropped unsent at the closing wait");
    }
    return unsent;
}
