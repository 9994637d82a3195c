#pragma once

// Printer identification without SNMP. Every source (IPP, unicast mDNS and
// the embedded web pages, chained by Prober) fills the same Identity, and every
// value passes the same cleaning rules (Normalize), so that identities from
// different sources merge into one manufacturer and one model.
//
// Every probe takes a context first: its end stops the wait in flight at
// once (sockets closed, HTTP exchanges ended) and the probe gives none, or
// the chain what it had; callers tell a cancelled probe by ctx.Err().

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace corvane::probe {

// One supply marker as IPP reports it.
struct Marker {
  std::string Name{};    // as the printer gives it
  std::string Colour{};  // "black", "cyan", "magenta", "yellow" or ""
  std::string Type{};    // as the printer gives it ("toner")
  int Level = -1;        // percent 0..100, -1 when unknown
  friend bool operator==(const Marker&, const Marker&) = default;
};

// The supplies IPP reported.
struct MarkerSet {
  std::vector<Marker> Entries{};            // in the printer's order
  std::vector<std::string> StateReasons{};  // every printer-state-reasons value

  // True when some entry has a level of 0 or more and a colour; the
  // collector tests it before copying marker levels.
  bool Usable() const;
  friend bool operator==(const MarkerSet&, const MarkerSet&) = default;
};

// What one or more probes learned of a printer.
struct Identity {
  std::string Manufacturer{};  // canonical brand spelling when derived from a model
  std::string Model{};         // without a leading brand
  std::string Serial{};        // empty unless plausible
  std::string UUID{};          // without "urn:uuid:"
  std::string Hostname{};      // the printer's own host or service name
  std::string State{};         // "idle", "printing", "error" or ""
  // Where the values came from: "snmp", "ipp:<port><path>", "mdns",
  // "ews:<path>"; several joined by "+".
  std::string Source{};
  std::optional<MarkerSet> Markers{};
  friend bool operator==(const Identity&, const Identity&) = default;
};

// JSON with the keys manufacturer, model, serial, uuid, hostname, state,
// source, markers {entries [{name, colour, type, level}], stateReasons};
// every key is left out while empty, except a marker's level.
void to_json(nlohmann::json& j, const Marker& m);
void to_json(nlohmann::json& j, const MarkerSet& m);
void to_json(nlohmann::json& j, const Identity& id);
void to_json(nlohmann::ordered_json& j, const Marker& m);
void to_json(nlohmann::ordered_json& j, const MarkerSet& m);
void to_json(nlohmann::ordered_json& j, const Identity& id);

// Cleans every text field in place: white space, wrapping parentheses and
// edge punctuation go; an implausible serial is cleared; a missing
// manufacturer is derived from the model's brand; a leading brand is removed
// from the model. State, source and markers are left as they are.
void Normalize(Identity& id);

// "Manufacturer Model", or the model alone when it already begins with the
// manufacturer or none is known; "" without a model.
std::string DisplayName(const Identity& id);

// True for texts that name a network interface, a protocol or nothing at
// all rather than a printer model ("Built-in Ethernet", "AirPrint", "").
bool IsModelNoise(std::string_view s);

// Asks the printer at `ip` (dotted IPv4) for its attributes with one IPP
// Get-Printer-Attributes request per place, trying port 631 and then port 80
// at "/ipp/print", "/ipp/printer", "/ipp" and "/", each exchange bounded by
// `timeout`. The first identity worth keeping (a manufacturer, model, serial
// or host name) wins, with Source "ipp:<port><path>". None when no place
// gives one; failures only move on to the next place.
std::optional<Identity> IPP(const base::Context& ctx, const std::string& ip, base::Duration timeout);

// Asks the printer at `ip` (dotted IPv4) by unicast mDNS: one PTR question
// (class IN with the unicast-response bit) per printing service type, each
// its own datagram, from one socket connected to ip:5353, then listens for
// `timeout` and reads every reply that comes from there. Manufacturer,
// model, serial and UUID come from the TXT records, the host name from the
// service instance name or else the SRV target. Source "mdns". None when
// nothing worth keeping came back; no retransmission.
std::optional<Identity> MDNS(const base::Context& ctx, const std::string& ip, base::Duration timeout);

// Reads the printer's embedded web server at `ip` (an IPv4 or IPv6 literal):
// over http on port 80 and https on port 443, whichever accepts a TCP
// connection, a fixed list of status and configuration pages and then the
// home page, each exchange bounded by `timeout`, certificates verified.
// Serial, model and host name are scraped from each page and merged in page
// order (Source "ews:<path>+ews:<path>..."); the search stops at the first
// page after which model and serial are both known. None when nothing worth
// keeping was found, and for a time-out that is not positive.
std::optional<Identity> EWS(const base::Context& ctx, const std::string& ip, base::Duration timeout);

// Prober names mapped to true are not run by ResolveSkipping ("ipp",
// "mdns"; "ews" is never skipped by the collector).
using SkipSet = std::map<std::string, bool>;

// The probe chain: IPP, then mDNS, then the web pages, each only while model
// or serial is missing. Holds only its logger, so any number of tasks may
// share one.
class Prober {
 public:
  explicit Prober(base::Logger logger);

  // Completes `seed` (not changed; the result is a normalised copy): runs
  // each prober not in `skip` while model or serial is missing, merges every
  // answer that is informative or has a host name into the empty fields, and
  // logs "<name>: ip=... manufacturer=%q model=%q serial=%q hostname=%q"
  // for each prober that changed a field. A seed with model and serial
  // returns at once, without network traffic. Once ctx has ended no further
  // prober runs: the identity so far comes back.
  Identity ResolveSkipping(const base::Context& ctx, const std::string& ip, base::Duration timeout,
                           const std::optional<SkipSet>& skip, const Identity& seed) const;

 private:
  base::Logger logger_;
};

// A Prober that logs through `logger` (the collector's has the prefix
// "[probe] ").
Prober New(base::Logger logger);

// The subnet scanner's light chain: IPP when it names the printer; an IPP
// answer with only a host name completed by mDNS; mDNS alone when IPP gives
// nothing (possibly none).
std::optional<Identity> IPPOrMDNS(const base::Context& ctx, const std::string& ip, base::Duration timeout);

}  // namespace corvane::probe
