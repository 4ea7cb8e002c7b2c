// The uninstaller's application object: the installation folder, its
// configuration, the statistics files in the temporary folder, the survey and
// the event reports, and the removal of the game's registry entries and
// shortcuts. The wizard window creates exactly one and never destroys it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "app/survey.h"
#include "app/uninstall_log.h"
#include "platform/registry.h"
#include "ui/fonts.h"
#include "ui/window.h"

// The values of "installedFileList.txt". 8-bit texts are UTF-8; the keep
// lists are full paths with ASCII capitals lowered, as file-system bytes.
struct UninstallConfig {
    std::string gameId;
    std::string gameVersion;
    std::u16string chsName;
    std::u16string enName;
    std::u16string website;
    std::string surveyUrl;
    std::string surveyToken;
    std::vector<std::string> skipDirs;
    std::vector<std::string> skipFiles;
    // The game's save and settings folders, which the player may keep.
    std::vector<std::string> saveDirs;
    std::vector<std::u16string> shortcuts;
    bool trash = false;  // [uninstall] trash=1: into the trash instead of deleted
};

// What the window shows, and the process quits after, when the configuration
// cannot be read.
inline constexpr char16_t kConfigErrorText[] = u"配置文件读取错误";
inline constexpr char16_t kConfigErrorCaption[] = u"Error";

// Posted to the window with the controller as wParam when a survey arrived.
inline constexpr ui::UINT WM_SURVEY_READY = ui::WM_USER + 1;

// The vendor folder of the registry and of the menu.
inline constexpr char16_t kVendorName[] = u"Quillmere";

struct ReportHandle;
struct EventReportJob;

// A key of the game below HKEY_LOCAL_MACHINE: its parent's path (with a
// final "\\") and its name.
struct GameKey {
    std::u16string parent;
    std::u16string name;
};

// The game's shortcut files, and its menu folder (removed when empty); none
// when the configuration's names are not plain file names.
struct GameShortcuts {
    std::vector<std::filesystem::path> files;
    std::filesystem::path menu;
};

class UninstallController {
  public:
    // `options.installDir` is the installation folder, verbatim. Reads the
    // configuration and, when it loads, writes Serverlist.ini and
    // SystemInfoKeys.xml into a private folder of the temporary folder.
    explicit UninstallController(UninstallOptions options);
    UninstallController(const UninstallController&) = delete;
    UninstallController& operator=(const UninstallController&) = delete;
    // Only tests destroy a controller; it waits for its reports first.
    ~UninstallController();

    // True when every required key was read.
    bool ReadConfig();
    bool ConfigLoaded() const { return configLoaded; }
    const UninstallConfig& GetConfig() const { return config; }
    const UninstallOptions& GetOptions() const { return options; }
    // The game goes into the trash instead of being deleted: --trash, or
    // [uninstall] trash=1.
    bool TrashAskedFor() const { return options.trash || config.trash; }
    // The window that hears of the survey; set when it initialises.
    void SetWindow(ui::HWND handle) { window = handle; }
    const std::filesystem::path& GetInstallDir() const { return installDir; }
    const std::filesystem::path& GetConfigPath() const { return configPath; }
    // Whether one of the save folders is there to keep, as the removal would
    // meet it: then the player is asked whether to keep them.
    bool SaveFoldersExist() const;
    // Empty when the configuration did not load or the folder could not be made.
    const std::filesystem::path& GetServerListPath() const { return serverListPath; }

    // Writes resource `type`/`id` of the executable to `path` (only the user may
    // read it; a link at `path` is not followed).
    static bool ExtractResourceToFile(std::uint32_t id, const char* type,
                                      const std::filesystem::path& path);
    void LoadPrivateFont();
    void UnloadPrivateFont();

    // Asks the survey server for the game's questionnaire; returns at once.
    // Nothing is asked without a game id and a token.
    void RequestSurvey();
    // The reply, on the send service's thread: an active survey is kept and
    // the window hears of it; anything else changes nothing that is shown.
    void OnSurveyReply(const std::string& body);
    // The survey that the survey server sent; the reply arrives on another thread.
    SurveyDefinition GetSurvey() const;
    void SetSurvey(SurveyDefinition received);

    // The log of this uninstall: the options' log file, or a new file in
    // LogFolder(), which starts with the configuration and what it asks for.
    // Opened when the removal starts; a run that removes nothing writes none.
    bool OpenLog();
    // Written by the worker and the report threads; it outlives the controller
    // for reports still running. Its Path() says where it is.
    UninstallLog& Log() { return *log; }

    // Registry entries and shortcuts of the game, each told in the log.
    std::vector<GameKey> GameKeys() const;
    GameShortcuts Shortcuts() const;
    void RemoveRegistryAndShortcuts();
    void RemoveRegistryEntries();
    void RemoveShortcuts();

    // Event reports, each on a report thread of its own. `surveyText` and
    // `errorText` are UTF-8 and may be null.
    void ReportEvent(const char* code, const char* surveyText = nullptr, std::int32_t surveyId = 0,
                     const char* errorText = nullptr);
    // "12060000" with the answers and the (normalised) free text, and
    // whether the saves were kept when the player was asked.
    void ReportSurveyAnswers(std::int32_t bits, std::u16string_view otherReason,
                             std::optional<bool> keepSaves = std::nullopt);
    // Waits for the reports, 10 s at most in all; those that have not ended
    // by then are dropped (told on stderr and in the log). Returns how many
    // were dropped.
    std::size_t WaitForReports();

    // The private folder of the statistics files goes at exit.
    void RemoveTemporaryFiles();

  private:
    void WriteStatisticsFiles();
    void StartReport(std::unique_ptr<EventReportJob> job);

    mutable std::mutex surveyLock;
    SurveyDefinition survey;
    std::mutex reportLock;  // the main thread and the worker both start reports
    std::vector<std::shared_ptr<ReportHandle>> reportThreads;
    ui::HWND window = nullptr;
    UninstallOptions options;
    std::filesystem::path installDir;
    std::filesystem::path configPath;
    std::filesystem::path temporaryFolder;
    std::filesystem::path serverListPath;
    UninstallConfig config;
    bool configLoaded = false;
    ui::HANDLE privateFont = nullptr;
    std::shared_ptr<UninstallLog> log = std::make_shared<UninstallLog>();
};

// The one controller of the process; set before the configuration is read.
// The survey reply reaches it from the send service's thread.
extern std::atomic<UninstallController*> theController;

// The send service's callback for the survey reply: `body` is the reply as a
// std::string; it goes to theController.
void SurveyReplyCallback(void* body, void* params, void* userText);

// Registers the font the program carries, which draws every family the
// skin names; null when it carries none.
ui::HANDLE LoadProgramFont();

// Whether the key is there.
bool GameKeyExists(const GameKey& key);

// Deletes every value of an open key; failures go to the debug output.
void DeleteAllValues(platform::HKEY key);

// The product version of the executable at `path` (the running one when
// null) as "a.b.c.d"; empty when it carries no version record.
std::string GetProductVersionText(const std::filesystem::path* path = nullptr);
