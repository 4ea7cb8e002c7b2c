#include "transport/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/fixture_slot.h"
#include "platform/folders.h"

namespace {

// libcurl's global set-up must not race with a first handle on another
// thread, so every transfer makes sure it ran, once, before anything else.
// A peer that closes early must not end the process with SIGPIPE; a handler
// the program installed itself is left alone.
void EnsureCurlReady() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(SIGPIPE, SIG_IGN);
        }
        curl_global_init(CURL_GLOBAL_ALL);
    });
}

// The folder a test has put in place of "/" (empty for none); never
// destroyed, as transfers may run until the process ends.
platform::FixtureSlot<std::filesystem::path>& CaSearchRoot() {
    static auto* const slot = new platform::FixtureSlot<std::filesystem::path>;
    return *slot;
}

// The certificates of this machine in place of libcurl's compiled-in path,
// which is one distribution's. A null option leaves the handle without that
// source, so a transfer with neither trusts nothing.
void SetCaOptions(CURL* curl) {
    const std::filesystem::path root = CaSearchRoot().Get();
    const CaSource source = FindCaSource(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"),
                                         root.empty() ? "/" : root);
    const char* file = source.file.empty() ? nullptr : source.file.c_str();
    const char* folder = source.folder.empty() ? nullptr : source.folder.c_str();
    // An HTTPS proxy is verified as the server is.
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, folder);
}

// Every transfer's handle: libcurl set up, no signals (libcurl's time-outs
// would use SIGALRM, which belongs to the whole process), and this machine's
// certificates. Null when libcurl cannot make one.
CURL* NewHandle() {
    EnsureCurlReady();
    CURL* curl = curl_easy_init();
    if (curl != nullptr) {
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        SetCaOptions(curl);
    }
    return curl;
}

// Locks for the data that handles share; threads may use them until the
// process ends, so they are never destroyed.
std::mutex& ShareLock(curl_lock_data data) {
    static auto* const locks = new std::mutex[CURL_LOCK_DATA_LAST];
    return locks[data];
}

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) {
    ShareLock(data).lock();
}

void UnlockShared(CURL*, curl_lock_data data, void*) {
    ShareLock(data).unlock();
}

// Transfers that use the cookie file keep their cookies in this one store.
// libcurl rewrites the whole file from the store when a handle ends, under the
// store's lock, so two transfers that end together both write every cookie
// and neither loses the other's.
CURLSH* CookieStore() {
    static CURLSH* const store = [] {
        CURLSH* share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShared);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        return share;
    }();
    return store;
}

// libcurl keeps the permissions of an existing cookie file when it rewrites
// it, but creates a missing one with default permissions and writes it in
// place. Creating it first, for the user alone, avoids both.
void PrepareCookieFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 077) != 0) {
        fchmod(fd, info.st_mode & 0700);
    }
    close(fd);
}

void SetCookieOptions(CURL* curl, const std::string& cookie) {
    if (!cookie.empty()) {
        curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
        return;
    }
    const std::string& path = GetCookieFilePath();
    PrepareCookieFile(path);
    curl_easy_setopt(curl, CURLOPT_COOKIEJAR, path.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, path.c_str());
    // Joined last: the handle then swaps its own cookies for the store's
    // under the store's lock, and never touches the store outside it.
    curl_easy_setopt(curl, CURLOPT_SHARE, CookieStore());
}

// libcurl reports progress in whole bytes; the caller's function takes doubles.
struct ProgressRelay {
    ProgressCallback function;
    void* data;
};

int RelayProgress(void* relay, curl_off_t downloadTotal, curl_off_t downloaded,
                  curl_off_t uploadTotal, curl_off_t uploaded) {
    const auto* target = static_cast<const ProgressRelay*>(relay);
    const int verdict = target->function(
        target->data, static_cast<double>(downloadTotal), static_cast<double>(downloaded),
        static_cast<double>(uploadTotal), static_cast<double>(uploaded));
    return verdict != 0 ? 1 : 0;
}

void SetProgressOptions(CURL* curl, const ProgressRelay& relay) {
    if (relay.function == nullptr) {
        return;
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, RelayProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &relay);
}

void SetBounds(CURL* curl, const TransferBounds& bounds) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(bounds.connectTimeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(bounds.timeout));
    if (bounds.lowSpeedTime > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, bounds.lowSpeedLimit);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(bounds.lowSpeedTime));
    }
}

// Never destroyed: the service's threads read it until the process ends.
platform::FixtureSlot<ServiceBounds>& ServiceBoundsSlot() {
    static auto* const slot = new platform::FixtureSlot<ServiceBounds>;
    return *slot;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view kHidden = "[hidden]";

// Header lines that carry the user's secrets: cookies, and the credentials
// that a URL with a user name and password (or a proxy setting) sends.
bool IsSecretHeader(std::string_view line) {
    for (std::string_view name :
         {"cookie:", "set-cookie:", "authorization:", "proxy-authorization:"}) {
        if (StartsWithNoCase(line, name)) {
            return true;
        }
    }
    return false;
}

// A secret header line keeps its name and loses its value.
std::string HideSecretHeaders(std::string_view headers) {
    std::string shown;
    while (!headers.empty()) {
        const std::size_t end = headers.find('\n');
        std::string_view line = headers.substr(0, end == std::string_view::npos ? end : end + 1);
        headers.remove_prefix(line.size());
        if (IsSecretHeader(line)) {
            const std::size_t colon = line.find(':');
            const bool crlf = line.ends_with("\r\n");
            shown.append(line.substr(0, colon + 1)).append(" ").append(kHidden);
            shown.append(crlf ? "\r\n" : line.ends_with('\n') ? "\n" : "");
        } else {
            shown.append(line);
        }
    }
    return shown;
}

// libcurl's own notes on the cookies it keeps read
// 'Added cookie name="value" for domain d, path p, expire e'.
std::string HideCookieNote(std::string_view note) {
    if (!note.starts_with("Added cookie ") && !note.starts_with("Replaced cookie ")) {
        return std::string(note);
    }
    const std::size_t open = note.find("=\"");
    const std::size_t close = note.rfind("\" for domain ");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::string(note.substr(0, note.find(" cookie ") + 8)).append(kHidden) + "\n";
    }
    return std::string(note.substr(0, open + 2)).append(kHidden).append(note.substr(close));
}

// The download's verbose log, in libcurl's own layout ("* " notes, "> " sent
// headers, "< " received headers) on stderr, without cookie values and
// credentials: they are the user's secrets.
int LogExchange(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    const std::string_view text(data, size);
    std::string line;
    switch (type) {
        case CURLINFO_TEXT:
            line = "* " + HideCookieNote(text);
            break;
        case CURLINFO_HEADER_IN:
            line = "< " + HideSecretHeaders(text);
            break;
        case CURLINFO_HEADER_OUT:
            line = "> " + HideSecretHeaders(text);
            break;
        default:
            return 0;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0;
}

std::string CookieFolder() {
    const auto folder = platform::SpecialFolderPath(platform::SpecialFolder::Cookies, true);
    return folder ? folder->string() : std::string();
}

}  // namespace

std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* target) {
    if (target == nullptr) {
        return static_cast<std::size_t>(-1);
    }
    auto* text = static_cast<std::string*>(target);
    if (text->size() > kResponseLimit || size * count > kResponseLimit - text->size()) {
        return 0;
    }
    try {
        text->append(data, size * count);
    } catch (...) {
        return 0;  // libcurl's write error: an exception must not cross libcurl
    }
    return count;
}

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

ServiceBounds CurrentServiceBounds() {
    return ServiceBoundsSlot().Get();
}

ServiceBounds SetServiceBounds(const ServiceBounds& bounds) {
    return ServiceBoundsSlot().Exchange(bounds);
}

int HttpGet(const std::string& url, int includeHeaders, std::string& out,
            const TransferBounds& bounds) {
    CURL* curl = NewHandle();
    if (curl == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    if (includeHeaders != 0) {
        curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    SetBounds(curl, bounds);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result;
}

int HttpPostForm(const std::string& url, const char* body, std::string& out, int connectTimeout,
                 int timeout) {
    CURL* curl = NewHandle();
    if (curl == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without fields libcurl would read the body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    SetBounds(curl, {connectTimeout, timeout});
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result;
}

int HttpUploadFile(const std::string& url, const std::string& filePath, const std::string& cookie,
                   std::string& out, ProgressCallback progressFunction, void* progressData,
                   const TransferBounds& bounds) {
    CURL* curl = NewHandle();
    if (curl == nullptr) {
        return CURLE_FAILED_INIT;
    }
    curl_mime* form = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "fileKey");
    // An unreadable file is reported by the transfer itself.
    curl_mime_filedata(part, filePath.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    SetBounds(curl, bounds);
    SetCookieOptions(curl, cookie);
    const ProgressRelay relay{progressFunction, progressData};
    SetProgressOptions(curl, relay);

    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
    }
    curl_easy_cleanup(curl);
    curl_mime_free(form);
    return result;
}

int HttpDownloadFile(const std::string& url, const std::u16string& filePath,
                     const std::string& cookie, ProgressCallback progressFunction,
                     void* progressData, const TransferBounds& bounds) {
    // Without a handle the options and the transfer fail with libcurl's
    // bad-argument result; the file is still made, and stays empty.
    CURL* curl = NewHandle();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, LogExchange);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    SetBounds(curl, bounds);
    SetCookieOptions(curl, cookie);
    const ProgressRelay relay{progressFunction, progressData};
    SetProgressOptions(curl, relay);

    int result = CURLE_WRITE_ERROR;
    if (CreateMissingDirectories(filePath.c_str())) {
        if (std::FILE* file = std::fopen(platform::Utf16ToUtf8(filePath).c_str(), "wbe")) {
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
            result = curl_easy_perform(curl);
            if (std::fclose(file) != 0 && result == CURLE_OK) {
                result = CURLE_WRITE_ERROR;
            }
        }
    }
    curl_easy_cleanup(curl);
    return result;
}

bool CreateMissingDirectories(const char16_t* path) {
    if (path == nullptr) {
        return false;
    }
    const std::u16string_view text(path);
    for (std::size_t cut = text.find(u'/'); cut != std::u16string_view::npos;
         cut = text.find(u'/', cut + 1)) {
        // The empty prefix of an absolute path is the root, which exists.
        const std::string prefix = platform::Utf16ToUtf8(text.substr(0, cut));
        if (prefix.empty() || access(prefix.c_str(), F_OK) == 0) {
            continue;
        }
        // Another download may create the same folder at the same moment.
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

CaSource FindCaSource(const char* certFile, const char* certFolder,
                      const std::filesystem::path& root) {
    CaSource source{certFile != nullptr ? certFile : "", certFolder != nullptr ? certFolder : ""};
    if (source.file.empty() && source.folder.empty()) {
        if (const auto bundle = platform::FirstExistingFile(
                root, {"etc/ssl/certs/ca-certificates.crt", "etc/pki/tls/certs/ca-bundle.crt",
                       "etc/ssl/ca-bundle.pem", "etc/ssl/cert.pem"})) {
            source.file = bundle->string();
        }
    }
    return source;
}

void SetCaSearchRoot(const std::filesystem::path& root) {
    CaSearchRoot().Exchange(root);
}

const std::string& GetCookieFilePath() {
    // Transfers may ask for it until the process ends, so it is never destroyed.
    static const std::string* const path =
        new std::string(CookieFolder() + "/ZeruClientCookie.txt");
    return *path;
}
