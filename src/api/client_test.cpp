#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "api/client.h"
#include "base/json.h"
#include "base/log.h"
#include "testing/http/httpfixture.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using corvane::testing::HttpFixture;
using corvane::testing::HttpReply;
using corvane::testing::HttpRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A provider whose answers the test scripts; every operation may be held on
// a gate the test opens.
class ScriptedProvider : public DataProvider {
 public:
  std::mutex mu;
  // Answers, guarded by mu.
  Status status;
  std::vector<Printer> printers;
  MachineInfo machine;
  UpdateInfo update;
  ScanStatus scan;
  FleetInfo fleet;
  std::vector<LogEntry> logs;
  base::Result<AddPrinterResult> addResult = AddPrinterResult{};
  base::Error applyErr, scanErr, nickErr, ignoreErr;
  bool forgetKnown = true;
  SupportOutcome support;
  // Calls, guarded by mu.
  std::vector<std::string> calls;
  // Operations whose name is listed here wait for `gate` (at most 20 s).
  std::vector<std::string> held;
  base::Context gate = base::Context::WithCancel(base::Context::Background());
  base::Duration addDelay{0};

  void call(const std::string& what, const std::string& op) {
    base::Context g;
    bool hold = false;
    {
      std::lock_guard l(mu);
      calls.push_back(what);
      hold = std::find(held.begin(), held.end(), op) != held.end();
      g = gate;
    }
    if (hold) g.WaitFor(20s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  base::Result<AddPrinterResult> AddPrinter(const base::Context&, const std::string& ip) override {
    call("AddPrinter " + ip, "AddPrinter");
    base::Duration delay;
    {
      std::lock_guard l(mu);
      delay = addDelay;
    }
    if (delay > base::Duration(0)) std::this_thread::sleep_for(delay);
    std::lock_guard l(mu);
    return addResult;
  }
  base::Error ApplyUpdate() override {
    call("ApplyUpdate", "ApplyUpdate");
    std::lock_guard l(mu);
    return applyErr;
  }
  bool ForgetPrinter(const std::string& ip) override {
    call("ForgetPrinter " + ip, "ForgetPrinter");
    std::lock_guard l(mu);
    return forgetKnown;
  }
  FleetInfo GetFleet() override {
    std::lock_guard l(mu);
    return fleet;
  }
  std::vector<LogEntry> GetLogs(int64_t lines, const std::string& level) override {
    call("GetLogs " + std::to_string(lines) + " " + level, "GetLogs");
    std::lock_guard l(mu);
    return logs;
  }
  MachineInfo GetMachineInfo() override {
    std::lock_guard l(mu);
    return machine;
  }
  std::vector<Printer> GetPrinters() override {
    std::lock_guard l(mu);
    return printers;
  }
  ScanStatus GetScanStatus() override {
    std::lock_guard l(mu);
    return scan;
  }
  Status GetStatus() override {
    call("GetStatus", "GetStatus");
    std::lock_guard l(mu);
    return status;
  }
  UpdateInfo GetUpdateInfo() override {
    std::lock_guard l(mu);
    return update;
  }
  base::Error IgnoreDevice(const std::string& id) override {
    call("IgnoreDevice " + id, "IgnoreDevice");
    std::lock_guard l(mu);
    return ignoreErr;
  }
  bool IsCollector() override { return false; }
  SupportOutcome RequestSupport(const SupportRequestBody& body) override {
    call("RequestSupport " + body.UserName, "RequestSupport");
    std::lock_guard l(mu);
    return support;
  }
  base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context&, const LocalActionRequest&) override {
    return base::New("not used");
  }
  base::Error SetDeviceNickname(const std::string& id, const std::string& nick) override {
    call("SetDeviceNickname " + id + " " + nick, "SetDeviceNickname");
    std::lock_guard l(mu);
    return nickErr;
  }
  void Shutdown() override {}
  base::Error TriggerScan() override {
    call("TriggerScan", "TriggerScan");
    std::lock_guard l(mu);
    return scanErr;
  }
};

// Sits between the client and the real server: it records every request as
// it arrived and passes it on, unless the test scripted an answer for its
// path (answers the real server never gives: a 503, a 200 refusal).
class Relay {
 public:
  explicit Relay(uint16_t serverPort) : fixture_("127.0.0.1", 0), server_(serverPort) {
    fixture_.Handle("*", [this](const HttpRequest& r) { return pass(r); });
  }
  void Script(const std::string& path, HttpReply reply) {
    std::lock_guard l(mu_);
    scripted_[path] = std::move(reply);
  }
  std::string URL() const { return fixture_.URL(""); }
  std::vector<HttpRequest> Requests() const { return fixture_.Requests(); }
  HttpRequest Last() const {
    auto all = Requests();
    return all.empty() ? HttpRequest{} : all.back();
  }

 private:
  HttpReply pass(const HttpRequest& r) {
    {
      std::lock_guard l(mu_);
      if (auto it = scripted_.find(r.Path); it != scripted_.end()) return it->second;
    }
    httpclient::Request fwd;
    fwd.Method = r.Method;
    fwd.URL = "http://127.0.0.1:" + std::to_string(server_) + r.Target;
    fwd.Body = r.Body;
    if (auto ct = r.Header("Content-Type"); !ct.empty()) fwd.Headers.push_back({"Content-Type", ct});
    auto resp = http_.Do(base::Context::Background(), fwd);
    if (!resp) return HttpReply{502, {}, "relay: " + resp.error().Message()};
    HttpReply out{resp->Status, {}, resp->Body};
    if (auto ct = resp->Header("Content-Type"); !ct.empty()) out.Headers.push_back({"Content-Type", ct});
    return out;
  }

  HttpFixture fixture_;
  const uint16_t server_;
  httpclient::Client http_{httpclient::Options{.Timeout = 30s}};
  std::mutex mu_;
  std::map<std::string, HttpReply> scripted_;  // guarded by mu_
};

HttpReply jsonReply(int status, std::string body) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<ScriptedProvider>();
    server = NewServer(provider, base::Logger("[agent] ", std::make_shared<base::MemorySink>()), "127.0.0.1:0");
    server->Start();
    auto p = server->Port(5s);
    ASSERT_TRUE(p);
    port = *p;
    relay = std::make_unique<Relay>(port);
    client = std::make_unique<Client>(relay->URL() + "/", 5s);
  }
  void TearDown() override {
    provider->gate.Cancel();
    relay.reset();
    server->Stop();
  }
  // A client straight to the server, with its own time-out.
  Client direct(base::Duration timeout) const { return Client("http://127.0.0.1:" + std::to_string(port), timeout); }

  base::Context ctx;
  std::shared_ptr<ScriptedProvider> provider;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Client> client;
};

TEST_F(ClientTest, ReadsEveryRecordTheAgentServes) {
  auto t = base::Time::Parse("2026-03-01T10:20:30.5-03:00");
  ASSERT_TRUE(t);
  provider->status = Status{"2.4.7", true, "inst-1", "1h 2m 3s", *t, true, "PC Sala", "ACME", "Acme Ltda"};
  provider->printers = {Printer{.IP = "10.0.0.5",
                                .Model = "M1",
                                .Status = "online",
                                .TotalPages = 42,
                                .LastCollect = *t,
                                .ConsecutiveFailures = 3}};
  provider->machine = MachineInfo{"pc-01", "10.0.0.2", "linux/amd64"};
  provider->update = UpdateInfo{true, "2.5.0", "http://x/u", "ab", "available", true, ""};
  provider->scan = ScanStatus{.Running = true, .StartedAt = *t, .Subnets = {"10.0.0.0/24"}, .SubnetsDone = 0};
  fleet::Device dev;
  dev.DeviceID = "d1";
  dev.IP = "10.0.0.5";
  provider->fleet = FleetInfo{"v7", true, std::vector<fleet::Device>{dev}};

  auto status = client->GetStatus(ctx);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, provider->status);
  auto printers = client->GetPrinters(ctx);
  ASSERT_TRUE(printers) << printers.error();
  EXPECT_EQ(*printers, provider->printers);
  auto machine = client->GetMachineInfo(ctx);
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_EQ(*machine, provider->machine);
  auto update = client->GetUpdateInfo(ctx);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(*update, provider->update);
  auto scan = client->GetScanStatus(ctx);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(*scan, provider->scan);
  auto fleet = client->GetFleet(ctx);
  ASSERT_TRUE(fleet) << fleet.error();
  EXPECT_EQ(*fleet, provider->fleet);
  for (const auto& r : relay->Requests()) {
    EXPECT_EQ(r.Method, "GET") << r.Target;
    EXPECT_EQ(r.Body, "") << r.Target;
  }
}

TEST_F(ClientTest, ThePrinterListFollowsTheAgentFromOneAskingToTheNext) {
  const std::vector<Printer> a = {Printer{.IP = "10.0.0.5", .Status = "online", .TotalPages = 42}};
  const std::vector<Printer> b = {Printer{.IP = "10.0.0.5", .Status = "online", .TotalPages = 43},
                                  Printer{.IP = "10.0.0.6", .Status = "offline"}};
  const std::vector<Printer>* steps[] = {&a, &a, &b, &b, &a};
  for (const auto* want : steps) {
    provider->printers = *want;
    auto got = client->GetPrinters(ctx);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *want);
  }
  relay->Script("/printers", jsonReply(200, "[{]"));
  EXPECT_FALSE(client->GetPrinters(ctx)) << "a broken answer is an error, not the list held";
  relay->Script("/printers", jsonReply(500, "{}"));
  EXPECT_FALSE(client->GetPrinters(ctx));
}

TEST_F(ClientTest, NullListsAndTextsReadAsEmpty) {
  relay->Script("/fleet", jsonReply(200, R"({"version":null,"collector":true,"devices":[
      {"deviceId":"d1","ip":null,"serial":null,"macs":null,"nickname":null,"model":null,"driverLinks":null,
       "assetTag":null,"location":null,"updatedAt":null}]})"));
  auto fleet = client->GetFleet(ctx);
  ASSERT_TRUE(fleet) << fleet.error();
  ASSERT_TRUE(fleet->Devices);
  ASSERT_EQ(fleet->Devices->size(), 1u);
  fleet::Device want;
  want.DeviceID = "d1";
  EXPECT_EQ(fleet->Devices->front(), want);
  EXPECT_EQ(fleet->Version, "");

  relay->Script("/fleet", jsonReply(200, R"({"version":"v","collector":false,"devices":null})"));
  fleet = client->GetFleet(ctx);
  ASSERT_TRUE(fleet) << fleet.error();
  EXPECT_FALSE(fleet->Devices && !fleet->Devices->empty());

  relay->Script("/printers", jsonReply(200, "null\n"));
  auto printers = client->GetPrinters(ctx);
  ASSERT_TRUE(printers) << printers.error();
  EXPECT_TRUE(printers->empty());
}

TEST_F(ClientTest, LogsPutLevelIntoTheQueryAndReadNullAsEmpty) {
  struct Case {
    int64_t lines;
    const char* level;
    const char* target;
    const char* call;
  };
  const Case cases[] = {
      {100, "", "/logs?lines=100", "GetLogs 100 "},
      {5, "WARN", "/logs?lines=5&level=WARN", "GetLogs 5 WARN"},
  };
  provider->logs = {LogEntry{{}, "WARN", "[agent] 2026/01/01 00:00:00 warning: x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto logs = client->GetLogs(ctx, c.lines, c.level);
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(*logs, provider->logs);
    EXPECT_EQ(relay->Last().Target, c.target);
    EXPECT_EQ(provider->Calls().back(), c.call);
  }
  // No entry qualifies: the agent answers null.
  provider->logs.clear();
  auto none = client->GetLogs(ctx, 10, "ERROR");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(ClientTest, TriggerScanSendsNullAndReportsTheRefusal) {
  EXPECT_FALSE(client->TriggerScan(ctx));
  auto sent = relay->Last();
  EXPECT_EQ(sent.Method, "POST");
  EXPECT_EQ(sent.Target, "/scan");
  EXPECT_EQ(sent.Body, "null");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");

  struct Case {
    base::Error providerErr;
    const char* want;
  };
  const Case cases[] = {
      {ErrScanRunning, "varredura já em curso"},                  // 409
      {base::New("scanner: no subnets"), "scanner: no subnets"},  // 500
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    provider->scanErr = c.providerErr;
    auto err = client->TriggerScan(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_F(ClientTest, AcknowledgedPostsNeedOKAndFallBackToTheStatus) {
  // The requests as the agent receives them.
  EXPECT_FALSE(client->SetDeviceNickname(ctx, "d1", "Sala 2"));
  EXPECT_EQ(relay->Last().Body, R"({"deviceId":"d1","nickname":"Sala 2"})");
  EXPECT_FALSE(client->IgnoreDevice(ctx, "d2"));
  EXPECT_EQ(relay->Last().Body, R"({"deviceId":"d2"})");
  EXPECT_EQ(relay->Last().Target, "/fleet/ignore");
  EXPECT_THAT(provider->Calls(), ::testing::ElementsAre("SetDeviceNickname d1 Sala 2", "IgnoreDevice d2"));

  // The agent's own refusal (400 with a message).
  provider->nickErr = base::New("dispositivo desconhecido");
  EXPECT_EQ(client->SetDeviceNickname(ctx, "d9", "x").Message(), "dispositivo desconhecido");

  struct Case {
    const char* name;
    HttpReply reply;
    const char* want;  // "" for success; a text ending in ": " is a prefix
  };
  const Case cases[] = {
      {"200 refusal without a message", jsonReply(200, R"({"ok":false})"), "HTTP 200"},
      {"200 refusal with an empty message", jsonReply(200, R"({"ok":false,"message":""})"), "HTTP 200"},
      {"blank 200 is no decoding error but no ok either", jsonReply(200, " \r\n\t"), "HTTP 200"},
      {"refusal with a message", jsonReply(409, R"({"ok":false,"message":"não pode"})"), "não pode"},
      {"ok on another status", jsonReply(202, R"({"ok":true})"), "HTTP 202"},
      {"plain text refusal", HttpReply{500, {}, "boom\n"}, "decode failed: "},
      {"accepted", jsonReply(200, R"({"ok":true,"message":"feito"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->Script("/fleet/nickname", c.reply);
    auto err = client->SetDeviceNickname(ctx, "d1", "n");
    std::string_view want = c.want;
    if (want.empty()) {
      EXPECT_FALSE(err) << err;
    } else if (want.ends_with(": ")) {
      EXPECT_THAT(err.Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(err.Message(), want);
    }
  }
}

TEST_F(ClientTest, AddPrinterGivesTheResultOn200And404) {
  AddPrinterResult found{.OK = true, .Added = true, .IP = "10.0.0.7", .IsPrinter = true, .Model = "M"};
  AddPrinterResult silent{.IP = "10.0.0.8", .Message = "Nada respondeu neste endereço"};
  struct Case {
    const char* name;
    const char* ip;
    base::Result<AddPrinterResult> provider;
    std::optional<AddPrinterResult> want;
    const char* err;
  };
  const Case cases[] = {
      {"a printer answered", " 10.0.0.7 ", found, found, ""},
      {"nothing answered (404)", "10.0.0.8", silent, silent, ""},
      {"bad address (400)", "10.0.0.999", found, std::nullopt, "IP inválido: use um endereço IPv4, ex.: 192.168.1.50"},
      {"provider failure (502)", "10.0.0.9", base::New("scanner indisponível"), std::nullopt, "scanner indisponível"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->addResult = c.provider;
    auto r = client->AddPrinter(ctx, c.ip);
    EXPECT_EQ(relay->Last().Body, nlohmann::json({{"ip", c.ip}}).dump());
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }

  // An answer without a body keeps the result empty; one without a message
  // reports the status.
  relay->Script("/printers", jsonReply(200, ""));
  auto blank = client->AddPrinter(ctx, "10.0.0.7");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, AddPrinterResult{});
  relay->Script("/printers", jsonReply(500, "{}"));
  EXPECT_EQ(client->AddPrinter(ctx, "10.0.0.7").error().Message(), "HTTP 500");
}

TEST_F(ClientTest, SupportReturnsTheResultWithItsCodeOnRefusal) {
  SupportRequestBody body{"", "Ana Lima", "ramal 12", "JAM", "papel preso", ""};
  struct Case {
    const char* name;
    SupportOutcome provider;
    SupportResult want;
    const char* err;  // "" for success
  };
  SupportResult ok{true, "https://chat/x", "t-1", "P-77", "", ""};
  const Case cases[] = {
      {"opened (201)", {ok, {}}, ok, ""},
      {"not configured (409)",
       {{}, fleet::ErrSupportNotConfigured},
       {false, "", "", "", "SUPPORT_NOT_CONFIGURED", "Suporte ainda não configurado pela empresa"},
       "Suporte ainda não configurado pela empresa"},
      {"rate limit (429)",
       {{.Code = "SUPPORT_RATE_LIMIT"}, base::New("x")},
       {false, "", "", "", "SUPPORT_RATE_LIMIT", "Limite de chamados atingido — aguarde uma hora"},
       "Limite de chamados atingido — aguarde uma hora"},
      {"other failure (502)", {{}, base::New("servidor fora")}, {.Message = "servidor fora"}, "servidor fora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->support = c.provider;
    auto out = client->RequestSupport(ctx, body);
    EXPECT_EQ(out.Result, c.want);
    if (*c.err == 0) {
      EXPECT_FALSE(out.Err) << out.Err;
    } else {
      EXPECT_EQ(out.Err.Message(), c.err);
    }
  }
  // No deviceId nor queueError goes out when empty.
  EXPECT_EQ(relay->Last().Body,
            R"({"userName":"Ana Lima","userIdentifier":"ramal 12","category":"JAM","description":"papel preso"})");
  relay->Script("/support", jsonReply(200, R"({"ok":true})"));
  EXPECT_FALSE(client->RequestSupport(ctx, body).Err);
  relay->Script("/support", jsonReply(500, ""));
  EXPECT_EQ(client->RequestSupport(ctx, body).Err.Message(), "HTTP 500");
}

TEST_F(ClientTest, ForgetPrinterReadsTheRefusalMessage) {
  EXPECT_FALSE(client->ForgetPrinter(ctx, "10.0.0.5"));
  EXPECT_EQ(relay->Last().Method, "DELETE");
  EXPECT_EQ(relay->Last().Target, "/printers/10.0.0.5");

  provider->forgetKnown = false;
  EXPECT_EQ(client->ForgetPrinter(ctx, "10.0.0.5").Message(), "Impressora não está na lista desta máquina");
  EXPECT_EQ(client->ForgetPrinter(ctx, "").Message(), "informe o IP da impressora");
  relay->Script("/printers/10.0.0.6", HttpReply{500, {}, "not json\n"});
  EXPECT_EQ(client->ForgetPrinter(ctx, "10.0.0.6").Message(), "HTTP 500");
}

TEST_F(ClientTest, PlainRequestsReportStatusAndBodyUntrimmed) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* want;
  };
  const Case cases[] = {
      {"503 with a text body", HttpReply{503, {{"Content-Type", "text/plain"}}, "busy\n"}, "HTTP 503: busy\n"},
      {"404 without a body", HttpReply{404, {}, ""}, "HTTP 404: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->Script("/status", c.reply);
    auto r = client->GetStatus(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  relay->Script("/status", jsonReply(200, R"({"version":7})"));
  EXPECT_THAT(client->GetStatus(ctx).error().Message(),
              StartsWith("decode failed: json: cannot unmarshal number into field Status.version"));
  relay->Script("/status", jsonReply(200, ""));
  EXPECT_THAT(client->GetStatus(ctx).error().Message(), StartsWith("decode failed: "));
}

TEST_F(ClientTest, ApplyUpdateAndShutdownArePlainPosts) {
  provider->update = UpdateInfo{.Available = true, .Version = "2.5.0", .State = "applying", .ManagedByService = true};
  auto u = client->ApplyUpdate(ctx);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(*u, provider->update);
  EXPECT_EQ(relay->Last().Body, "");
  EXPECT_EQ(relay->Last().Header("Content-Type"), "application/json");

  provider->applyErr = ErrUpdateInProgress;
  EXPECT_EQ(client->ApplyUpdate(ctx).error().Message(), "HTTP 409: update already in progress\n");
  provider->applyErr = base::New("no installer");
  EXPECT_EQ(client->ApplyUpdate(ctx).error().Message(), "HTTP 500: no installer\n");

  EXPECT_FALSE(client->Shutdown(ctx));
  EXPECT_EQ(relay->Last().Method, "POST");
  EXPECT_EQ(relay->Last().Target, "/shutdown");
}

TEST_F(ClientTest, NothingListeningIsARequestFailure) {
  server->Stop();
  Client gone = direct(5s);
  auto r = gone.GetStatus(ctx);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("request failed: "));
  // Refused at once: a stopped server's port takes no connection into a
  // backlog that nobody accepts from.
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("timeout")));
  EXPECT_THAT(gone.TriggerScan(ctx).Message(), StartsWith("request failed: "));
  EXPECT_THAT(gone.ForgetPrinter(ctx, "10.0.0.5").Message(), StartsWith("request failed: "));
  EXPECT_THAT(gone.RequestSupport(ctx, {}).Err.Message(), StartsWith("request failed: "));
}

TEST(ClientRoutes, LongJSONPostsGetTheirOwnTimeOut) {
  struct Case {
    const char* route;
    base::Duration want;
  };
  const Case cases[] = {
      {"/support", 40s},       {"/printers", 30s}, {"/fleet/ignore", 25s},
      {"/fleet/nickname", 5s}, {"/scan", 5s},      {"/printers/", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(detail::RouteTimeout(c.route, 5s), c.want);
  }
}

TEST_F(ClientTest, ShortRoutesGiveUpAtTheClientsTimeOut) {
  // A short time-out stands in for the tray's 5 s.
  Client quick = direct(300ms);
  provider->held = {"SetDeviceNickname", "ForgetPrinter", "GetStatus"};
  EXPECT_THAT(quick.SetDeviceNickname(ctx, "d1", "x").Message(), StartsWith("request failed: "));
  EXPECT_THAT(quick.ForgetPrinter(ctx, "10.0.0.5").Message(), StartsWith("request failed: "));
  EXPECT_THAT(quick.GetStatus(ctx).error().Message(), StartsWith("request failed: "));

  // Adding a printer may take longer than the shared time-out.
  provider->addResult = AddPrinterResult{.OK = true, .IP = "10.0.0.7"};
  provider->addDelay = 700ms;
  auto r = quick.AddPrinter(ctx, "10.0.0.7");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->OK);
}

TEST_F(ClientTest, JSONPostRepliesAreReadUpTo1MiB) {
  std::string big = R"({"ok":true,"message":")" + std::string(1 << 20, 'a') + R"("})";
  relay->Script("/fleet/nickname", jsonReply(200, big));
  EXPECT_THAT(client->SetDeviceNickname(ctx, "d1", "n").Message(), StartsWith("decode failed: "));
  // The same reply to a GET is read whole.
  relay->Script("/machine", jsonReply(200, R"({"hostname":")" + std::string(1 << 20, 'h') + R"("})"));
  auto m = client->GetMachineInfo(ctx);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->Hostname.size(), size_t(1) << 20);
}

TEST(ClientDecoders, SmallRepliesTolerateNullAndRefuseWrongTypes) {
  EXPECT_EQ(*detail::DecodeAck(R"({"ok":true,"message":"m","scan":{}})"), (Ack{true, "m"}));
  EXPECT_EQ(*detail::DecodeAck("null"), Ack{});
  EXPECT_EQ(*detail::DecodeAck(R"({"ok":null,"message":null})"), Ack{});
  EXPECT_FALSE(detail::DecodeAck(R"({"ok":"yes"})"));
  EXPECT_FALSE(detail::DecodeAck("[]"));
  EXPECT_EQ(*detail::DecodeFailureBody(R"({"ok":"ignored","message":"m"})"), FailureBody{"m"});
  EXPECT_FALSE(detail::DecodeFailureBody(R"({"message":1})"));
  EXPECT_EQ(*detail::DecodePostReply<AddPrinterResult>("  \n"), AddPrinterResult{});
}

}  // namespace
}  // namespace corvane::api
