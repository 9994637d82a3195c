#pragma once

// The tray's rules without any widget: the printer rows that join the
// agent's printers with the fleet's devices, the texts shown about scans,
// the agent and driver links, the driver install scripts, the support form
// and the reactions to the agent's update record. Everything here is a pure
// function of its arguments except where a comment says it touches the
// machine (WriteInstallScripts, WriteInstallScriptShell, DesktopDir,
// CurrentUserName). User-facing texts are Portuguese.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "base/error.h"
#include "base/time.h"
#include "fleet/fleet.h"

namespace corvane::traycore {

// ---- printer rows ----

// One line of the printers list. Every row has a device, a printer or both.
struct Row {
  std::string IP{};                       // the address, trimmed; empty for a fleet device without one
  std::string Title{};                    // first line
  std::string Subtitle{};                 // second line
  std::string Status{};                   // "OK", "Off", "?", "Nova" or "—"
  std::optional<fleet::Device> Device{};  // the registered device this row shows
  std::optional<api::Printer> Printer{};  // the agent's record for this address
  bool New = false;                       // the agent reads it but the fleet list does not hold it
  int64_t Failures = 0;                   // the printer's consecutive failed reads

  std::string DeviceID() const;    // the device's id; "" without one
  std::string Nickname() const;    // the device's nickname trimmed; ""
  std::string DriverName() const;  // PrintDriverName of the device; ""
  friend bool operator==(const Row&, const Row&) = default;
};

// The rows in display order: one per device (with the local printer of the
// same trimmed address, the first printer of an address winning), then one
// per local printer no device matched (printers without an address give no
// row); sorted stably by CompareIPs of the addresses, then by title.
std::vector<Row> MergePrinters(const std::vector<api::Printer>& printers, const std::vector<fleet::Device>& devices);

// Negative, zero or positive, on the trimmed texts: equal texts 0; an empty
// one sorts last; two IPv4 addresses (IPv4-mapped IPv6 included) by octets
// (the difference of the first unequal pair), so 10.0.0.9 comes before
// 10.0.0.10; anything else byte-wise (-1 or +1).
int CompareIPs(std::string_view a, std::string_view b);

// The scan line under the printers list; "" without a status and before the
// first scan. A finished scan shows its local time as "HH:MM" when it ended
// less than 24 h before `now`, else as "dd/mm HH:MM".
std::string ScanStatusText(const std::optional<api::ScanStatus>& scan, base::Time now);

// "<customer or company> · <agent display name or hostname>" with blank parts
// left out; "Corvane" without a status or without parts.
std::string IdentityText(const std::optional<api::Status>& status, std::string_view hostname);

// "Este PC é o leitor da rede" or "Em espera — outro PC lê os contadores".
std::string CollectorStatusText(bool collector);

// Driver links of one kind (trimmed, lower case), in the device's order.
struct LinkGroup {
  std::string Kind{};
  std::string Label{};
  std::vector<fleet::DriverLink> Links{};
  friend bool operator==(const LinkGroup&, const LinkGroup&) = default;
};

// "Impressão", "Digitalização", "Programa", "Manual", "Outros" for a blank
// kind, else the trimmed kind as it is.
std::string LinkKindLabel(std::string_view kind);

// The links that have a URL, grouped by kind: print, scan, software, manual,
// then other kinds in the order they first occur. No empty group.
std::vector<LinkGroup> GroupLinks(const std::vector<fleet::DriverLink>& links);

// The link's label (or its kind's label) with " (<arch>)" unless the arch
// is blank or exactly "any".
std::string LinkButtonLabel(const fleet::DriverLink& link);

// The header of a printer page: "Modelo: …", "IP: …", "Série: …", "Local:
// …", "Etiqueta: …" (each only when not blank), "Contador: N páginas" once
// the printer was read, "Impressora ainda não registada no servidor"
// without a device.
std::vector<std::string> DeviceHeaderLines(const Row& row);

// One printer choice of the support form.
struct DeviceOption {
  std::string Label{};
  std::string DeviceID{};  // empty for the catch-all choice
  friend bool operator==(const DeviceOption&, const DeviceOption&) = default;
};

// The catch-all choice's label.
inline constexpr std::string_view kOtherDeviceLabel = "Outra / Não sei";

// One option per device ("<name> (<ip>)", the k-th of one label "<label>
// #k", counting on past labels already given), then the catch-all with an
// empty id. No two options share a label, whatever the names.
std::vector<DeviceOption> DeviceOptions(const std::vector<fleet::Device>& devices);
std::vector<std::string> DeviceOptionLabels(const std::vector<DeviceOption>& options);
// The label of the first option with the trimmed id; the catch-all's label
// for a blank or unknown id.
std::string LabelForDeviceID(const std::vector<DeviceOption>& options, std::string_view deviceId);
// The id of the first option with exactly this label; "" when none.
std::string DeviceIDForLabel(const std::vector<DeviceOption>& options, std::string_view label);

// ---- driver install scripts ----

// What a script installs. Blank fields get defaults (normalized).
struct ScriptInput {
  std::string IP{};           // the printer's address
  std::string PrinterName{};  // default "Impressora <IP>", or "Impressora"
  std::string DriverName{};   // no default: the scripts then ask for one
  std::string PortName{};     // default DefaultPortName(IP)

  // The four fields trimmed, with the defaults filled in.
  ScriptInput normalized() const;
  friend bool operator==(const ScriptInput&, const ScriptInput&) = default;
};

// "IP_<ip>", or "IP_impressora" for a blank address.
std::string DefaultPortName(std::string_view ip);

// The name as a safe part of a file name: control characters dropped; runs
// of < > : " / \ | ? * and white space one "-" (none leading); "-", "." and
// blanks trimmed from the ends; at most 60 code points; "impressora" when
// nothing is left.
std::string SafeFileName(std::string_view name);

// "Instalar-" + SafeFileName(name).
std::string ScriptBaseName(std::string_view printerName);

// A PowerShell single-quoted literal: each ', ‘, ’, ‚ and ‛ inside doubled.
std::string psQuote(std::string_view s);

// The PowerShell installer (29 lines, 34 without a driver name) and the
// batch file that runs it; every line ends with CR LF. The batch file is
// ASCII whatever the name (cmd reads it in the OEM code page): its title
// drops accents and other non-ASCII characters, and it runs the .ps1 of its
// own base name ("%~dpn0.ps1"), so both must be written with the same one. The PowerShell text
// starts with a UTF-8 byte-order mark: without one Windows PowerShell reads
// the file in the ANSI code page, where the bytes of some accented letters
// become typographic quotes that would end psQuote's literals.
struct InstallScripts {
  std::string PowerShell{};
  std::string Batch{};
};
InstallScripts BuildInstallScript(const ScriptInput& in);

// The same installation for this machine's CUPS, as a POSIX sh script (LF
// line ends, every value single-quoted): a queue named after the printer
// (its ASCII-safe form, see CupsQueueName) described by the printer name;
// with a driver name, the CUPS driver whose make and model is that name
// (letter case and blanks at the ends aside: lpinfo's own search also
// returns drivers that only look alike) on socket://<ip>:9100; without
// one, or when no driver is that name, driverless IPP Everywhere on
// ipp://<ip>/ipp/print (CUPS builds an IPP Everywhere queue only over IPP).
// CUPS asks the printer for an IPP Everywhere queue's make and model after
// lpadmin has returned, so the script waits for it (WAIT_SECONDS, 30 s);
// a queue that stays "Local Raw Printer" cannot print: the script removes
// it, says why and exits 1. An existing queue of that name is left alone.
// The address must pass api::ParsePrinterIP (its errors), since it goes
// into a device URI.
base::Result<std::string> BuildInstallScriptShell(const ScriptInput& in);

// A CUPS queue name for a printer: SafeFileName with the accents off its
// Latin letters (as the batch file's title), then every run of
// characters other than ASCII letters, digits, "_" and "." made one "-",
// "-" and "." trimmed from the ends; "impressora" when nothing is left.
std::string CupsQueueName(std::string_view printerName);

struct ScriptPaths {
  std::string PowerShell{};  // <dir>/<ScriptBaseName>.ps1
  std::string Batch{};       // <dir>/<ScriptBaseName>.bat
};

// Writes both scripts into `dir` (mode 0644, replacing files of the same
// names, each whole or not at all). Errors: "pasta de destino não definida";
// "não foi possível gravar <path>: <cause>" for the .ps1 (then nothing is
// written) or the .bat (the .ps1 stays).
base::Result<ScriptPaths> WriteInstallScripts(std::string_view dir, const ScriptInput& in);

// Writes <dir>/<ScriptBaseName>.sh the same way; the same errors, and
// BuildInstallScriptShell's.
base::Result<std::string> WriteInstallScriptShell(std::string_view dir, const ScriptInput& in);

// Where the scripts go: the first folder of home/Desktop,
// home/OneDrive/Desktop, home/Área de Trabalho and home that exists; the
// temporary folder without a home folder ($HOME, else the account's) or
// when none exists. Reads the machine.
std::string DesktopDir();

// ---- support form ----

// The problem categories, in form order.
struct CategoryOption {
  std::string Code{};   // what the server receives: "NOT_PRINTING", "JAM", "TONER", "SCAN", "OTHER"
  std::string Label{};  // what the user picks
  friend bool operator==(const CategoryOption&, const CategoryOption&) = default;
};
std::vector<CategoryOption> SupportCategoryOptions();
std::vector<std::string> SupportCategoryLabels();
// The code of the trimmed label, or "".
std::string SupportCategoryCode(std::string_view label);
// The label of the trimmed code, or "".
std::string SupportCategoryLabel(std::string_view code);

// The form as typed or chosen.
struct SupportFormInput {
  std::string UserName{};
  std::string UserIdentifier{};
  std::string CategoryCode{};
  std::string Description{};
  std::string DeviceID{};  // empty when no registered printer was chosen

  // Every field trimmed; `queue_error` too (empty ones are left out of the
  // JSON).
  api::SupportRequestBody SupportRequestBody(std::string_view queueError) const;
  friend bool operator==(const SupportFormInput&, const SupportFormInput&) = default;
};

// The most a description may hold, in code points.
inline constexpr int kMaxDescription = 2000;

// The first failing check, as an error whose text is shown to the user:
// "diga o seu nome", "informe um ramal, e-mail ou setor para o técnico o
// encontrar", "escolha o tipo de problema", "descreva o problema", "a
// descrição tem mais de 2000 caracteres".
base::Error ValidateSupportForm(const SupportFormInput& in);

// What a refused request shows: the fixed text of SUPPORT_RATE_LIMIT or
// SUPPORT_NOT_CONFIGURED, else the message, else a generic one.
std::string SupportFailureMessage(std::string_view code, std::string_view message);
// "Chamado <protocol or ticket> aberto — o chat abriu no navegador".
std::string SupportSuccessMessage(std::string_view protocol, std::string_view ticketId);

// A display name from an account or person name: the part after the last
// "\", before the first "@" (unless it leads), ".", "_" and "-" as blanks,
// each word capitalised ("joao.silva" gives "Joao Silva").
std::string SanitizeUserName(std::string_view name);

// The signed-in user's display name: the full name of the account (its
// GECOS field up to the first comma), else the account name, else USERNAME,
// else USER, each sanitized; "" when none gives one. Reads the machine.
std::string CurrentUserName();

// ---- update decisions ----

// What the tray remembers between polls of the agent's update record.
struct UpdatePollState {
  std::string LegacyVersion{};     // last version the tray's own check ran for
  std::string AnnouncedVersion{};  // last agent-managed version announced
  bool QuitScheduled = false;      // the tray decided to quit for this update
  std::string ReportedFailure{};   // "<version>|<error>" last reported
  friend bool operator==(const UpdatePollState&, const UpdatePollState&) = default;
};

// What the poll does about a record.
enum UpdateAction : int {
  kUpdateNothing = 0,
  kUpdateRunOwnCheck = 1,  // an agent that does not manage updates has a new version
  kUpdateAnnounced = 2,    // the agent will apply an update itself
  kUpdateQuit = 3,         // the agent is applying one: the tray quits
  kUpdateFailed = 4,       // the agent's update failed: report it
};

struct UpdateDecision {
  UpdateAction Action = kUpdateNothing;
  UpdatePollState State{};
  friend bool operator==(const UpdateDecision&, const UpdateDecision&) = default;
};

// Reacts once to each new situation of the record (none: nothing).
UpdateDecision DecideUpdateAction(const std::optional<api::UpdateInfo>& info, const UpdatePollState& state);

// The notice after the status line; "" for none or an agent that does not
// manage updates.
std::string UpdateStatusText(const std::optional<api::UpdateInfo>& info);

// How POST /update/apply went.
enum ApplyOutcome : int {
  kApplyAccepted = 0,
  kApplyInProgress = 1,  // ErrUpdateInProgress or "HTTP 409"
  kApplyNoRoute = 2,     // "HTTP 404" or "HTTP 405": an agent without the route
  kApplyFailed = 3,
};
ApplyOutcome ClassifyApplyError(const base::Error& err);

// ---- internals the tests reach ----
namespace detail {

Row buildRow(const std::string& ip, const fleet::Device* device, const api::Printer* printer);
std::string deviceModelName(const fleet::Device* device);
std::string statusText(std::string_view status);

// desktopDirFor: the first existing folder of the candidates under `home`;
// `temp` when home is blank or none exists.
std::string desktopDirFor(std::string_view home, const std::function<bool(const std::string&)>& isDir,
                          const std::string& temp);

// What the machine says about the current account.
struct Account {
  bool Found = false;
  std::string FullName{};  // GECOS up to the first comma
  std::string Name{};      // account name
};
// CurrentUserName from an account lookup and an environment reader.
std::string currentUserNameFrom(const Account& account, const std::function<std::string(const char*)>& getenv);

}  // namespace detail

}  // namespace corvane::traycore
