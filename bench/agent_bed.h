#pragma once

// Shared by the agent's benchmarks: N known printers in printers.json, a
// reading of 116 raw values for each, and an agent built over them in a
// folder of its own, its server link aimed at the stand-in management
// server and its local API on a port the kernel picks. Not started: the
// benchmark stores the readings it wants held, then starts it.

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.h"
#include "svc/svc.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"

namespace corvane::bench {

inline std::string ipOf(int i) { return "10.50." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

inline void writePrinters(const std::string& path, int n) {
  nlohmann::ordered_json printers = nlohmann::ordered_json::object();
  for (int i = 0; i < n; ++i) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "00:17:c8:00:%02x:%02x", i / 256, i % 256);
    printers[ipOf(i)] = {{"ip", ipOf(i)},
                         {"macAddresses", {mac}},
                         {"serialNumber", "SN" + std::to_string(100000 + i)},
                         {"sysDescr", "ACME ColorLaser 5000; FW 3.1"},
                         {"firstSeenAt", "2024-01-01T00:00:00Z"},
                         {"lastSeenAt", "2024-05-01T10:00:00Z"},
                         {"lastSuccessAt", "2024-05-01T10:00:00Z"}};
  }
  std::ofstream(path) << base::DumpJSON(nlohmann::ordered_json{{"printers", printers}}, 2);
}

// Printer i's reading; `round` moves its page counters on.
inline collector::PrinterReading readingOf(int i, int64_t round = 0) {
  collector::PrinterReading r;
  r.IP = ipOf(i);
  r.TotalPages = 120000 + i + round;
  r.MonoPages = 80000 + i + round;
  r.ColorPages = 40000;
  r.TonerBlack = 37;
  r.PrinterStatus = "idle";
  r.SerialNumber = "SN" + std::to_string(100000 + i);
  r.Manufacturer = "ACME";
  r.Model = "ColorLaser 5000";
  r.SysDescr = "ACME ColorLaser 5000; FW 3.1";
  for (int k = 0; k < 116; ++k) {
    r.RawSnmp["1.3.6.1.2.1.43.11.1.1." + std::to_string(k / 10 + 1) + ".1." + std::to_string(k % 10 + 1)] =
        std::to_string(1000 + k);
  }
  return r;
}

struct AgentBed {
  std::unique_ptr<testing::MgmtServer> server;
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<svc::Agent> agent;
};

// The server started, config.json and printers.json written, the agent
// built; `name` names the folder. The error says which step failed.
inline base::Result<AgentBed> NewAgentBed(const std::string& name, int printers) {
  AgentBed bed;
  auto server = testing::MgmtServer::Start();
  if (!server) return server.error();
  bed.server = std::move(*server);
  bed.dir = std::make_unique<testing::TempDir>(name);
  config::Config cfg;
  cfg.ServerURL = bed.server->URL();
  cfg.AgentToken = "bench-token";
  cfg.InstanceID = "bench-instance";
  cfg.DisplayName = "bench";
  const std::string cfgPath = bed.dir->File("config.json");
  if (auto err = config::Save(cfgPath, cfg)) return err;
  writePrinters(bed.dir->File("printers.json"), printers);

  svc::Options opts;
  opts.apiAddress = "127.0.0.1:0";
  opts.stdoutFD = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  bed.agent = svc::New(cfg, cfgPath, "2.4.7", opts);
  return bed;
}

}  // namespace corvane::bench
