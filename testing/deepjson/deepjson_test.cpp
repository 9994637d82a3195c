// A document nested far deeper than any the system exchanges, fed to every
// way JSON enters the agent: local API bodies, the server link's packets
// and events, the catalog, the fleet list, templates, update payloads, the
// files the agent keeps and the tray's readers of config.json. Each must
// refuse it with a clear error, and nothing of it may be built (a copy or a
// dump of such a value would overflow the stack).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "api/records.h"
#include "base/json.h"
#include "config/config.h"
#include "fleet/fleet.h"
#include "printerstore/printerstore.h"
#include "profile/store.h"
#include "template/template.h"
#include "testing/tempdir.h"
#include "trayapp/trayapp.h"
#include "updater/updater.h"
#include "ws/internal.h"

namespace corvane {
namespace {

constexpr size_t kLevels = 100000;

const std::string& deepArray() {
  static const std::string s = std::string(kLevels, '[') + std::string(kLevels, ']');
  return s;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(DeepJSON, EveryEntryPointRefusesIt) {
  testing::TempDir dir{"corvane-deepjson"};
  const std::string& deep = deepArray();
  // The error each entry point gave, or no error when it took the text.
  using Entry = std::function<base::Error(const std::string&)>;
  struct Case {
    const char* name;
    std::string text;
    Entry entry;
  };
  const Case cases[] = {
      {"POST /action body", R"({"ip":"10.0.0.5","action":)" + deep + "}",
       [](const std::string& t) { return api::Decode<api::LocalActionRequest>(t).error(); }},
      {"POST /printers body", R"({"ip":)" + deep + "}",
       [](const std::string& t) { return api::Decode<api::AddPrinterRequest>(t).error(); }},
      {"POST /support body", R"({"userName":)" + deep + "}",
       [](const std::string& t) { return api::Decode<api::SupportRequestBody>(t).error(); }},
      {"tray's /fleet reply", R"({"devices":)" + deep + "}",
       [](const std::string& t) { return api::Decode<api::FleetInfo>(t).error(); }},
      {"Socket.IO event array", R"(["command",)" + deep + "]",
       [](const std::string& t) { return ws::detail::decodeRawArray(t).error(); }},
      {"event payload", deep, [](const std::string& t) { return base::ParseOrderedJSON(t).error(); }},
      {"fleet list", R"({"version":"1","devices":)" + deep + "}",
       [](const std::string& t) { return fleet::ParseFleet(t).error(); }},
      {"update payload", R"({"version":)" + deep + "}",
       [](const std::string& t) { return updater::DecodePayload(t).error(); }},
      {"templates", "[" + deep + "]",
       [](const std::string& t) {
         auto doc = base::ParseJSON(t);
         if (!doc) return doc.error();
         return tmpl::ParseTemplates(*doc).error();
       }},
      {"config.json", R"({"serverUrl":)" + deep + "}",
       [&dir](const std::string& t) {
         writeFile(dir.File("config.json"), t);
         return config::Load(dir.File("config.json")).error();
       }},
      {"tray's config.json (settings tab)", R"({"serverUrl":"https://s","agentToken":)" + deep + "}",
       [&dir](const std::string& t) {
         writeFile(dir.File("config.json"), t);
         return trayapp::LoadConfig(dir.File("config.json")).error();
       }},
      {"tray's server URL at start", R"({"serverUrl":"https://s","x":)" + deep + "}",
       [&dir](const std::string& t) {
         writeFile(dir.File("config.json"), t);
         return trayapp::readServerURL(dir.File("config.json")).error();
       }},
      {"printers.json", R"({"printers":)" + deep + "}",
       [&dir](const std::string& t) {
         writeFile(dir.File("printers.json"), t);
         return printerstore::Store::Load(dir.File("printers.json")).error();
       }},
      {"fleet.json", R"({"version":"1","devices":)" + deep + "}",
       [&dir](const std::string& t) {
         writeFile(dir.File("fleet.json"), t);
         auto sink = std::make_shared<base::MemorySink>();
         auto store = fleet::NewStore(dir.File("fleet.json"), "", "", sink);
         return store->LoadCache();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.entry(c.text);
    ASSERT_TRUE(err) << "taken";
    EXPECT_NE(err.Message().find("JSON nested deeper than 128 levels"), std::string::npos) << err;
  }
}

// The catalog cache is read at start and a bad one only logged: the log
// says why, and the store holds no catalog.
TEST(DeepJSON, TheCatalogCacheIsRefusedAndLogged) {
  testing::TempDir dir{"corvane-deepjson"};
  writeFile(dir.File("catalog.json"), R"({"etag":"x","catalog":{"profiles":[{"match":)" + deepArray() + "}]}}");
  auto sink = std::make_shared<base::MemorySink>();
  profile::Store store(dir.File("catalog.json"), "", "", sink);
  store.LoadCache();
  EXPECT_TRUE(store.Empty());
  bool logged = false;
  for (const auto& line : sink->Lines()) logged |= line.find("JSON nested deeper than 128 levels") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace corvane
