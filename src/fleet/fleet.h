#pragma once

// The fleet: the management server's list of the customer's registered
// printers, held by the agent in a Store that downloads it with a
// conditional request and caches it in fleet.json; and support requests,
// which open a support session on the same server.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpclient/httpclient.h"

namespace corvane::fleet {

// A printer model as the server names it. Fields are in the order their keys
// are written.
struct Model {
  std::string ID;                          // "id"
  std::string Name;                        // "name"
  std::optional<std::string> DisplayName;  // "displayName", null when absent
  std::string Manufacturer;                // "manufacturer"
  std::string PrinterType;                 // "printerType"
  std::optional<std::string> DriverName;   // "driverName", null when absent
  friend bool operator==(const Model&, const Model&) = default;
};

// One driver download of a device.
struct DriverLink {
  std::string Kind;        // "kind": the tray groups and labels links by it
  std::string Label;       // "label"
  std::string URL{};       // "url"
  std::string OS{};        // "os"
  std::string Arch;        // "arch"
  std::string DriverName;  // "driverName", omitted when empty
  std::string Notes;       // "notes", omitted when empty
  friend bool operator==(const DriverLink&, const DriverLink&) = default;
};

// One registered printer. Optional fields are written as null when absent.
struct Device {
  std::string DeviceID;                                // "deviceId": key of every operation
  std::optional<std::string> IP;                       // "ip"
  std::optional<std::string> Serial;                   // "serial"
  std::optional<std::vector<std::string>> MACs;        // "macs"
  std::optional<std::string> Nickname;                 // "nickname"
  std::optional<fleet::Model> Model;                   // "model"
  std::optional<std::vector<DriverLink>> DriverLinks;  // "driverLinks"
  std::optional<std::string> AssetTag;                 // "assetTag"
  std::optional<std::string> Location;                 // "location"
  std::string UpdatedAt;                               // "updatedAt", as the server sent it

  // The name a person knows the device by: the first of nickname, model
  // display name, model name and serial that is not blank, trimmed; else the
  // trimmed IP when one is present (even a blank one); else "".
  std::string DisplayName() const;
  // The driver name for printing: the trimmed driverName of the first link
  // whose kind is exactly "print" (case and blanks count) with a non-blank
  // one; else the model's trimmed driverName; else "".
  std::string PrintDriverName() const;

  friend bool operator==(const Device&, const Device&) = default;
};

// The server's list.
struct Fleet {
  std::string Version;                         // "version": the server's label of the list
  std::optional<std::vector<Device>> Devices;  // "devices": null when the server sent none
  friend bool operator==(const Fleet&, const Fleet&) = default;
};

// Encoders: every key in the record order above, with its omission rules.
nlohmann::ordered_json ToJSON(const Model& m);
nlohmann::ordered_json ToJSON(const DriverLink& l);
nlohmann::ordered_json ToJSON(const Device& d);
nlohmann::ordered_json ToJSON(const Fleet& f);

// Decoders: keys not listed are ignored, null or an absent key leaves a
// field empty, a value of another JSON type is an error naming the field.
base::Result<Device> DeviceFromJSON(const nlohmann::json& j);
base::Result<Fleet> FleetFromJSON(const nlohmann::json& j);
// Parses and decodes a whole document.
base::Result<Fleet> ParseFleet(std::string_view text);

// The agent's copy of the fleet list. One per agent process; safe to share
// between threads. No lock is held across network or file I/O.
class Store {
 public:
  // Nothing is read yet. `base_url` loses its trailing "/"; `sink` receives
  // the store's log lines ("[fleet] "); null means the default sink.
  Store(std::string cachePath, std::string_view baseUrl, std::string token, std::shared_ptr<base::LogSink> sink);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the server URL (trailing "/" removed) and the agent token used
  // by the next Refresh.
  void SetCredentials(std::string_view baseUrl, std::string token);

  // The held list's version; empty before the first load or refresh.
  std::string Version() const;
  // Copies of every held device, sorted as SortDevices does.
  std::vector<Device> Devices() const;
  // A copy of the first device with exactly this id; nullopt when none (an
  // empty id is never found).
  std::optional<Device> DeviceByID(std::string_view id) const;
  // Sets (or, with nullopt, clears) the nickname of the first device with
  // this id, then saves fleet.json when one was found.
  void SetNickname(std::string_view id, std::optional<std::string> nickname);
  // Drops every device with this id (the others keep their order) and saves
  // fleet.json when any was dropped; true when any was.
  bool RemoveDevice(std::string_view id);

  // Reads fleet.json once at start. A missing file (or an empty path) is no
  // error and leaves the store empty; an undecodable one is logged and
  // returned as "fleet cache decode: …", and the store stays empty. Stale
  // temporary files of interrupted saves are removed first.
  base::Error LoadCache();

  // One conditional download of the list (GET <base>/print-fleet/agent/fleet
  // with the bearer token and If-None-Match when a tag is held). 304 keeps
  // everything. Errors: "fleet refresh skipped: agent not registered yet"
  // (no request made), the transport's error unchanged, "fleet HTTP <code>:
  // <body>" (at most 512 bytes of it, trimmed), "fleet decode: …" (an
  // answer above 16 MiB is not read further and is refused so). On 200
  // the sorted list and its tag are installed, fleet.json is saved and
  // "fleet updated: v<version>, <n> dispositivo(s)" is logged. The caller's
  // context bounds the exchange, as does the client's own 30 s. Redirects
  // are followed as in RequestSupport.
  base::Error Refresh(const base::Context& ctx);

 private:
  void saveCache();

  mutable std::shared_mutex mu_;
  Fleet fleet_;          // guarded by mu_
  std::string etag_;     // guarded by mu_
  std::string baseURL_;  // guarded by mu_
  std::string token_;    // guarded by mu_; a secret, never logged
  const std::string cachePath_;
  const base::Logger logger_;
  const httpclient::Client client_;
  // Held across the snapshot and the write of each save, so that saves never
  // interleave and the last one always writes the newest list. Taken before
  // mu_, never while mu_ is held.
  std::mutex saveMu_;
};

// The store as the agent builds it.
std::unique_ptr<Store> NewStore(std::string cachePath, std::string_view baseUrl, std::string token,
                                std::shared_ptr<base::LogSink> sink);

// The order Devices and Refresh give: stable, by CompareIPs of the trimmed
// addresses (absent counts as empty), then by device id in byte order. Safe
// for any input, though CompareIPs is not transitive across IPv4 and other
// texts.
void SortDevices(std::vector<Device>& devices);

// Negative, zero or positive. Equal texts: 0; an empty text sorts last; two
// IPv4 addresses (IPv4-mapped IPv6 included) by their bytes, so 10.0.0.9
// comes before 10.0.0.10; anything else byte-wise.
int CompareIPs(std::string_view a, std::string_view b);

// ---- support requests ----

// What the agent tells the server about the PC; each key omitted when empty.
struct SupportMachine {
  std::string Hostname{};    // "hostname"
  std::string User{};        // "user"
  std::string OS{};          // "os", e.g. "linux/amd64"
  std::string QueueError{};  // "queueError": a print-queue error the tray sends along
  friend bool operator==(const SupportMachine&, const SupportMachine&) = default;
};

// The server's answer: a support chat page and the ticket it opened.
struct SupportSession {
  std::string URL{};       // "url": never blank in a returned session
  std::string TicketID{};  // "ticketId"
  std::string Protocol{};  // "protocol": the number shown to the user
  friend bool operator==(const SupportSession&, const SupportSession&) = default;
};

// "SUPPORT_NOT_CONFIGURED": the company has not set support up (HTTP 409).
extern const base::Error ErrSupportNotConfigured;
// "SUPPORT_RATE_LIMIT": too many tickets (HTTP 429, or 409 with that code).
extern const base::Error ErrSupportRateLimit;

// Redirects the fleet and support requests follow; the answer after the
// last one is taken as final.
inline constexpr int kMaxRedirects = 10;

// Validates the request and opens a support session on the server (POST
// <base>/print-fleet/agent/support/session). Validation failures, in this
// order, make no request: "suporte indisponível: agente não registrado",
// "nome é obrigatório", "e-mail ou telefone é obrigatório", "categoria
// inválida: \"<category as passed>\"" (NOT_PRINTING, JAM, TONER, SCAN, OTHER
// after trimming), "descrição é obrigatória", "descrição excede 2000
// caracteres" (counted in code points). The server's answers give the
// session, ErrSupportNotConfigured, ErrSupportRateLimit, "suporte: resposta
// inválida: …", "suporte: servidor não devolveu a URL do chat" or "suporte
// HTTP <code>: <body>"; transport failures come back unchanged. Bounded by
// `ctx` and a 20 s client time-out. Up to kMaxRedirects redirects are
// followed, as an ordinary client does (the bearer token is not sent to
// another host). Keeps no state; safe to call at once from many threads.
base::Result<SupportSession> RequestSupport(const base::Context& ctx, std::string_view serverUrl,
                                            const std::string& token, const std::optional<std::string>& deviceId,
                                            std::string_view userName, std::string_view userIdentifier,
                                            std::string_view category, std::string_view description,
                                            const std::optional<SupportMachine>& machine);

namespace detail {
// The code of a server error body: the top-level "code" when it is a
// non-empty text, else "code" of the "message" object; "" when the body is
// not a JSON object or holds neither.
std::string BodyCode(std::string_view body);
}  // namespace detail

}  // namespace corvane::fleet
