// The libcurl transfers against servers on 127.0.0.1.
#include "transport/http.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "loopback.h"
#include "platform/codepage.h"

namespace {

using namespace transport_test;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::u16string Wide(const std::filesystem::path& path) {
    return platform::Utf8ToUtf16(path.string());
}

// A small file to upload.
std::filesystem::path MakeUpload(const TempFolder& folder, std::string_view content) {
    const auto path = folder.path() / "upload.txt";
    WriteFile(path, content);
    return path;
}

// Upload and download behind one face, for the rules they share.
enum class Transfer { Upload, Download };

std::string Name(Transfer transfer) {
    return transfer == Transfer::Upload ? "Upload" : "Download";
}

int RunTransfer(Transfer transfer, const std::string& url, const std::string& cookie,
                ProgressCallback progress = nullptr, void* progressData = nullptr) {
    const TempFolder folder;
    if (transfer == Transfer::Upload) {
        std::string out;
        return HttpUploadFile(url, MakeUpload(folder, "payload").string(), cookie, out, progress,
                              progressData);
    }
    return HttpDownloadFile(url, Wide(folder.path() / "download.bin"), cookie, progress,
                            progressData);
}

// A route for both methods: it records the request, sets `setCookie` when
// given, and answers `answer`.
void Serve(LoopbackServer& server, const std::string& pattern, RequestLog& log,
           const std::string& setCookie = "", const std::string& answer = "ok") {
    const auto handler = [&log, setCookie, answer](const httplib::Request& request,
                                                   httplib::Response& response) {
        log.Add(request);
        if (!setCookie.empty()) {
            response.set_header("Set-Cookie", setCookie);
        }
        response.set_content(answer, "text/plain");
    };
    server.routes().Get(pattern, handler);
    server.routes().Post(pattern, handler);
}

std::string CookieFileText() {
    return ReadFile(GetCookieFilePath());
}

// ---- HttpGet ----

TEST(HttpGet, GivesTheBodyAloneOrBehindTheStatusLineAndHeaders) {
    LoopbackServer server;
    server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("hello body", "text/plain");
    });
    server.Start();

    std::string bodyOnly;
    EXPECT_EQ(HttpGet(server.Url("/hello"), 0, bodyOnly, {}), CURLE_OK);
    EXPECT_EQ(bodyOnly, "hello body");

    std::string withHeaders;
    EXPECT_EQ(HttpGet(server.Url("/hello"), 1, withHeaders, {}), CURLE_OK);
    EXPECT_THAT(withHeaders, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(withHeaders, HasSubstr("\r\nContent-Type: text/plain\r\n"));
    const std::string end = "\r\n\r\nhello body";
    EXPECT_TRUE(withHeaders.ends_with(end)) << withHeaders;
}

TEST(HttpGet, ErrorAnswersSucceedWithTheErrorPage) {
    LoopbackServer server;
    server.routes().Get(
        R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            response.set_content("page " + std::string(request.matches[1]), "text/plain");
        });
    server.Start();
    for (const int status : {404, 500}) {
        SCOPED_TRACE(status);
        std::string out;
        EXPECT_EQ(HttpGet(server.Url("/status/" + std::to_string(status)), 0, out, {}), CURLE_OK);
        EXPECT_EQ(out, "page " + std::to_string(status));
    }
}

TEST(HttpGet, RefusedConnectionGivesLibcurlsCode) {
    const RawEndpoint refusing(RawEndpoint::Behaviour::Refuses);
    std::string out;
    EXPECT_EQ(HttpGet(refusing.Url("/"), 0, out, {}), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(out, "");
}

// libcurl's default checks stay on: a certificate nobody vouches for fails.
TEST(Https, SelfSignedCertificateFailsVerification) {
    const TestCertificate certificate;
    RequestLog log;
    LoopbackServer server(certificate);
    Serve(server, "/secure", log);
    server.Start();

    std::string out;
    EXPECT_EQ(HttpGet(server.Url("/secure"), 0, out, {}), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(HttpPostForm(server.Url("/secure"), "a=1", out, 3, 3),
              CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.all().empty());
}

// The CA source: SSL_CERT_FILE and SSL_CERT_DIR when either is set, else the
// first of the distributions' bundles that is a file, else none.
TEST(CaSource, TheSettingsWinThenTheFirstBundleThatIsAFile) {
    constexpr const char* kDebian = "etc/ssl/certs/ca-certificates.crt";
    constexpr const char* kFedora = "etc/pki/tls/certs/ca-bundle.crt";
    constexpr const char* kSuse = "etc/ssl/ca-bundle.pem";
    constexpr const char* kAlpine = "etc/ssl/cert.pem";
    enum Kind { File, Folder, Link };
    const struct {
        const char* certFile;
        const char* certFolder;
        std::vector<std::pair<const char*, Kind>> present;
        const char* expectedFile;  // under the root when relative
        const char* expectedFolder;
    } cases[] = {
        {"/x/ca.pem", nullptr, {{kDebian, File}}, "/x/ca.pem", ""},
        {nullptr, "/x/certs", {{kDebian, File}}, "", "/x/certs"},
        {"/x/ca.pem", "/x/certs", {}, "/x/ca.pem", "/x/certs"},
        {"/x/missing.pem", nullptr, {{kDebian, File}}, "/x/missing.pem", ""},
        {"", "", {{kFedora, File}}, kFedora, ""},
        {nullptr,
         nullptr,
         {{kDebian, File}, {kFedora, File}, {kSuse, File}, {kAlpine, File}},
         kDebian,
         ""},
        {nullptr, nullptr, {{kFedora, File}, {kSuse, File}, {kAlpine, File}}, kFedora, ""},
        {nullptr, nullptr, {{kSuse, File}, {kAlpine, File}}, kSuse, ""},
        {nullptr, nullptr, {{kAlpine, Link}}, kAlpine, ""},
        {nullptr, nullptr, {{kDebian, Folder}, {kAlpine, File}}, kAlpine, ""},
        {nullptr, nullptr, {{kDebian, Folder}}, "", ""},
        {nullptr, nullptr, {}, "", ""},
    };
    for (const auto& c : cases) {
        const TempFolder root;
        std::string present;
        for (const auto& [path, kind] : c.present) {
            present += std::string(path) + " ";
            if (kind == Folder) {
                std::filesystem::create_directories(root.path() / path);
            } else if (kind == Link) {
                std::filesystem::create_directories((root.path() / path).parent_path());
                std::filesystem::create_symlink(root.Write("bundle.pem", "certs"),
                                                root.path() / path);
            } else {
                root.Write(path, "certs");
            }
        }
        SCOPED_TRACE(std::string(c.certFile != nullptr ? c.certFile : "(unset)") + " " +
                     (c.certFolder != nullptr ? c.certFolder : "(unset)") + " with " + present);
        const auto expected = [&root](const char* path) {
            return *path == '\0' || *path == '/' ? std::string(path)
                                                 : (root.path() / path).string();
        };
        EXPECT_EQ(FindCaSource(c.certFile, c.certFolder, root.path()),
                  (CaSource{expected(c.expectedFile), expected(c.expectedFolder)}));
    }
}

// Real HTTPS transfers to a server whose certificate the test's own
// authority signed: they succeed only where the transfer finds that
// authority, and fail verification where it finds none or another.
TEST(Https, TrustsTheAuthorityThatTheCaSourceGives) {
    const TestCertificate authority(TestCertificate::Role::Authority);
    const TestCertificate stranger(TestCertificate::Role::Authority);
    const TestCertificate certificate(TestCertificate::Role::Server, &authority);
    RequestLog log;
    LoopbackServer server(certificate);
    Serve(server, "/secure", log, "", "secret");
    server.Start();

    const TempFolder files;
    std::filesystem::create_directories(files.path() / "certs");
    authority.WritePem(files.path() / "authority.pem");
    authority.WritePem(files.path() / "certs" / authority.HashedName());
    stranger.WritePem(files.path() / "stranger.pem");
    // A machine whose only bundle is where Alpine keeps it, and one with none.
    const TempFolder alpine;
    std::filesystem::create_directories(alpine.path() / "etc/ssl");
    authority.WritePem(alpine.path() / "etc/ssl/cert.pem");
    const TempFolder bare;

    const std::string authorityFile = (files.path() / "authority.pem").string();
    const std::string folder = (files.path() / "certs").string();
    const std::string strangerFile = (files.path() / "stranger.pem").string();
    const std::string missingFile = (files.path() / "missing.pem").string();
    const struct {
        const char* name;
        const char* certFile;
        const char* certFolder;
        std::filesystem::path root;
        int expected;
    } cases[] = {
        {"SSL_CERT_FILE", authorityFile.c_str(), nullptr, bare.path(), CURLE_OK},
        {"SSL_CERT_DIR", nullptr, folder.c_str(), bare.path(), CURLE_OK},
        {"a bundle of the system", nullptr, nullptr, alpine.path(), CURLE_OK},
        {"another authority", strangerFile.c_str(), nullptr, alpine.path(),
         CURLE_PEER_FAILED_VERIFICATION},
        {"the real system's bundle", nullptr, nullptr, "/", CURLE_PEER_FAILED_VERIFICATION},
        {"no source", nullptr, nullptr, bare.path(), CURLE_PEER_FAILED_VERIFICATION},
        {"a missing SSL_CERT_FILE", missingFile.c_str(), nullptr, alpine.path(),
         CURLE_SSL_CACERT_BADFILE},
    };
    std::size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
        const testing_support::ScopedEnv certFolder("SSL_CERT_DIR", c.certFolder);
        SetCaSearchRoot(c.root);
        std::string got;
        EXPECT_EQ(HttpGet(server.Url("/secure"), 0, got, {3, 0, 1, 3}), c.expected);
        std::string posted;
        EXPECT_EQ(HttpPostForm(server.Url("/secure"), "a=1", posted, 3, 3), c.expected);
        const std::string answer = c.expected == CURLE_OK ? "secret" : "";
        EXPECT_EQ(got, answer);
        EXPECT_EQ(posted, answer);
        served += c.expected == CURLE_OK ? 2 : 0;
        EXPECT_EQ(log.all().size(), served) << "no request passes a failed verification";
    }
    SetCaSearchRoot("/");
}

// ---- HttpPostForm ----

TEST(HttpPostForm, SendsTheFieldsAsGivenAsAForm) {
    RequestLog log;
    LoopbackServer server;
    Serve(server, "/submit", log, "", "posted");
    server.Start();

    const struct {
        const char* body;
        std::string sent;
    } cases[] = {
        {"code=12040000&info=%7B%22a%22%3A1%7D", "code=12040000&info=%7B%22a%22%3A1%7D"},
        {"", ""},
        {nullptr, ""},  // never the standard input
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        std::string out;
        EXPECT_EQ(HttpPostForm(server.Url("/submit"), c.body, out, 3, 3), CURLE_OK);
        EXPECT_EQ(out, "posted");
    }
    const auto seen = log.all();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].target, "/submit");
        EXPECT_EQ(seen[i].contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(seen[i].body, cases[i].sent);
    }
}

// The statistics service relies on both bounds: a dead server costs at most
// the time-out, never an endless wait.
TEST(HttpPostForm, TimeOutsHoldAgainstAServerThatNeverAnswers) {
    const struct {
        RawEndpoint::Behaviour behaviour;
        int connectTimeout;
        int timeout;
        std::chrono::seconds bound;  // the time-out that must end it, with slack
    } cases[] = {
        {RawEndpoint::Behaviour::NeverAnswers, 30, 1, std::chrono::seconds(10)},
        {RawEndpoint::Behaviour::NeverAccepts, 1, 30, std::chrono::seconds(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectTimeout);
        const RawEndpoint endpoint(c.behaviour);
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HttpPostForm(endpoint.Url("/submit"), "code=1", out, c.connectTimeout, c.timeout),
                  CURLE_OPERATION_TIMEDOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound);
        EXPECT_EQ(out, "");
    }
}

// The transfers without a bound on the whole: the send service's GET, the
// upload and the download.
TEST(Stalls, AServerThatStopsSendingOrNeverAcceptsEndsTheTransfer) {
    const RawEndpoint silent(RawEndpoint::Behaviour::NeverAnswers);
    const RawEndpoint unreachable(RawEndpoint::Behaviour::NeverAccepts);
    const TempFolder folder;
    const auto upload = MakeUpload(folder, "payload").string();
    // Connecting within a second, stalls of a second.
    static constexpr TransferBounds kStalls{1, 0, 1, 1};
    const std::function<int(const std::string&)> transfers[] = {
        [](const std::string& url) {
            std::string out;
            return HttpGet(url, 0, out, kStalls);
        },
        [&upload](const std::string& url) {
            std::string out;
            return HttpUploadFile(url, upload, "c=1", out, nullptr, nullptr, kStalls);
        },
        [&folder](const std::string& url) {
            return HttpDownloadFile(url, Wide(folder.path() / "download.bin"), "c=1", nullptr,
                                    nullptr, kStalls);
        },
    };
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < std::size(transfers); ++i) {
        for (const auto* endpoint : {&silent, &unreachable}) {
            SCOPED_TRACE(i);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(transfers[i](endpoint->Url("/stalled")), CURLE_OPERATION_TIMEDOUT);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        }
    }
    testing::internal::GetCapturedStderr();
}

// A server that trickles, faster than a stall of a byte a second but far
// slower than any real link: the GET ends at its bound on the whole, the
// upload and the download at their low-speed limit, each with what came.
TEST(Trickles, TheGetEndsAtItsWholeBoundAndFileTransfersAtTheirLowSpeedLimit) {
    const RawEndpoint trickling(RawEndpoint::Behaviour::Trickles);
    const TempFolder folder;
    const auto upload = MakeUpload(folder, "payload").string();
    const auto download = folder.path() / "download.bin";
    // Named, not bound as a structured binding: lambdas may not capture those.
    const TransferBounds& get = kShortServiceBounds.get;
    const TransferBounds& file = kShortServiceBounds.file;
    const std::function<int(std::string&)> transfers[] = {
        [&](std::string& out) { return HttpGet(trickling.Url("/get"), 0, out, get); },
        [&](std::string& out) {
            return HttpUploadFile(trickling.Url("/up"), upload, "c=1", out, nullptr, nullptr, file);
        },
        [&](std::string&) {
            return HttpDownloadFile(trickling.Url("/down"), Wide(download), "c=1", nullptr, nullptr,
                                    file);
        },
    };
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < std::size(transfers); ++i) {
        SCOPED_TRACE(i);
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(transfers[i](out), CURLE_OPERATION_TIMEDOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(out.find_first_not_of('t'), std::string::npos) << out;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(download).find_first_not_of('t'), std::string::npos);
    EXPECT_EQ(trickling.requests(), 3);
}

// A slow link, 10 KiB a second for three seconds, passes the file transfers'
// low-speed limit.
TEST(Trickles, ASlowLinkStillPassesTheLowSpeedLimit) {
    constexpr std::size_t kChunk = 1024;
    constexpr std::size_t kChunks = 30;
    LoopbackServer server;
    server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= kChunk * kChunks) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::string chunk(kChunk, 's');
                sink.write(chunk.data(), chunk.size());
                return true;
            });
    });
    server.Start();
    const TempFolder folder;
    const auto target = folder.path() / "slow.bin";
    testing::internal::CaptureStderr();
    EXPECT_EQ(HttpDownloadFile(server.Url("/slow"), Wide(target), "c=1", nullptr, nullptr,
                               kShortServiceBounds.file),
              CURLE_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(target), std::string(kChunk * kChunks, 's'));
}

// libcurl measures the speed once per second of the clock, so the stall
// time is two seconds: one second alone may end before any byte is counted.
TEST(HttpGet, AnAnswerSlowerThanTheStallTimeAsAWholeStillArrives) {
    LoopbackServer server;
    server.routes().Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= 20) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sink.write("ab", 2);
                return true;
            });
    });
    server.Start();
    std::string out;
    // Three seconds in all, at a few bytes a second.
    EXPECT_EQ(HttpGet(server.Url("/big"), 0, out, {2, 0, 1, 2}), CURLE_OK);
    EXPECT_EQ(out, "abababababababababab");
}

// ---- What a text answer may hold ----

// The three transfers that keep their answer in memory, behind one face.
enum class TextTransfer { Get, PostForm, Upload };

int RunTextTransfer(TextTransfer transfer, const std::string& url, std::string& out) {
    const TempFolder folder;
    switch (transfer) {
        case TextTransfer::Get:
            return HttpGet(url, 1, out, kGetBounds);
        case TextTransfer::PostForm:
            return HttpPostForm(url, "a=1", out, 10, 60);
        case TextTransfer::Upload:
            return HttpUploadFile(url, MakeUpload(folder, "payload").string(), "c=1", out, nullptr,
                                  nullptr);
    }
    return -1;
}

// A server that sends far more than any answer of ours needs cannot make the
// process keep it: the transfer fails once the answer would pass the limit,
// and what was kept stays within it. An answer right at the limit still
// arrives whole.
TEST(TextAnswers, BeyondTheLimitTheTransferFailsAndKeepsNoMore) {
    const std::string huge(kResponseLimit + 64 * 1024, 'h');
    const std::string atLimit(kResponseLimit, 'l');
    LoopbackServer server;
    for (const auto& route : {std::pair{"/huge", &huge}, std::pair{"/at-limit", &atLimit}}) {
        const std::string* body = route.second;
        const auto handler = [body](const httplib::Request&, httplib::Response& response) {
            response.set_content(*body, "application/octet-stream");
        };
        server.routes().Get(route.first, handler);
        server.routes().Post(route.first, handler);
    }
    server.Start();

    for (const TextTransfer transfer :
         {TextTransfer::Get, TextTransfer::PostForm, TextTransfer::Upload}) {
        SCOPED_TRACE(static_cast<int>(transfer));
        std::string out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunTextTransfer(transfer, server.Url("/huge"), out), CURLE_WRITE_ERROR);
        testing::internal::GetCapturedStderr();
        EXPECT_LE(out.size(), kResponseLimit);
    }
    std::string out;
    EXPECT_EQ(HttpGet(server.Url("/at-limit"), 0, out, kGetBounds), CURLE_OK);
    EXPECT_EQ(out.size(), kResponseLimit);
}

// ---- HttpUploadFile ----

TEST(HttpUploadFile, SendsTheFileAsThePartFileKey) {
    std::mutex lock;
    httplib::MultipartFormData part;
    bool hasPart = false;
    LoopbackServer server;
    server.routes().Post("/up", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard guard(lock);
        hasPart = request.has_file("fileKey");
        part = request.get_file_value("fileKey");
        response.set_content("stored", "text/plain");
    });
    server.Start();
    const TempFolder folder;
    const auto file = MakeUpload(folder, std::string("line one\nline two\0three", 23));

    std::string out;
    ProgressLog progress;
    EXPECT_EQ(HttpUploadFile(server.Url("/up"), file.string(), "c=1", out, ProgressLog::Record,
                             &progress),
              CURLE_OK);
    EXPECT_EQ(out, "stored");
    const std::lock_guard guard(lock);
    ASSERT_TRUE(hasPart);
    EXPECT_EQ(part.content, ReadFile(file));
    EXPECT_EQ(part.filename, "upload.txt");
    // The last two progress arguments carry the bytes sent: the whole form.
    const auto samples = progress.samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_GT(samples.back().uploadTotal, 23.0);
    EXPECT_EQ(samples.back().uploaded, samples.back().uploadTotal);
}

TEST(HttpUploadFile, FailureIsReportedOnStderr) {
    const RawEndpoint refusing(RawEndpoint::Behaviour::Refuses);
    const TempFolder folder;
    std::string out;
    testing::internal::CaptureStderr();
    const int result = HttpUploadFile(refusing.Url("/up"), MakeUpload(folder, "x").string(), "c=1",
                                      out, nullptr, nullptr);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(printed, "curl_easy_perform() failed: Couldn't connect to server\n");
    EXPECT_EQ(out, "");
}

// ---- HttpDownloadFile ----

TEST(HttpDownloadFile, CreatesTheMissingFoldersThenTheFile) {
    const std::string content(100000, 'd');
    LoopbackServer server;
    server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    server.Start();
    const TempFolder folder;
    const auto target = folder.path() / "a" / "b" / "dossier-\xC3\xA9" / "file.bin";

    EXPECT_EQ(HttpDownloadFile(server.Url("/file"), Wide(target), "c=1", nullptr, nullptr),
              CURLE_OK);
    EXPECT_EQ(ReadFile(target), content);
}

TEST(HttpDownloadFile, FolderThatCannotBeMadeMeansNoRequestAndNoFile) {
    RequestLog log;
    LoopbackServer server;
    Serve(server, "/file", log);
    server.Start();
    const TempFolder folder;
    WriteFile(folder.path() / "plain-file", "x");
    const auto target = folder.path() / "plain-file" / "sub" / "file.bin";

    EXPECT_EQ(HttpDownloadFile(server.Url("/file"), Wide(target), "c=1", nullptr, nullptr),
              CURLE_WRITE_ERROR);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "plain-file" / "sub"));
    EXPECT_TRUE(log.all().empty());
}

// Only answers kept in memory have a limit: a file may be as large as it is.
TEST(HttpDownloadFile, AFileLargerThanAnyAnswerArrivesWhole) {
    const std::string content(17 * 1024 * 1024, 'f');
    LoopbackServer server;
    server.routes().Get("/large", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    server.Start();
    const TempFolder folder;
    const auto target = folder.path() / "large.bin";
    testing::internal::CaptureStderr();
    EXPECT_EQ(HttpDownloadFile(server.Url("/large"), Wide(target), "c=1", nullptr, nullptr),
              CURLE_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::file_size(target), content.size());
}

// The verbose log stays, but cookie values and credentials are the user's secrets.
TEST(HttpDownloadFile, VerboseLogLeavesCookieValuesAndCredentialsOut) {
    RequestLog log;
    std::mutex lock;
    std::string authorization;
    LoopbackServer server;
    Serve(server, "/logged", log, "served=server-secret-456; Path=/");
    server.routes().Get("/login",
                        [&](const httplib::Request& request, httplib::Response& response) {
                            const std::lock_guard guard(lock);
                            authorization = request.get_header_value("Authorization");
                            response.set_content("ok", "text/plain");
                        });
    server.Start();
    const TempFolder folder;
    const std::string withCredentials =
        "http://user:password-789@" + server.Url("/login").substr(7);

    testing::internal::CaptureStderr();
    HttpDownloadFile(server.Url("/logged"), Wide(folder.path() / "1"), "mine=caller-secret-123",
                     nullptr, nullptr);
    HttpDownloadFile(server.Url("/logged"), Wide(folder.path() / "2"), "", nullptr, nullptr);
    HttpDownloadFile(withCredentials, Wide(folder.path() / "3"), "c=1", nullptr, nullptr);
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_THAT(printed, HasSubstr("> GET /logged HTTP/1.1\r\n"));
    EXPECT_THAT(printed, HasSubstr("\r\nCookie: [hidden]\r\n"));
    EXPECT_THAT(printed, HasSubstr("< Set-Cookie: [hidden]\r\n"));
    EXPECT_THAT(printed, HasSubstr("* Added cookie served=\"[hidden]\" for domain 127.0.0.1"));
    EXPECT_THAT(printed, HasSubstr("\r\nAuthorization: [hidden]\r\n"));
    EXPECT_THAT(printed, Not(HasSubstr("caller-secret-123")));
    EXPECT_THAT(printed, Not(HasSubstr("server-secret-456")));
    EXPECT_THAT(printed, Not(HasSubstr("password-789")));
    {
        const std::lock_guard guard(lock);
        ASSERT_THAT(authorization, StartsWith("Basic "));
        EXPECT_THAT(printed, Not(HasSubstr(authorization.substr(6))));
    }
    // The transfers themselves still carried the cookies.
    const auto seen = log.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cookie, "mine=caller-secret-123");
    EXPECT_THAT(CookieFileText(), HasSubstr("\tserved\tserver-secret-456"));
}

// ---- Progress ----

TEST(Progress, NonZeroReturnEndsTheTransferWithTheAbortResult) {
    const std::string content(50000, 'p');
    LoopbackServer server;
    server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    server.routes().Post("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    server.Start();

    for (const Transfer transfer : {Transfer::Upload, Transfer::Download}) {
        SCOPED_TRACE(Name(transfer));
        ProgressLog progress;
        EXPECT_EQ(RunTransfer(transfer, server.Url("/big"), "c=1", ProgressLog::Abort, &progress),
                  CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(progress.samples().size(), 1u);
    }

    // A download cut short leaves what had arrived.
    const TempFolder folder;
    const auto target = folder.path() / "partial.bin";
    ProgressLog progress;
    EXPECT_EQ(
        HttpDownloadFile(server.Url("/big"), Wide(target), "c=1", ProgressLog::Abort, &progress),
        CURLE_ABORTED_BY_CALLBACK);
    ASSERT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(content.starts_with(ReadFile(target)));
}

// ---- Cookies ----

TEST(Cookies, FileIsUnderTheUsersCookiesFolder) {
    const char* home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(GetCookieFilePath(), std::string(home) + "/quillmere/Cookies/ZeruClientCookie.txt");
    EXPECT_EQ(&GetCookieFilePath(), &GetCookieFilePath());
}

TEST(Cookies, CookieTextIsSentAsGivenAndLeavesTheFileAlone) {
    RequestLog log;
    LoopbackServer server;
    Serve(server, "/text", log, "fromtext=1; Path=/");
    server.Start();

    for (const Transfer transfer : {Transfer::Upload, Transfer::Download}) {
        SCOPED_TRACE(Name(transfer));
        const std::string before = CookieFileText();
        EXPECT_EQ(RunTransfer(transfer, server.Url("/text"), "a=1; b=two"), CURLE_OK);
        EXPECT_EQ(CookieFileText(), before);
    }
    const auto seen = log.all();
    ASSERT_EQ(seen.size(), 2u);
    for (const SeenRequest& request : seen) {
        EXPECT_EQ(request.cookie, "a=1; b=two");
    }
}

TEST(Cookies, WithoutCookieTextTheFileKeepsWhatTheServerSetForTheNextTransfer) {
    for (const auto& [setter, sender] : {std::pair{Transfer::Download, Transfer::Upload},
                                         std::pair{Transfer::Upload, Transfer::Download}}) {
        SCOPED_TRACE(Name(setter) + " then " + Name(sender));
        const std::string name = "kept" + Name(setter);
        RequestLog log;
        LoopbackServer server;
        Serve(server, "/set", log, name + "=v1; Path=/");
        Serve(server, "/send", log);
        server.Start();

        EXPECT_EQ(RunTransfer(setter, server.Url("/set"), ""), CURLE_OK);
        EXPECT_THAT(CookieFileText(), HasSubstr("\t" + name + "\tv1\n"));
        EXPECT_EQ(RunTransfer(sender, server.Url("/send"), ""), CURLE_OK);

        const auto seen = log.all();
        ASSERT_EQ(seen.size(), 2u);
        ASSERT_TRUE(seen[1].cookie.has_value());
        EXPECT_THAT(*seen[1].cookie, HasSubstr(name + "=v1"));
    }
    struct stat info {};
    ASSERT_EQ(stat(GetCookieFilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Cookies, GetAndPostNeitherSendNorStoreCookies) {
    RequestLog log;
    LoopbackServer server;
    Serve(server, "/set", log, "present=1; Path=/");
    Serve(server, "/plain", log, "plainset=1; Path=/");
    server.Start();
    ASSERT_EQ(RunTransfer(Transfer::Download, server.Url("/set"), ""), CURLE_OK);

    std::string out;
    EXPECT_EQ(HttpGet(server.Url("/plain"), 0, out, {}), CURLE_OK);
    EXPECT_EQ(HttpPostForm(server.Url("/plain"), "a=1", out, 3, 3), CURLE_OK);
    const auto seen = log.all();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[1].cookie.has_value());
    EXPECT_FALSE(seen[2].cookie.has_value());
    EXPECT_THAT(CookieFileText(), Not(HasSubstr("plainset")));
}

// Transfers that end at the same moment each rewrite the file: it must stay
// whole and keep every cookie that any of them received.
TEST(Cookies, TransfersEndingTogetherKeepTheFileWholeWithEveryCookie) {
    constexpr int kTransfers = 8;
    std::mutex lock;
    std::condition_variable allArrived;
    int arrived = 0;
    const auto handler = [&](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock guard(lock);
        ++arrived;
        allArrived.notify_all();
        // All answer together, so the transfers end together.
        allArrived.wait_for(guard, std::chrono::seconds(30), [&] { return arrived == kTransfers; });
        const std::string i = request.matches[1];
        response.set_header("Set-Cookie", "race" + i + "=value" + i + "; Path=/");
        response.set_content("ok", "text/plain");
    };
    LoopbackServer server;
    server.routes().Get(R"(/race/(\d+))", handler);
    server.routes().Post(R"(/race/(\d+))", handler);
    server.Start();

    std::vector<std::thread> transfers;
    for (int i = 0; i < kTransfers; ++i) {
        const Transfer transfer = i % 2 == 0 ? Transfer::Download : Transfer::Upload;
        transfers.emplace_back([&, transfer, i] {
            EXPECT_EQ(RunTransfer(transfer, server.Url("/race/" + std::to_string(i)), ""),
                      CURLE_OK);
        });
    }
    for (std::thread& transfer : transfers) {
        transfer.join();
    }

    const std::string text = CookieFileText();
    for (int i = 0; i < kTransfers; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_THAT(text, HasSubstr("\trace" + n + "\tvalue" + n + "\n"));
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && !line.starts_with("#")) {
            EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 6) << line;
        }
    }
}

// ---- CreateMissingDirectories ----

TEST(CreateMissingDirectories, CreatesEveryFolderButNeverTheFileName) {
    const TempFolder folder;
    const auto& root = folder.path();
    WriteFile(root / "plain-file", "x");
    const struct {
        std::filesystem::path path;
        bool result;
        std::filesystem::path made;  // a folder that must exist afterwards
    } cases[] = {
        {root / "a" / "b" / "c" / "file.txt", true, root / "a" / "b" / "c"},
        {root / "trailing" / "", true, root / "trailing"},
        {root / "twice" / "" / "file.txt", true, root / "twice"},
        {root / "plain-file" / "sub" / "file.txt", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CreateMissingDirectories(Wide(c.path).c_str()), c.result);
        if (!c.made.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(c.made));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root / "a" / "b" / "c" / "file.txt"));
    EXPECT_FALSE(CreateMissingDirectories(nullptr));
    EXPECT_TRUE(CreateMissingDirectories(u"bare-name"));
    EXPECT_FALSE(std::filesystem::exists("bare-name"));
}

// Two downloads into the same new folder may create it at the same moment.
TEST(CreateMissingDirectories, TwoThreadsMakingTheSameFoldersBothSucceed) {
    const TempFolder folder;
    for (int round = 0; round < 50; ++round) {
        const std::u16string path = Wide(folder.path() / std::to_string(round) / "x" / "f");
        bool results[2] = {false, false};
        std::thread first([&] { results[0] = CreateMissingDirectories(path.c_str()); });
        std::thread second([&] { results[1] = CreateMissingDirectories(path.c_str()); });
        first.join();
        second.join();
        EXPECT_TRUE(results[0] && results[1]) << round;
    }
}

}  // namespace
