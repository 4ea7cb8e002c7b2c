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

// How long a transfer may take, in whole seconds (0 = no limit), and when it
// has stalled: moving less than `lowSpeedLimit` bytes a second for
// `lowSpeedTime` seconds (0 = never). A transfer ended by any of them gives
// CURLE_OPERATION_TIMEDOUT (28).
struct TransferBounds {
    int connectTimeout = 0;
    int timeout = 0;  // the whole transfer
    long lowSpeedLimit = 0;
    int lowSpeedTime = 0;
};

// The send service's GET: its answers are small (at most kResponseLimit), so
// a server that trickles one (a byte a second passes the stall limit) is cut
// off after a minute in all.
inline constexpr TransferBounds kGetBounds{10, 60, 1, 30};
// The file upload and download: a large file takes as long as it needs, but
// one that moves less than 1 KiB a second for 30 s ends; a real slow link
// passes.
inline constexpr TransferBounds kFileTransferBounds{10, 0, 1024, 30};

// The bounds that the send service and the exported file transfers give the
// transfers they start.
struct ServiceBounds {
    TransferBounds get = kGetBounds;
    TransferBounds file = kFileTransferBounds;
};
ServiceBounds CurrentServiceBounds();
// Puts `bounds` in place for the transfers that start from now on (tests)
// and gives back the ones before.
ServiceBounds SetServiceBounds(const ServiceBounds& bounds);

// GET of `url` into `out`; with `includeHeaders` non-zero, `out` starts with the
// status line and headers. No cookies.
int HttpGet(const std::string& url, int includeHeaders, std::string& out,
            const TransferBounds& bounds);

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
// CURLE_ABORTED_BY_CALLBACK (42). A failure is also written to stderr.
int HttpUploadFile(const std::string& url, const std::string& filePath, const std::string& cookie,
                   std::string& out, ProgressCallback progressFunction, void* progressData,
                   const TransferBounds& bounds = kFileTransferBounds);

// Saves what `url` returns into the file at `filePath` (UTF-16), after creating
// the missing folders of the path; cookies and progress as for HttpUploadFile;
// the file has no size limit.
// The exchange is logged to stderr with cookie values left out. Gives
// CURLE_WRITE_ERROR (23) without any request when a folder cannot be created or
// the file cannot be opened; a failed transfer leaves the partial file.
int HttpDownloadFile(const std::string& url, const std::u16string& filePath,
                     const std::string& cookie, ProgressCallback progressFunction,
                     void* progressData, const TransferBounds& bounds = kFileTransferBounds);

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
