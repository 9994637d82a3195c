#pragma once

// The tray program: the application object that owns the toolkit's App, the
// main window, the notification-area menu, the local API client and the
// agent's controller; the 5 s poll of the agent and what it shows; the
// settings, about and logs tabs; starting, stopping and restarting the
// agent; the cached fleet list and the printer rows. Also the entry point's
// helpers (server URL from config.json, the single-instance guard).
//
// Locks: `mu_` (agent state, logs, fleet list, scan and update state) and
// `rowsMu_` (printer rows) are never held together, nor across a request to
// the agent or a hand-over to the UI thread. Widgets are touched only on the
// UI thread (ui / uiWait). Every task the App starts ends when Run returns:
// their context is cancelled, so a request in flight gives up at once.
//
// The later pages (setup wizard, printers tab, printer page, support page)
// plug in through Hooks; the update handling is the App's own (updater.h).

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "corvanewinsvc/controller.h"
#include "gui/app.h"
#include "gui/widget.h"
#include "traycore/traycore.h"
#include "trayapp/updater.h"

namespace corvane::trayapp {

// ---- entry point helpers ----

// The server URL of `<dir>/config.json` ("serverUrl" only); "" when the file
// is missing, unreadable or not JSON. "wss://x" becomes "https://x" and
// "ws://x" "http://x" (case-sensitive, only with something after the
// prefix); anything else is returned as stored.
std::string loadServerURLFromConfig(const std::string& dir);
// The "serverUrl" of the config.json at `path` as stored ("" when absent),
// or why the file could not be read or decoded.
base::Result<std::string> readServerURL(const std::string& path);

// The management server offered when nothing else names one, with the line
// break of the build setting; every use trims it.
inline constexpr std::string_view kBuiltInServerURL = "https://corvane.varnholt.com.br\n";

// The first non-empty of: the -server flag as typed, config.json's URL, the
// built-in URL trimmed, "http://localhost:4001".
std::string ChooseServerURL(const std::string& flag, const std::string& exeDir, std::string_view builtIn);

// The guard that keeps one tray per account session: an flock on
// "Local\VarnholtCorvaneTray_v2" in the account's private runtime folder
// (close-on-exec, so programs the tray starts do not hold it). A guard that
// cannot be made lets the tray run unguarded (acquired, nothing to release).
struct InstanceGuard {
  bool acquired = false;
  std::function<void()> release;  // never empty
};
// `runtime_dir` "" takes platform::PrivateTempDir().
InstanceGuard acquireTraySingleInstance(const std::string& runtimeDir = "");
inline constexpr const char* kInstanceLockName = "Local\\VarnholtCorvaneTray_v2";

// Writes one tray log line with the calling file's base name and line
// ("app.cpp:120: text"), as every tray line carries its source.
void LogAt(const base::Logger& logger, std::string_view text,
           std::source_location loc = std::source_location::current());

// ---- first-run setup and config.json (wizard.cpp) ----

// The tray's view of config.json; the file's other keys are not read.
struct ConfigFile {
  std::string ServerURL{};    // "serverUrl"
  std::string InstallCode{};  // "installCode"
  std::string DisplayName{};  // "displayName"
  std::string LogLevel{};     // "logLevel"
  std::string LogFile{};      // "logFile"
  std::string AgentToken{};   // "agentToken"
  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// What the wizard saved: the server URL and the machine name as typed, the
// install code normalised.
struct WizardResult {
  std::string ServerURL{};
  std::string InstallCode{};
  std::string DisplayName{};
  friend bool operator==(const WizardResult&, const WizardResult&) = default;
};

// Wrapped by LoadConfig's error when config.json exists but this account
// may not read it (the agent installed as a system service keeps it so).
extern const base::Error ErrConfigUnreadable;

// config.json in the running program's folder; when that is unknown, the
// first existing of <ProgramFiles>/Corvane/config.json and
// <APPDATA>/Corvane/config.json, else the APPDATA one (platform's folders).
std::string getConfigPath();

// The file decoded: a read error (wrapping ErrConfigUnreadable when access
// is denied), a JSON error, or a value of another JSON type for one of the
// six keys. The JSON null document gives the empty record.
base::Result<ConfigFile> LoadConfig(const std::string& path);

// Whether the setup wizard must open: the path is empty, the file is missing
// or does not decode, or it holds neither installCode nor agentToken (not
// trimmed). A file that exists but may not be read is someone else's
// installation: no wizard.
bool NeedsConfiguration(const std::string& path);

// Trimmed; three ASCII letters and four digits, with one blank, white-space
// character or hyphen between them or nothing, become "ABC-1234"; anything
// else stays as trimmed.
std::string normalizeInstallCode(std::string_view code);

// Merges the result into config.json: every key of an existing JSON object
// kept, serverUrl, installCode and displayName set, logLevel "info" and
// logFile "<folder>/agent.log" when missing or not a non-empty text; keys
// sorted, two-space indentation, no trailing newline. A new file gets mode
// 0600; an existing one keeps its mode and owner. The text goes to a
// temporary file renamed over the old one, or, when that cannot keep the
// file (its folder is not writable by this account, or it belongs to
// another one), is written over it in place. A file that is not JSON or not
// an object (JSON null and a blank file aside) is replaced once its bytes
// are copied to the name + ".bad-<UTC time>" with its mode, which `log`
// (when set) is told; when no copy can be made the save is an error. One
// that exists but cannot be read is an error, so that its token is never
// lost. A file that is JSON but for bytes that are not UTF-8 is read with
// each invalid run replaced by U+FFFD, so every key is written back; its
// original is kept aside too.
struct SaveNotes {
  std::string KeptAside;  // the copy of the old file, when one was made
  bool Repaired = false;  // the old file's keys were kept, its invalid bytes replaced
};
base::Error saveConfig(const std::string& path, const WizardResult& result,
                       const std::function<void(std::string_view)>& log = {}, SaveNotes* notes = nullptr);

// Opens the setup window for `config_path` on `app` (UI thread). `done`
// gets the result after a successful save, or nullopt when the user
// cancels and confirms; closing the window itself calls nothing. `log`
// gets the save's lines.
gui::WindowPtr ShowSetupWizard(gui::App& app, const std::string& configPath,
                               std::function<void(std::optional<WizardResult>)> done,
                               std::function<void(std::string_view)> log = {});

namespace detail {
// getConfigPath from its inputs: the program's folder ("" when unknown), the
// two base folders and an existence test.
std::string configPathFor(const std::string& exeDir, const std::string& programFiles, const std::string& appData,
                          const std::function<bool(const std::string&)>& exists);
}  // namespace detail

// ---- the agent's controller ----

// What the tray asks of the agent's controller; corvanewinsvc's in the
// program, a scripted one in tests.
class AgentControl {
 public:
  virtual ~AgentControl() = default;
  virtual bool IsRunning() const = 0;
  virtual base::Error Start() const = 0;
  virtual base::Error Stop() const = 0;
  virtual base::Error Restart() const = 0;
  // "Admin (Windows Service)", "User (Processo)", "Desconhecido"…
  virtual std::string ModeText() const = 0;
  // Whether this account may start and stop the agent; without it Start,
  // Stop and Restart can only fail.
  virtual bool CanControl() const { return true; }
  // The agent's folder; "" when unknown.
  virtual std::string ServiceDir() const = 0;
  // What the tray's updater also needs: how the agent runs, and the tray's
  // own executable ("" when unknown).
  virtual corvanewinsvc::ServiceMode Mode() const { return corvanewinsvc::ServiceMode::Unknown; }
  virtual std::string TrayExecutablePath() const { return ""; }
};
// The controller's waits (a stop's 30 s, a restart's pause) end when
// `cancel` ends: the tray's own end.
std::shared_ptr<AgentControl> WrapController(std::shared_ptr<corvanewinsvc::ServiceController> ctrl,
                                             base::Context cancel = {});

// ---- the application ----

class App;

// The later pages. Every hook may be empty; the defaults are noted.
struct Hooks {
  // First-run setup: whether it is needed, and the wizard, which calls done
  // with the machine name entered, or with nullopt when cancelled; default:
  // NeedsConfiguration and ShowSetupWizard on configPath().
  std::function<bool(App&)> NeedsConfiguration;
  std::function<void(App&, std::function<void(std::optional<std::string>)> done)> OpenWizard;
  // The "Impressoras" tab's content; default: createPrintersTab.
  std::function<gui::WidgetPtr(App&)> CreatePrintersTab;
  // Refreshes the printers tab's list (UI thread); default: refreshPrinterList's own.
  std::function<void(App&)> RefreshPrinterList;
  // The support page, for a device id ("" for none); default: showSupportPage.
  std::function<void(App&, const std::string& deviceId)> OpenSupportPage;
  // "Verificar atualização"; default: App::checkUpdate.
  std::function<void(App&)> CheckForUpdate;
  // What the poll does with GET /update's answer (poll task); default:
  // App::handleUpdatePoll.
  std::function<void(App&, const api::UpdateInfo&)> HandleUpdateInfo;
  // The update progress reader, run as a task until ctx ends; default:
  // App::handleUpdateProgress.
  std::function<void(App&, const base::Context& ctx)> UpdateProgress;
  // The scan watcher (1 s polling while a scan runs), run as a task; it must
  // call scanWatchEnded when it stops; default: watchScan.
  std::function<void(App&, const base::Context& ctx)> WatchScan;
};

// Fills the empty hooks with the tray's own pages: the setup wizard, the
// support page and the scan watcher. The printers tab is the App's own
// unless CreatePrintersTab is set.
void setPageHooks(Hooks& hooks);

struct Options {
  // The local API; "" is api::kDefaultBaseURL.
  std::string APIBaseURL;
  // Where config.json is read; "" is the executable's folder.
  std::string ConfigDir;
  // The toolkit application; default a headless one.
  std::function<std::shared_ptr<gui::App>(gui::AppInfo)> NewGUIApp;
  // The agent's controller; default corvanewinsvc's, detecting the agent.
  std::shared_ptr<AgentControl> Control;
  // The poll's ticker: one cycle at once, then one each interval from the
  // start, on Clock (monotonic; tests move it as their Sleep waits).
  base::Duration PollInterval = std::chrono::seconds(5);
  std::function<base::Clock::time_point()> Clock;
  // The pause after POST /shutdown before the agent is stopped.
  base::Duration ShutdownWait = std::chrono::seconds(2);
  base::Duration FleetMaxAge = std::chrono::seconds(30);
  // Sleeps unless ctx ends; tests record the pauses instead.
  std::function<base::Error(const base::Context&, base::Duration)> Sleep;
  // The clock of the fleet cache and the scan text.
  std::function<base::Time()> Now;
  // Opens a folder (default: xdg-open with the folder as one argument).
  std::function<base::Error(const std::string&)> FolderOpener;
  // Opens a checked URL when the toolkit cannot (default: xdg-open).
  std::function<base::Error(const std::string&)> BrowserOpener;
  // config.json as the settings tab reads it; default LoadConfig.
  std::function<base::Result<ConfigFile>(const std::string& dir)> LoadConfig;
  // What the tray's updater works with (its HTTP client, waits, folders).
  UpdaterEnv UpdateEnv;
  Hooks hooks;
};

// The application identifier and metadata of the tray.
gui::AppInfo TrayAppInfo();

class App {
 public:
  // The tray version text ("dev" when unstamped), the server URL, the tray log.
  static std::unique_ptr<App> New(std::string trayVersion, std::string serverUrl, base::Logger logger,
                                  Options opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the GUI and runs it until "Sair"; then ends every task.
  void Run();

  // What Run does before the loop: the toolkit app, the main window, the
  // menu, the wizard hook. Tests call it instead of Run, drive the toolkit
  // app headless and call updateFromService themselves.
  void Build();
  // Cancels the tasks and waits for them (Run's end; tests' tear-down).
  void StopTasks();
  // Waits for the user-action tasks started so far (tests).
  void WaitTasks();

  // After Run: the tray quit so that its new executable, already in place,
  // runs instead; the program starts it in this process's stead.
  bool RestartRequested() const { return restartRequested_.load(); }

  std::shared_ptr<gui::App> guiApp() const { return guiApp_; }
  gui::WindowPtr mainWindow() const { return mainWindow_; }
  const base::Logger& logger() const { return logger_; }
  api::Client& client() { return *client_; }
  AgentControl& control() { return *control_; }
  const std::string& serverURL() const { return serverURL_; }
  const Options& options() const { return opts_; }
  // <ConfigDir>/config.json, which the settings tab and the wizard use.
  std::string configPath() const { return opts_.ConfigDir + "/config.json"; }

  // ---- poll ----
  void pollService(const base::Context& ctx);
  void updateFromService(const base::Context& ctx);
  void updateUI();
  void applyScanStatus(const std::string& text, bool running);
  void syncVersionAfterUpdate(const std::string& version);
  // The scan watcher hook ends.
  void scanWatchEnded();

  // ---- UI thread ----
  void ui(std::function<void()> fn);
  bool uiWait(std::function<void()> fn);
  void showInfo(const std::string& title, const std::string& text);
  void showError(const std::string& title, const std::string& text);
  gui::WidgetPtr errorContent(const std::string& text);
  void ensureDialogParent();

  // ---- menu and main window ----
  void setupSystemTray(gui::Desktop* desk);
  gui::Menu buildTrayMenuFor(bool running);
  void syncTrayMenuActionsFor(bool running);
  gui::WidgetPtr createMainContent();
  void showTab(int index);
  std::string formatHeaderTitle();
  gui::WidgetPtr createSettingsTab();
  void rebuildSettings(const std::optional<api::Status>& status);
  gui::WidgetPtr createAboutTab();
  void refreshAboutLabels();
  void showAbout();
  base::Error openURL(const std::string& address);
  base::Error openPath(const std::string& folder);
  std::string modeText() const { return control_->ModeText(); }

  // ---- logs tab ----
  gui::WidgetPtr createLogsTab();
  void filterLogs(const std::string& level);
  // "[HH:MM:SS] LEVEL message" in the timestamp's own offset.
  static std::string formatLogRow(const api::LogEntry& e);

  // ---- start, stop, restart ----
  void startService();
  void stopService();
  void restartService();

  // ---- fleet and rows ----
  void refreshFleet(const base::Context& ctx, bool force);
  struct FleetSnapshot {
    std::vector<api::Printer> printers;
    std::vector<fleet::Device> devices;
    bool collector = false;
  };
  FleetSnapshot fleetSnapshot();
  static const std::vector<fleet::Device>& fleetDevices(const FleetSnapshot& s) { return s.devices; }
  void rebuildPrinterRows();
  int printerRowCount();
  std::pair<traycore::Row, bool> printerRowAt(int index);
  void applyLocalNickname(const std::string& deviceId, const std::string& nickname);
  std::string printerStatusText();

  // ---- updates ----
  Updater& updater() { return *updater_; }
  // The poll's reaction to GET /update (poll task).
  void handleUpdatePoll(const api::UpdateInfo& info);
  void quitForServiceUpdate(const api::UpdateInfo& info);
  // Whether the agent applies updates itself (asks it when nothing cached
  // says so).
  bool serviceManagesUpdates(const base::Context& ctx);
  // True when the agent took the update (POST /update/apply).
  bool tryServiceManagedUpdate(const base::Context& ctx, const UpdateManifest& m);
  // The manifest check, then a dialog (returns at once; works in a task).
  void checkUpdate();
  void showUpdateConfirmation(const UpdateManifest& m);  // UI thread
  // The apply with its progress window (returns at once).
  void doUpdate(const UpdateManifest& m);
  void showUpdateProgress();
  void showUpdateProgressUI();  // UI thread
  void closeUpdateProgress();   // UI thread
  void handleUpdateProgress(const base::Context& ctx);
  struct UpdateWidgets {
    std::shared_ptr<gui::ProgressBar> progressBar;
    std::shared_ptr<gui::Label> statusLabel;
    gui::WindowPtr window;  // the open progress window, or null
  };
  UpdateWidgets& updateWidgets() { return uw_; }

  // ---- printers tab (printers_tab.cpp) ----
  gui::WidgetPtr createPrintersTab();
  // Collector line, empty state and rows into the widgets (UI thread).
  void refreshPrinterList();
  // Status "—" | title "Impressora" over subtitle | "Abrir".
  static gui::WidgetPtr newPrinterRowTemplate();
  struct PrinterRowParts {
    std::shared_ptr<gui::Label> status, title, subtitle;
    std::shared_ptr<gui::Button> open;
  };
  // The parts of a row template; nullopt for a widget of another shape.
  static std::optional<PrinterRowParts> printerRowParts(const gui::WidgetPtr& tmpl);
  void updatePrinterRow(int index, const gui::WidgetPtr& tmpl);
  void openPrinterRow(int index);
  // A task: GET /printers, the fleet forced, rows, updateUI.
  void refreshPrinters();
  // "Varrer a rede": the busy line, then requestScan in a task.
  void triggerScan();
  // triggerScan's task: POST /scan, then watches the scan unless another
  // task does.
  void requestScan(const base::Context& ctx);
  // Follows a running scan each second until it ends (a task; its starter
  // set scanWatching, which it clears on every way out).
  void watchScan(const base::Context& ctx);
  // "Adicionar por IP": the form dialog.
  void addPrinterByIP();
  void runAddPrinter(const base::Context& ctx, const std::string& ip);

  // ---- printer page (printer_page.cpp) ----
  // A new window for a copy of the row; it never changes afterwards.
  gui::WindowPtr showPrinterPage(const traycore::Row& row);
  gui::WidgetPtr printerPageContent(const gui::WindowPtr& win, const traycore::Row& row);
  gui::WidgetPtr printerHeaderSection(const gui::WindowPtr& win, const traycore::Row& row);
  gui::WidgetPtr printerNicknameSection(const gui::WindowPtr& win, const traycore::Row& row);
  gui::WidgetPtr printerInstallSection(const gui::WindowPtr& win, const traycore::Row& row);
  gui::WidgetPtr printerActionsSection(const gui::WindowPtr& win, const traycore::Row& row);
  gui::WidgetPtr printerRemoveSection(const gui::WindowPtr& win, const traycore::Row& row);
  // Writes the .ps1/.bat pair (and, for a printer with a usable address,
  // the sh script for this machine) to the desktop and offers the folder.
  void generateInstallScript(const gui::WindowPtr& win, const traycore::Row& row);

  // ---- support page (support_page.cpp) ----
  // A new "Pedir ajuda" window, preset to the device ("" for none).
  gui::WindowPtr showSupportPage(const std::string& deviceId);
  // Sends the form and reports on the window (a task).
  void submitSupportRequest(const base::Context& ctx, const std::weak_ptr<gui::Window>& win,
                            const std::weak_ptr<gui::Button>& send, const std::weak_ptr<gui::Label>& status,
                            const traycore::SupportFormInput& in);

  // Starts fn as a task that ends with the App (user actions and the like).
  // Finished tasks are joined when the next one starts, so a tray that runs
  // for weeks holds no thread per past action. A thread that cannot be made
  // is logged and fn does not run.
  void Go(std::function<void(const base::Context&)> fn);

  // ---- state, for the hooks and tests ----
  struct State {
    std::string trayVersion, serviceVersion;
    std::optional<api::Status> status;
    std::vector<api::Printer> printers;
    std::optional<api::MachineInfo> machineInfo;
    std::optional<api::UpdateInfo> updateInfo;
    bool serviceOnline = false;
    std::optional<api::FleetInfo> fleet;
    base::Time fleetFetchedAt;
    std::vector<api::LogEntry> logs;
    std::optional<api::ScanStatus> scanStatus;
    bool scanWatching = false;
    traycore::UpdatePollState updateFlow;
    std::string updateNotice;
  };
  // A copy under the read lock.
  State state() const;
  // Changes the state under the write lock (fn must not block).
  void withState(const std::function<void(State&)>& fn);

  // Widgets (UI thread).
  struct Widgets {
    std::shared_ptr<gui::Label> headerTitleLabel, identityLabel, statusLabel, ipLabel, printerCountLabel;
    std::shared_ptr<gui::Tabs> tabs;
    std::shared_ptr<gui::List> printerList;
    std::shared_ptr<gui::Label> printerStatusLabel, printerEmptyLabel, scanStatusLabel;
    std::shared_ptr<gui::Button> scanBtn;
    std::shared_ptr<gui::List> logList;
    // The selected log line, whole and wrapped, under the list.
    std::shared_ptr<gui::Label> logLineLabel;
    std::shared_ptr<gui::Box> logLineBox;
    std::shared_ptr<gui::Box> settingsBox;
    std::shared_ptr<gui::Label> aboutServiceLabel, aboutTrayLabel;
  };
  Widgets& widgets() { return w_; }
  // How many times the notification-area menu was set (tests).
  int trayMenuBuilds() const { return trayMenuBuilds_; }

 private:
  App(std::string trayVersion, std::string serverUrl, base::Logger logger, Options opts);
  void alignVersion();
  base::Error sleep(const base::Context& ctx, base::Duration d) const;
  base::Time now() const;
  base::Clock::time_point monotonicNow() const { return opts_.Clock(); }

  Options opts_;
  std::atomic<bool> restartRequested_{false};
  std::shared_ptr<gui::App> guiApp_;  // set once, by Build
  gui::WindowPtr mainWindow_;         // set once, by Build
  std::unique_ptr<api::Client> client_;
  base::Logger logger_;
  std::string serverURL_;
  std::shared_ptr<AgentControl> control_;

  mutable std::shared_mutex mu_;
  State st_;  // guarded by mu_

  mutable std::shared_mutex rowsMu_;
  std::vector<traycore::Row> printerRows_;  // guarded by rowsMu_
  std::string printerStatusText_;           // guarded by rowsMu_

  // UI thread.
  Widgets w_;
  gui::Desktop* trayDesk_ = nullptr;  // set once
  bool trayMenuInited_ = false;
  bool trayMenuLastRunning_ = false;
  bool trayMenuLastCanControl_ = false;
  int trayMenuBuilds_ = 0;

  std::shared_ptr<Updater> updater_;  // set once
  UpdateWidgets uw_;                  // UI thread

  // The tasks: all end with ctx_.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last step
  };
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::mutex tasksMu_;
  std::list<Task> tasks_;           // guarded by tasksMu_
  std::vector<std::thread> loops_;  // poll and progress; Run's thread only
};

}  // namespace corvane::trayapp
