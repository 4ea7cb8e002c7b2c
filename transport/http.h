// The program's HTTP transfers: each is one synchronous libcurl transfer on
// the calling thread, with a handle of its own. Results are libcurl's result
// codes (0 = success, CURLcode values otherwise); the HTTP status is not
// examined, so a 404 or 500 answer is a success whose body is the error page.
// Any thread may call these functions, several at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "transport/transport.h"

// The most a text response may hold, headers included: far beyond any
// answer the program expects (a survey of a few KiB, a status object), so
// that a server cannot make the process keep whatever it sends.
inline constexpr std::size_t kResponseLimit = 16 * 1024 * 1024;

// libcurl write function for text responses: appends the bytes to the
// std::string at `target` and returns `count`. A null target, or bytes that
// would take the text beyond kResponseLimit, end the transfer with libcurl's
// write error (23); the text keeps what it held.
std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* target);

// libcurl write function for downloads: fwrite to the open FILE at `file`.
std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* file);

// The bounds of the transfers that have none on the whole (the send
// service's GET, the file upload and download), in seconds: connecting may
// take 10 s, and a transfer may move less than a byte a second for 30 s; a
// large answer may take as long as it needs.
inline constexpr int kTransferConnectTimeout = 10;
inline constexpr int kTransferStallTimeout = 30;

// GET of `url` into `out`; with `includeHeaders` non-zero, `out` starts with the
// status line and headers. No cookies. `connectTimeout` bounds connecting and
// `stallTimeout` how long the transfer may move less than a byte a second,
// both in whole seconds (0 = no limit); there is no bound on the whole
// transfer. A transfer ended by either gives CURLE_OPERATION_TIMEDOUT (28).
int HttpGet(const std::string& url, int includeHeaders, std::string& out, int connectTimeout,
            int stallTimeout);

// POST of the form fields `body` (already encoded, sent up to its NUL as
// application/x-www-form-urlencoded; null counts as empty) to `url`, answer
// into `out`. `connectTimeout` bounds connecting and `timeout` the whole
// transfer, both in whole seconds (0 = no limit); a transfer cut short by
// either gives CURLE_OPERATION_TIMEDOUT (28). No cookies are sent or stored.
int HttpPostForm(const std::string& url, const char* body, std::string& out, int connectTimeout,
                 int timeout);

// Multipart POST of the file at `filePath` as the form part "fileKey" to
// `url`, answer into `out`. A non-empty `cookie` is sent as the cookie header;
// an empty one reads and updates the cookie file. `progressFunction` may be
// null; a non-zero return from it ends the transfer with
// CURLE_ABORTED_BY_CALLBACK (42). Connecting and stalls are bounded as for
// HttpGet. A failure is also written to stderr.
int HttpUploadFile(const std::string& url, const std::string& filePath, const std::string& cookie,
                   std::string& out, ProgressCallback progressFunction, void* progressData,
                   int connectTimeout = kTransferConnectTimeout,
                   int stallTimeout = kTransferStallTimeout);

// Saves what `url` returns into the file at `filePath` (UTF-16), after creating
// the missing folders of the path; cookies and progress as for HttpUploadFile,
// connecting and stalls bounded as for HttpGet; the file has no size limit.
// The exchange is logged to stderr with cookie values left out. Gives
// CURLE_WRITE_ERROR (23) without any request when a folder cannot be created or
// the file cannot be opened; a failed transfer leaves the partial file.
int HttpDownloadFile(const std::string& url, const std::u16string& filePath,
                     const std::string& cookie, ProgressCallback progressFunction,
                     void* progressData, int connectTimeout = kTransferConnectTimeout,
                     int stallTimeout = kTransferStallTimeout);

// Creates every missing folder of the file path `path` ("/" separates; the
// part after the last "/" is the file name and is never created). False for a
// null path or when a folder cannot be created.
bool CreateMissingDirectories(const char16_t* path);

// Where HTTPS transfers find the certificates they trust: libcurl's CA file
// and CA folder, empty for none.
struct CaSource {
    std::string file;
    std::string folder;
    bool operator==(const CaSource&) const = default;
};

// The certificates a transfer trusts, looked up for each transfer: the
// values of SSL_CERT_FILE and SSL_CERT_DIR (`certFile`, `certFolder`; null or
// empty when unset), which are the whole source when either is set; else the
// first bundle under `root` (which stands for "/") of
// etc/ssl/certs/ca-certificates.crt (Debian, Ubuntu, Arch, SteamOS),
// etc/pki/tls/certs/ca-bundle.crt (Fedora, RHEL), etc/ssl/ca-bundle.pem
// (openSUSE) and etc/ssl/cert.pem (Alpine and others); else neither, and
// HTTPS transfers then fail their verification, which is never turned off.
CaSource FindCaSource(const char* certFile, const char* certFolder,
                      const std::filesystem::path& root);

// Transfers look for the bundles under `root` in place of "/" from now on
// (tests).
void SetCaSearchRoot(const std::filesystem::path& root);

// The cookie file: "ZeruClientCookie.txt" in the user's Cookies folder,
// worked out once per process.
const std::string& GetCookieFilePath();
