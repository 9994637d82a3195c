#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "action/action.h"
#include "api/api.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/apiload.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A provider whose answers the test sets; it records what the routes asked.
class FakeProvider : public DataProvider {
 public:
  std::mutex mu;
  // Answers (guarded by mu).
  Status status;
  std::vector<Printer> printers;
  uint64_t printersVersion = 0;  // 0: the server keeps no body
  int printersCalls = 0;
  base::Result<AddPrinterResult> addResult = AddPrinterResult{};
  bool blockAdd = false;   // AddPrinter waits for its context to end
  base::Context nickGate;  // SetDeviceNickname waits (at most 15 s) while set
  bool blockNick = false;
  base::Error applyErr, scanErr, nickErr, ignoreErr;
  bool forgetKnown = false;
  FleetInfo fleet;
  UpdateInfo update;
  SupportOutcome support;
  base::Result<nlohmann::ordered_json> actionResult = nlohmann::ordered_json::object();
  // Calls (guarded by mu).
  std::vector<std::string> calls;
  int64_t logLines = -1;
  std::string logLevel;
  base::Error addCtxErr;
  std::atomic<int> shutdowns{0};
  std::atomic<int64_t> shutdownAtNs{0};

  void call(std::string what) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }

  base::Result<AddPrinterResult> AddPrinter(const base::Context& ctx, const std::string& ip) override {
    call("AddPrinter " + ip);
    bool block;
    {
      std::lock_guard<std::mutex> l(mu);
      block = blockAdd;
    }
    if (block) {
      ctx.WaitFor(60s);
      std::lock_guard<std::mutex> l(mu);
      addCtxErr = ctx.Err();
    }
    std::lock_guard<std::mutex> l(mu);
    return addResult;
  }
  base::Error ApplyUpdate() override {
    call("ApplyUpdate");
    std::lock_guard<std::mutex> l(mu);
    return applyErr;
  }
  bool ForgetPrinter(const std::string& ip) override {
    call("ForgetPrinter " + ip);
    std::lock_guard<std::mutex> l(mu);
    return forgetKnown;
  }
  FleetInfo GetFleet() override {
    std::lock_guard<std::mutex> l(mu);
    return fleet;
  }
  std::vector<LogEntry> GetLogs(int64_t lines, const std::string& level) override {
    std::lock_guard<std::mutex> l(mu);
    logLines = lines;
    logLevel = level;
    std::vector<LogEntry> out;
    for (int64_t i = 0; i < std::min<int64_t>(lines, 2); ++i) out.push_back(LogEntry{{}, "INFO", "line"});
    return out;
  }
  MachineInfo GetMachineInfo() override { return MachineInfo{"pc-01", "10.0.0.2", "linux/amd64"}; }
  std::vector<Printer> GetPrinters() override {
    std::lock_guard<std::mutex> l(mu);
    ++printersCalls;
    return printers;
  }
  uint64_t PrintersVersion() override {
    std::lock_guard<std::mutex> l(mu);
    return printersVersion;
  }
  ScanStatus GetScanStatus() override {
    ScanStatus s;
    s.Running = true;
    s.Subnets = {"10.0.0.0/24"};
    return s;
  }
  Status GetStatus() override {
    std::lock_guard<std::mutex> l(mu);
    return status;
  }
  UpdateInfo GetUpdateInfo() override {
    std::lock_guard<std::mutex> l(mu);
    return update;
  }
  base::Error IgnoreDevice(const std::string& id) override {
    call("IgnoreDevice " + id);
    std::lock_guard<std::mutex> l(mu);
    return ignoreErr;
  }
  bool IsCollector() override { return true; }
  SupportOutcome RequestSupport(const SupportRequestBody& body) override {
    call("RequestSupport " + body.UserName);
    std::lock_guard<std::mutex> l(mu);
    return support;
  }
  base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context&, const LocalActionRequest& req) override {
    call("RunLocalAction " + req.IP);
    std::lock_guard<std::mutex> l(mu);
    return actionResult;
  }
  base::Error SetDeviceNickname(const std::string& id, const std::string& nick) override {
    call("SetDeviceNickname " + id + " " + nick);
    base::Context gate;
    bool block;
    {
      std::lock_guard<std::mutex> l(mu);
      gate = nickGate;
      block = blockNick;
    }
    if (block) gate.WaitFor(15s);
    std::lock_guard<std::mutex> l(mu);
    return nickErr;
  }
  void Shutdown() override {
    shutdownAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
    ++shutdowns;
  }
  base::Error TriggerScan() override {
    call("TriggerScan");
    std::lock_guard<std::mutex> l(mu);
    return scanErr;
  }
};

struct Resp {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  json JSON() const { return json::parse(body); }
};

// A raw connection to the server (-1 when refused), with send and receive
// time-outs of its own.
int dial(uint16_t port, int timeoutS = 15) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeoutS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a connection of its own, read until the server closes it
// (10 s receive limit).
Resp send(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
          const std::vector<std::string>& extra = {}, std::optional<std::string> host = std::nullopt,
          int timeoutS = 10) {
  Resp r;
  int fd = dial(port, timeoutS);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host.value_or("127.0.0.1:" + std::to_string(port)) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : extra) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::sscanf(raw.c_str(), "HTTP/1.1 %d", &r.status);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    r.headers[base::ToLowerASCII(line.substr(0, colon))] = std::string(base::TrimSpace(line.substr(colon + 1)));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Limits short enough that the tests of the time-outs take a fraction of a
// second, long enough that a loaded machine still serves every other test.
Limits shortLimits() {
  Limits l;
  l.Idle = 3s;
  l.Header = 300ms;
  l.Read = 3s;
  l.Write = 3s;
  l.WriteStall = 2s;
  l.Grace = 300ms;
  l.ShutdownDelay = 200ms;
  return l;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(shortLimits()); }
  void TearDown() override {
    if (server) server->Stop();
  }
  // A new server with these limits in place of the running one.
  void Restart(const Limits& l) {
    if (server) server->Stop();
    limits = l;
    provider = std::make_shared<FakeProvider>();
    sink = std::make_shared<base::MemorySink>();
    server = NewServer(provider, base::Logger("[agent] ", sink), "127.0.0.1:0", l);
    server->Start();
    auto p = server->Port(5s);
    ASSERT_TRUE(p);
    port = *p;
  }
  Resp Get(const std::string& target) { return send(port, "GET", target); }
  Resp Post(const std::string& target, const std::string& body) { return send(port, "POST", target, body); }

  Limits limits;
  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<base::MemorySink> sink;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

void expectPlain(const Resp& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.body, text + "\n");
}

TEST_F(ServerTest, StatusIsJSONWithZeroTimesAndNoEmptyAgentID) {
  provider->status.Version = "2.4.7";
  provider->status.Uptime = "0h 0m 5s";
  auto r = Get("/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  auto j = r.JSON();
  EXPECT_EQ(j["lastHeartbeat"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("agentId"));
  EXPECT_EQ(j["version"], "2.4.7");

  auto head = send(port, "HEAD", "/status");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(head.body, "") << "no body on a HEAD reply";
  expectPlain(send(port, "POST", "/status"), 405, "Method not allowed");
  expectPlain(Get("/nothing-here"), 404, "404 page not found");
  expectPlain(Get("/status/"), 404, "404 page not found");
  expectPlain(Get("/printers/10.0.0.5"), 405, "Method not allowed");
}

TEST_F(ServerTest, GetRoutesWriteTheProvidersRecords) {
  provider->printers = {Printer{.IP = "10.0.0.5", .Status = "unknown"}};
  auto printers = Get("/printers");
  EXPECT_EQ(printers.status, 200);
  EXPECT_EQ(printers.JSON()[0]["ip"], "10.0.0.5");
  EXPECT_EQ(printers.JSON()[0]["lastCollect"], "0001-01-01T00:00:00Z");
  provider->printers.clear();
  EXPECT_EQ(Get("/printers").body, "[]\n");

  auto fleet = Get("/fleet");
  EXPECT_EQ(fleet.status, 200);
  EXPECT_EQ(fleet.body, R"({"version":"","collector":false,"devices":[]})"
                        "\n");
  EXPECT_EQ(Get("/machine").JSON()["osVersion"], "linux/amd64");
  EXPECT_EQ(Get("/scan/status").JSON()["subnets"], json::array({"10.0.0.0/24"}));
  EXPECT_EQ(Get("/update").body, R"({"available":false})"
                                 "\n");
}

// While the provider's version stays, every GET /printers gets the body
// encoded first, without asking the provider again; without a version each
// request asks.
TEST_F(ServerTest, PrintersBodyIsEncodedOncePerVersion) {
  const Printer a{.IP = "10.0.0.5", .Model = "M1", .Status = "online"};
  const Printer b{.IP = "10.0.0.6", .Status = "unknown"};
  auto set = [&](std::vector<Printer> list, uint64_t version) {
    std::lock_guard<std::mutex> l(provider->mu);
    provider->printers = std::move(list);
    provider->printersVersion = version;
  };
  auto calls = [&] {
    std::lock_guard<std::mutex> l(provider->mu);
    return provider->printersCalls;
  };
  set({a, b}, 0);
  const std::string both = Get("/printers").body;
  EXPECT_EQ(Get("/printers").body, both);
  EXPECT_EQ(calls(), 2);
  set({a}, 0);
  const std::string one = Get("/printers").body;
  ASSERT_NE(one, both);

  struct Step {
    const char* name;
    std::vector<Printer> list;
    uint64_t version;
    const std::string& want;
    int calls;  // GetPrinters calls so far
  };
  const Step steps[] = {
      {"first request encodes", {a, b}, 7, both, 4},
      {"same version is served as kept", {a, b}, 7, both, 4},
      {"the kept body stands until the version moves", {a}, 7, both, 4},
      {"a new version encodes again", {a}, 8, one, 5},
      {"and is kept in turn", {a}, 8, one, 5},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    set(st.list, st.version);
    auto r = Get("/printers");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, st.want);
    EXPECT_EQ(calls(), st.calls);
  }
  EXPECT_EQ(send(port, "PUT", "/printers").status, 405) << "other methods keep their answers";
}

TEST_F(ServerTest, LogsCountDefaultsTo100AndNeverGoesNegative) {
  struct Case {
    const char* query;
    int64_t lines;
    const char* level;
    const char* body;
  };
  const Case cases[] = {
      {"", 100, "", nullptr},
      {"?lines=abc", 100, "", nullptr},
      {"?lines=", 100, "", nullptr},
      {"?lines=%2B7&level=warn", 7, "warn", nullptr},
      {"?lines=+7", 100, "", nullptr},  // "+" is a space in a query
      {"?lines=0", 0, "", "null\n"},
      {"?lines=-5", 0, "", "null\n"},
      {"?lines=99999999999999999999", 100, "", nullptr},
      {"?level=%20Error+x&lines=1", 1, " Error x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(std::string("/logs") + c.query);
    EXPECT_EQ(r.status, 200);
    std::lock_guard<std::mutex> l(provider->mu);
    EXPECT_EQ(provider->logLines, c.lines);
    EXPECT_EQ(provider->logLevel, c.level);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(ServerTest, PrinterAddressesAreCheckedBeforeTheProviderSeesThem) {
  const std::string ipv4 = "IP inválido: use um endereço IPv4, ex.: 192.168.1.50";
  const std::string unicast = "IP inválido: tem de ser um endereço unicast da rede local";
  struct Case {
    const char* path;
    int status;
    const char* message;  // nullptr: forwarded
  };
  const Case cases[] = {
      {"/printers/", 400, "informe o IP da impressora"},
      {"/printers/192.168.001.050", 400, ipv4.c_str()},
      {"/printers/::1", 400, ipv4.c_str()},
      {"/printers/printer.local", 400, ipv4.c_str()},
      {"/printers/10.0.0.999", 400, ipv4.c_str()},
      {"/printers/127.0.0.1", 400, unicast.c_str()},
      {"/printers/0.0.0.0", 400, unicast.c_str()},
      {"/printers/169.254.10.10", 400, unicast.c_str()},
      {"/printers/224.0.0.251", 400, unicast.c_str()},
      {"/printers/255.255.255.255", 400, unicast.c_str()},
      {"/printers/%3A%3Affff%3A10.0.0.7", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(port, "DELETE", c.path);
    EXPECT_EQ(r.status, c.status);
    auto j = r.JSON();
    EXPECT_EQ(j["ok"], false);
    if (c.message) {
      EXPECT_EQ(j["message"], c.message);
      EXPECT_FALSE(j.contains("ip"));
    }
  }
  EXPECT_EQ(provider->Calls(), std::vector<std::string>{"ForgetPrinter 10.0.0.7"});
  auto unknown = send(port, "DELETE", "/printers/10.0.0.5");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"ok":false,"ip":"10.0.0.5","message":"Impressora não está na lista desta máquina"})"
                          "\n");
  provider->forgetKnown = true;
  auto known = send(port, "DELETE", "/printers/%3A%3Affff%3A10.0.0.7");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, R"({"ok":true,"ip":"10.0.0.7"})"
                        "\n");

  // The same checks on POST /printers.
  auto loop = Post("/printers", R"({"ip":"127.0.0.1"})");
  EXPECT_EQ(loop.status, 400);
  EXPECT_EQ(loop.JSON()["message"], unicast);
}

TEST_F(ServerTest, AddPrinterBodiesAndOutcomes) {
  // 70 KiB: over the route's 64 KiB, refused whole (see BodiesOverTheLimit).
  std::string big = R"({"ip":"10.0.0.5","pad":")" + std::string(70 * 1024, 'x') + R"("})";
  auto r = Post("/printers", big);
  EXPECT_EQ(r.status, 413);
  auto empty = Post("/printers", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(empty.JSON()["message"].get<std::string>(), StartsWith("Corpo inválido: parse error"));
  EXPECT_TRUE(provider->Calls().empty());

  // A small JSON followed by junk within the limit.
  AddPrinterResult ok;
  ok.OK = ok.Added = ok.IsPrinter = true;
  ok.IP = "10.0.0.5";
  provider->addResult = ok;
  auto junk = Post("/printers", R"( {"ip":" 10.0.0.5 "} )" + std::string(60 * 1024, '#'));
  EXPECT_EQ(junk.status, 200);
  EXPECT_EQ(junk.JSON()["added"], true);
  EXPECT_EQ(provider->Calls(), std::vector<std::string>{"AddPrinter 10.0.0.5"});

  AddPrinterResult silent;
  silent.IP = "10.0.0.6";
  silent.Message = "Nenhum dispositivo respondeu";
  provider->addResult = silent;
  auto none = Post("/printers", R"({"ip":"10.0.0.6"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.JSON()["message"], "Nenhum dispositivo respondeu");

  provider->addResult = base::New("scanner not ready");
  auto fail = Post("/printers", R"({"ip":"10.0.0.6"})");
  EXPECT_EQ(fail.status, 502);
  EXPECT_EQ(fail.body, R"({"ok":false,"ip":"10.0.0.6","message":"scanner not ready"})"
                       "\n");
}

TEST_F(ServerTest, ProviderRefusalsBecomeTheirStatuses) {
  provider->applyErr = base::Wrap(ErrUpdateInProgress, "lease held");
  expectPlain(Post("/update/apply", ""), 409, "lease held: update already in progress");
  provider->applyErr = base::New("no manifest");
  expectPlain(Post("/update/apply", ""), 500, "no manifest");
  provider->applyErr = {};
  provider->update.State = "applying";
  auto applied = Post("/update/apply", "ignored");
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(applied.JSON()["state"], "applying");

  provider->scanErr = ErrScanRunning;
  auto busy = Post("/scan", "");
  EXPECT_EQ(busy.status, 409);
  auto j = busy.JSON();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["message"], "varredura já em curso");
  EXPECT_EQ(j["scan"]["running"], true);
  provider->scanErr = base::New("no interfaces");
  auto other = Post("/scan", "");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.JSON()["running"], false);
  provider->scanErr = {};
  auto started = Post("/scan", "");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.JSON()["message"], "Varredura iniciada");
  EXPECT_FALSE(started.JSON().contains("running"));

  provider->actionResult = ErrLocalActionsDisabled;
  expectPlain(Post("/action", R"({"ip":"10.0.0.5","action":{}})"), 403,
              "local actions are disabled (set localActions: true in config.json)");
  provider->actionResult = base::New("ip is required");
  expectPlain(Post("/action", R"({"action":{}})"), 400, "ip is required");
  auto badAction = Post("/action", "{");
  EXPECT_EQ(badAction.status, 400);
  EXPECT_THAT(badAction.body, StartsWith("invalid JSON body: parse error"));
  action::Result done;
  done.ActionID = "a1";
  done.OK = true;
  done.Status = "DONE";
  provider->actionResult = done.ToJSON();
  auto ran = Post("/action", R"({"ip":"10.0.0.5","timeoutMs":100,"action":{"transport":"HTTP"}})");
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(ran.JSON()["status"], "DONE");
}

TEST_F(ServerTest, FleetEditsAndSupport) {
  EXPECT_EQ(Post("/fleet/nickname", R"({"deviceId":"d1","nickname":"Recepção"})").body, R"({"ok":true})"
                                                                                        "\n");
  provider->nickErr = base::New("dispositivo não encontrado");
  auto nick = Post("/fleet/nickname", R"({"deviceId":"d2"})");
  EXPECT_EQ(nick.status, 400);
  EXPECT_EQ(nick.body, R"({"ok":false,"message":"dispositivo não encontrado"})"
                       "\n");
  auto badIgnore = Post("/fleet/ignore", R"({"deviceId":7})");
  EXPECT_EQ(badIgnore.status, 400);
  EXPECT_THAT(badIgnore.JSON()["message"].get<std::string>(), StartsWith("Corpo inválido: json: cannot unmarshal"));
  EXPECT_EQ(Post("/fleet/ignore", R"({"deviceId":"d1"})").status, 200);
  EXPECT_EQ(provider->Calls(),
            (std::vector<std::string>{"SetDeviceNickname d1 Recepção", "SetDeviceNickname d2 ", "IgnoreDevice d1"}));

  struct Case {
    const char* name;
    SupportOutcome outcome;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"opened",
       {SupportResult{.URL = "https://chat.test", .TicketID = "T1"}, {}},
       201,
       R"({"ok":true,"url":"https://chat.test","ticketId":"T1"})"},
      {"rate limit in the result",
       {SupportResult{.Code = "SUPPORT_RATE_LIMIT", .Message = "x"}, base::New("429")},
       429,
       R"({"ok":false,"code":"SUPPORT_RATE_LIMIT","message":"Limite de chamados atingido — aguarde uma hora"})"},
      {"not configured by error",
       {SupportResult{.Message = "other"}, base::Wrap(fleet::ErrSupportNotConfigured, "s")},
       409,
       R"({"ok":false,"code":"SUPPORT_NOT_CONFIGURED","message":"Suporte ainda não configurado pela empresa"})"},
      {"other failure",
       {SupportResult{}, base::New("suporte HTTP 500: oops")},
       502,
       R"({"ok":false,"message":"suporte HTTP 500: oops"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->support = c.outcome;
    auto r = Post("/support", R"({"userName":"Ana","category":"JAM"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.body) + "\n");
  }
  auto bad = Post("/support", "nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.JSON()["message"].get<std::string>(), StartsWith("Corpo inválido: "));
}

TEST_F(ServerTest, ShutdownAnswersFirstAndTheServerGoesOn) {
  auto r = Post("/shutdown", "");
  const auto answeredNs = std::chrono::steady_clock::now().time_since_epoch().count();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})"
                    "\n");
  EXPECT_EQ(provider->shutdowns, 0) << "Shutdown runs only after the reply";
  for (int i = 0; i < 3000 && provider->shutdowns == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(provider->shutdowns, 1);
  EXPECT_GT(provider->shutdownAtNs - answeredNs, 0);
  EXPECT_EQ(Get("/status").status, 200);
}

TEST_F(ServerTest, ASecondServerOnATakenPortLogsAndTheFirstGoesOn) {
  auto otherSink = std::make_shared<base::MemorySink>();
  auto second = NewServer(provider, base::Logger("[agent] ", otherSink), "127.0.0.1:" + std::to_string(port));
  second->Start();
  EXPECT_FALSE(second->Port(5s));
  second->Stop();
  auto lines = otherSink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("local API listening on 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(lines[1], HasSubstr("local API error: listen tcp 127.0.0.1:" + std::to_string(port) +
                                  ": bind: address already in use"));
  EXPECT_EQ(Get("/status").status, 200);
}

// What a web page in the user's browser would send: refused; the tray's and
// the installer's requests (no Origin, a loopback Host) pass.
TEST_F(ServerTest, BrowserRequestsAreRefused) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto curl = [](const std::string& args) {
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[16] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return std::string(buf, n);
  };
  EXPECT_EQ(curl("-H 'Origin: http://example.test' -X POST " + base + "/shutdown"), "403");
  EXPECT_EQ(curl("-H 'Host: evil.test' " + base + "/status"), "403");
  EXPECT_EQ(curl(base + "/status"), "200");
  EXPECT_EQ(curl("http://localhost:" + std::to_string(port) + "/status"), "200");
  EXPECT_EQ(provider->shutdowns, 0);
  EXPECT_EQ(curl("-H 'Expect: 100-continue' --data-binary '{\"deviceId\":\"d1\"}' " + base + "/fleet/ignore"), "200");

  auto rebound = send(port, "GET", "/status", "", {}, "evil.test:" + std::to_string(port));
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(send(port, "GET", "/status", "", {"Origin: null"}).status, 403);
  EXPECT_EQ(send(port, "GET", "/status", "", {}, "LOCALHOST:" + std::to_string(port)).status, 200);
  std::this_thread::sleep_for(limits.ShutdownDelay + 300ms);
  EXPECT_EQ(provider->shutdowns, 0);
}

TEST_F(ServerTest, StopEndsASlowHandlerAfterTheGrace) {
  provider->blockAdd = true;
  std::thread client([&] { Post("/printers", R"({"ip":"10.0.0.5"})"); });
  for (int i = 0; i < 6000 && provider->Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(provider->Calls().size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  server->Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  client.join();
  EXPECT_GE(took, limits.Grace) << "the grace is waited for";
  {
    std::lock_guard<std::mutex> l(provider->mu);
    EXPECT_TRUE(base::Is(provider->addCtxErr, base::ErrCanceled)) << provider->addCtxErr;
  }
  EXPECT_EQ(send(port, "GET", "/status").status, 0) << "nothing listens after Stop";
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes (or the time-out).
std::string readAll(int fd) {
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw;
}

TEST_F(ServerTest, ARequestThatNeverEndsIsDroppedAtItsReadLimits) {
  auto l = shortLimits();
  l.Read = 600ms;
  Restart(l);
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const Case cases[] = {
      {"headers never end", "GET /status HTTP/1.1\r\n" + host},
      {"body never comes", "POST /printers HTTP/1.1\r\n" + host + "Content-Length: 20\r\n\r\n{\"ip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.sent));
    const auto t0 = std::chrono::steady_clock::now();
    char ch;
    EXPECT_EQ(::recv(fd, &ch, 1, 0), 0) << "closed without a reply";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 14s) << "closed by the server, not by our own time-out";
    ::close(fd);
  }
  EXPECT_TRUE(provider->Calls().empty());
}

TEST_F(ServerTest, AReplyLaterThanItsWriteLimitIsLost) {
  auto l = shortLimits();
  l.Write = 300ms;
  Restart(l);
  {
    std::lock_guard<std::mutex> lk(provider->mu);
    provider->nickGate = base::Context::WithCancel(base::Context::Background());
    provider->blockNick = true;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Post("/fleet/nickname", R"({"deviceId":"d1","nickname":"x"})");
  const auto took = std::chrono::steady_clock::now() - t0;
  provider->nickGate.Cancel();
  EXPECT_EQ(r.status, 0) << "closed unanswered";
  EXPECT_GE(took, l.Write) << "the write limit, not less";
  EXPECT_LT(took, 14s) << "not the provider's 15 s";
}

// Count of the replies in raw and the status of the first.
std::pair<int, int> replies(const std::string& raw) {
  int count = 0;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++count;
  int status = 0;
  std::sscanf(raw.c_str(), "HTTP/1.1 %d", &status);
  return {count, status};
}

// A body the server cannot delimit as the client meant it must not run as
// a second, pipelined request: such requests are refused and the
// connection closed after the one answer.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string smuggled = "POST /shutdown HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  auto chunked = [](const std::string& body) { return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body); };
  struct Case {
    const char* name;
    std::string request;
    int status;
    int count;  // replies before the server closed
  };
  const Case cases[] = {
      {"gzip transfer coding", "POST /scan HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400, 1},
      {"gzip then chunked",
       "POST /scan HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(smuggled) + smuggled,
       400, 1},
      {"two transfer-encoding lines",
       "POST /scan HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
           chunked("x") + smuggled,
       400, 1},
      {"length and chunked",
       "POST /scan HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(smuggled.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
       400, 1},
      {"two Host headers", "GET /status HTTP/1.1\r\n" + host + host + "\r\n" + smuggled, 400, 1},
      {"a length over the route's limit",
       "POST /printers HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n" + std::string(70000, ' '), 413, 1},
      {"a chunked body over the route's limit",
       "POST /fleet/ignore HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           chunked(std::string(40000, ' ')).substr(0, 40008) + chunked(std::string(40000, ' ')) + smuggled,
       413, 1},
      {"a sound chunked body is read",
       "POST /fleet/ignore HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n" +
           chunked(R"({"deviceId":"d1"})") + "GET /status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    auto [count, status] = replies(readAll(fd));
    ::close(fd);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(count, c.count);
  }
  EXPECT_EQ(provider->Calls(), std::vector<std::string>{"IgnoreDevice d1"}) << "no refused body reached a handler";
}

// Nesting is refused while the body is parsed, on every route that reads
// one, before anything of the provider runs.
TEST_F(ServerTest, DeeplyNestedBodiesAreRefused) {
  struct Case {
    const char* path;
    std::string body;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string open = std::string(60000, '[');  // within the routes' 64 KiB
  const Case cases[] = {
      {"/action", R"({"ip":"10.0.0.5","action":)" + deep + "}"},
      {"/printers", R"({"ip":)" + open},
      {"/fleet/nickname", R"({"deviceId":)" + open},
      {"/fleet/ignore", R"({"deviceId":)" + open},
      {"/support", R"({"userName":)" + open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr("JSON nested deeper than 128 levels"));
  }
  EXPECT_TRUE(provider->Calls().empty());
}

// Descriptors and threads of this process.
size_t countEntries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// 200 clients that trickle their headers a byte at a time, and clients that
// never read a large reply, must not keep /status from answering; the
// server's threads and descriptors stay bounded meanwhile. (The latency
// itself is measured in bench/api_bench.cpp.)
TEST_F(ServerTest, SlowClientsDoNotStarveStatus) {
  // Slow clients may hold their connections far longer than the client's
  // 10 s wait: /status is answered only because newcomers displace them.
  auto l = shortLimits();
  l.Idle = l.Header = l.Read = 60s;
  l.WriteStall = 60s;
  l.MaxOpen = l.MaxConns + 16;  // fewer than the clients: newcomers must displace them
  Restart(l);
  provider->printers.assign(10000, Printer{.IP = "10.0.0.5", .Model = std::string(100, 'm'), .Status = "online"});
  const size_t fds0 = countEntries("/proc/self/fd");
  const size_t threads0 = countEntries("/proc/self/task");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "G");
    slow.push_back(fd);
  }
  // Readers that ask for the printers (about 1.5 MB) and never read, with a
  // small window so that the reply cannot all sit in the kernel.
  std::vector<int> stuck;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sendAll(fd, "GET /printers HTTP/1.1\r\n" + host + "\r\n");
    stuck.push_back(fd);
  }

  const std::string rest = "ET /status HTTP/1.1\r\n" + host;
  std::vector<int> late;  // only this thread touches it; the trickle reads `slow`
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t i = 0; !done; ++i) {
      for (int fd : slow) ::send(fd, rest.data() + (i % rest.size()), 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  int answered = 0;
  auto slowest = std::chrono::nanoseconds::zero();
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // A wait of 30 s, for a loaded machine: still half the slow clients' hold.
    if (send(port, "GET", "/status", "", {}, std::nullopt, 30).status == 200) ++answered;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    // Newcomers keep arriving meanwhile.
    for (int k = 0; k < 10; ++k) {
      int fd = dial(port);
      if (fd >= 0) {
        sendAll(fd, "G");
        late.push_back(fd);
      }
    }
  }
  const size_t fds = countEntries("/proc/self/fd");
  const size_t threads = countEntries("/proc/self/task");
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  for (int fd : late) ::close(fd);
  for (int fd : stuck) ::close(fd);

  EXPECT_EQ(answered, 20);
  // A sanity bound only, far above what the benchmark measures and loose
  // for a loaded machine; a starved server would not answer within the
  // slow clients' 60 s.
  EXPECT_LT(slowest, 8s);
  const size_t clients = slow.size() + late.size() + stuck.size();
  EXPECT_LE(fds, fds0 + clients + l.MaxOpen + 4) << "the server holds at most its cap of connections";
  EXPECT_LE(threads, threads0 + 1 + 2 + 5 + 4) << "a worker per request in a handler, none per waiting client";
}

// 85 POST /printers whose handlers wait 25 s (a silent address) and 640
// clients that reconnect as fast as the server closes them, while the tray
// polls /status every 200 ms: every poll is answered. The slow requests
// beyond their allowance are answered 503 at once. (The latency under this
// load is measured in bench/api_bench.cpp: 50 ms at most.)
TEST_F(ServerTest, SlowHandlersAndReconnectingClientsLeaveStatusAnswering) {
  corvane::testing::RaiseFileLimit();
  auto l = shortLimits();
  l.Idle = l.Header = l.Read = 60s;  // the slow clients leave only when displaced
  l.MaxOpen = 256;                   // fewer than the clients: they churn through it
  Restart(l);
  provider->blockAdd = true;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = R"({"ip":"10.9.9.9"})";
  const std::string post = "POST /printers HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  std::vector<int> posts;
  for (int i = 0; i < 85; ++i) {
    int fd = corvane::testing::SendAndHold(port, post);
    ASSERT_GE(fd, 0);
    posts.push_back(fd);
  }
  {
    corvane::testing::Reconnectors flood(port, 640);
    std::this_thread::sleep_for(500ms);  // the flood under way
    int answered = 0;
    auto slowest = std::chrono::nanoseconds::zero();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_until(start + i * 200ms);
      const auto t0 = std::chrono::steady_clock::now();
      Resp r = send(port, "GET", "/status", "", {}, std::nullopt, 10);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
      if (r.status == 200) ++answered;
    }
    const uint64_t connects = flood.Connects();
    EXPECT_EQ(answered, 25);
    EXPECT_LT(slowest, 5s) << "a bound for a loaded machine only";
    EXPECT_GT(connects, 640u * 2) << "the slow clients were displaced and came back";
    RecordProperty("slowest_status_ms", static_cast<int>(slowest / 1ms));
    std::printf("slowest /status %.1f ms, %llu slow connections\n", slowest.count() / 1e6,
                static_cast<unsigned long long>(connects));
  }
  int busy = 0;
  for (int fd : posts) {
    const std::string got = corvane::testing::Arrived(fd);
    if (got.starts_with("HTTP/1.1 503")) {
      ++busy;
      EXPECT_THAT(got, HasSubstr(R"({"ok":false,"message":"agente ocupado: demasiados pedidos em curso)"));
    } else {
      // The others wait in their handlers: still, or (on a machine slow
      // enough that the flood outlasted it) until their own 25 s deadline
      // answered them; never busy.
      EXPECT_TRUE(got.empty() || (got.starts_with("HTTP/1.1 404") && got.find(R"("added":false)") != std::string::npos))
          << got;
    }
    ::close(fd);
  }
  EXPECT_EQ(busy, 85 - static_cast<int>(l.MaxConns));
  int adds = 0;
  for (const auto& c : provider->Calls()) adds += c.starts_with("AddPrinter ");
  EXPECT_EQ(adds, static_cast<int>(l.MaxConns));
}

TEST_F(ServerTest, ManyConnectionsAtOnceAreAllServed) {
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&] {
      if (Get("/status").status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 100);
}

}  // namespace
}  // namespace corvane::api
