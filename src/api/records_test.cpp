#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "api/api.h"
#include "base/json.h"

namespace corvane::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

base::Time at(const char* text) { return *base::Time::Parse(text); }

// Every record encoded and decoded again is the record it was.
template <typename T>
void roundTrip(const T& v) {
  auto back = Decode<T>(base::DumpJSON(ToJSON(v)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, v) << base::DumpJSON(ToJSON(v));
}

TEST(Records, EmptyRecordsWriteOnlyTheAlwaysKeysAndEveryTime) {
  struct Case {
    const char* name;
    nlohmann::ordered_json j;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Status", ToJSON(Status{}), {"version", "connected", "uptime", "lastHeartbeat", "collector"}},
      {"Printer",
       ToJSON(Printer{}),
       {"ip", "model", "status", "lastSeen", "lastCollect", "lastSuccessAt", "knownSince"}},
      {"ScanStatus",
       ToJSON(ScanStatus{}),
       {"running", "startedAt", "finishedAt", "subnets", "subnetsDone", "hosts", "printers", "newPrinters"}},
      {"MachineInfo", ToJSON(MachineInfo{}), {"hostname", "localIp", "osVersion"}},
      {"UpdateInfo", ToJSON(UpdateInfo{}), {"available"}},
      {"LogEntry", ToJSON(LogEntry{}), {"timestamp", "level", "message"}},
      {"FleetInfo", ToJSON(FleetInfo{}), {"version", "collector", "devices"}},
      {"AddPrinterResult", ToJSON(AddPrinterResult{}), {"ok", "added", "ip", "isPrinter", "collected"}},
      {"LocalActionRequest", ToJSON(LocalActionRequest{}), {"ip", "action"}},
      {"SupportRequestBody", ToJSON(SupportRequestBody{}), {"userName", "userIdentifier", "category", "description"}},
      {"SupportResult", ToJSON(SupportResult{}), {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(c.j), c.want);
    for (const auto& [k, v] : c.j.items()) {
      static const std::set<std::string> times = {"lastHeartbeat", "lastSeen",  "lastCollect", "lastSuccessAt",
                                                  "knownSince",    "startedAt", "finishedAt",  "timestamp"};
      if (times.contains(k)) {
        EXPECT_EQ(v, "0001-01-01T00:00:00Z") << k;
      }
    }
  }
  EXPECT_EQ(base::DumpJSON(ToJSON(ScanStatus{})["subnets"]), "[]");
  EXPECT_TRUE(ToJSON(FleetInfo{})["devices"].is_null()) << "the route, not the record, turns absent into []";
}

TEST(Records, TimesCarryTheirFractionAndOffset) {
  Status s;
  s.LastHeartbeat = at("2026-03-05T14:07:09.120000000-03:00");
  EXPECT_EQ(ToJSON(s)["lastHeartbeat"], "2026-03-05T14:07:09.12-03:00");
  s.LastHeartbeat = at("2026-03-05T17:07:09Z");
  EXPECT_EQ(ToJSON(s)["lastHeartbeat"], "2026-03-05T17:07:09Z");
}

TEST(Records, FullRecordsSurviveARoundTrip) {
  roundTrip(Status{"2.4.7", true, "inst-1", "1h 2m 3s", at("2026-01-02T03:04:05.5Z"), true, "PC", "Cli", "Co"});
  roundTrip(Printer{"10.0.0.5",
                    "M404",
                    "SN1",
                    "online",
                    1200,
                    -1,
                    800,
                    {},
                    at("2026-01-02T03:04:05Z"),
                    2,
                    at("2026-01-01T00:00:00+02:00"),
                    at("2025-12-31T23:59:59.000000001Z")});
  roundTrip(
      ScanStatus{true, at("2026-01-02T03:04:05Z"), {}, {"10.0.0.0/24", "192.168.1.0/24"}, 1, 30, 4, 2, "boom", "tray"});
  roundTrip(MachineInfo{"pc-01", "10.0.0.2", "linux/amd64"});
  roundTrip(UpdateInfo{true, "2.5.0", "https://u.test/x", "ab12", "applying", true, "late"});
  roundTrip(LogEntry{at("2026-01-02T03:04:05Z"), "WARN", "[agent] 2026/01/02 03:04:05 hm"});
  fleet::Device d;
  d.DeviceID = "dev-1";
  d.IP = "10.0.0.5";
  d.MACs = std::vector<std::string>{"aa:bb:cc:dd:ee:ff"};
  roundTrip(FleetInfo{"v7", true, std::vector<fleet::Device>{d}});
  roundTrip(AddPrinterRequest{"10.0.0.5"});
  roundTrip(
      AddPrinterResult{true, true, "10.0.0.5", true, "HP", "M404", "SN", "prn", {"aa:bb:cc:dd:ee:ff"}, 55, true, "ok"});
  roundTrip(NicknameRequest{"dev-1", "Recepção"});
  roundTrip(IgnoreRequest{"dev-1"});
  roundTrip(LocalActionRequest{"10.0.0.5", 5000, nlohmann::json{{"transport", "HTTP"}, {"request", {{"a", 1}}}}});
  roundTrip(SupportRequestBody{"dev-1", "Ana", "ana@x.test", "JAM", "papel preso", "queue stuck"});
  roundTrip(SupportResult{true, "https://chat.test", "T1", "2026-001", "", ""});
  auto printers = Decode<std::vector<Printer>>(base::DumpJSON(ToJSON(std::vector<Printer>{Printer{}, Printer{}})));
  ASSERT_TRUE(printers);
  EXPECT_EQ(printers->size(), 2u);
}

TEST(Records, DecodingIsLenientAboutExtrasAndStrictAboutTypes) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantErr;  // nullptr: decodes
  };
  const Case cases[] = {
      {"unknown keys and nulls", R"({"ip":"10.0.0.5","other":[1,2],"model":null})", nullptr},
      {"text after the first value", R"({"ip":"10.0.0.5"} trailing junk {)", nullptr},
      {"the null document", "null", nullptr},
      {"wrong type", R"({"ip":5})", "json: cannot unmarshal number into field AddPrinterResult.ip of type string"},
      {"not an object", R"(["10.0.0.5"])", "json: cannot unmarshal array into a value of type api.AddPrinterResult"},
      {"fraction in an integer", R"({"totalPages":1.5})", "of type int64"},
      {"bad time", R"({"lastSeen":"yesterday"})", nullptr},
      {"empty body", "", "parse error at line 1, column 1"},
      {"cut body", R"({"ip":"10.0.)", "parse error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<AddPrinterResult>(c.text);
    if (c.wantErr == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.wantErr));
    }
  }
  auto p = Decode<Printer>(R"({"lastSeen":"yesterday"})");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("json: field Printer.lastSeen: "));
  auto big = Decode<Printer>(R"({"totalPages":18446744073709551615})");
  EXPECT_FALSE(big) << "beyond int64";
}

TEST(ParsePrinterIP, AcceptsUnicastIPv4Only) {
  struct Case {
    const char* in;
    const char* want;     // normalised address, or
    const char* wantErr;  // the failure
  };
  const char* ipv4 = "IP inválido: use um endereço IPv4, ex.: 192.168.1.50";
  const char* unicast = "IP inválido: tem de ser um endereço unicast da rede local";
  const Case cases[] = {
      {"  192.168.1.50\t", "192.168.1.50", nullptr},
      {"10.1.2.3", "10.1.2.3", nullptr},
      {"172.20.0.1", "172.20.0.1", nullptr},
      {"203.0.113.7", "203.0.113.7", nullptr},
      {"::ffff:10.0.0.7", "10.0.0.7", nullptr},
      {"::ffff:a00:7", "10.0.0.7", nullptr},
      {"", nullptr, "informe o IP da impressora"},
      {"   ", nullptr, "informe o IP da impressora"},
      {"192.168.001.050", nullptr, ipv4},
      {"::1", nullptr, ipv4},
      {"printer.local", nullptr, ipv4},
      {"10.0.0.999", nullptr, ipv4},
      {"10.0.0", nullptr, ipv4},
      {"10.0.0.5.", nullptr, ipv4},
      {"::ffff:010.0.0.7", nullptr, ipv4},
      {"fe80::ffff:10.0.0.7%eth0", nullptr, ipv4},
      {"2001:db8::1", nullptr, ipv4},
      {"127.0.0.1", nullptr, unicast},
      {"0.0.0.0", nullptr, unicast},
      {"169.254.10.10", nullptr, unicast},
      {"224.0.0.251", nullptr, unicast},
      {"239.255.255.250", nullptr, unicast},
      {"255.255.255.255", nullptr, unicast},
      {"::ffff:127.0.0.1", nullptr, unicast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePrinterIP(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace corvane::api

namespace corvane::api {
namespace {

// Every body and reply decoder refuses a document nested 100,000 levels
// deep, at the top or under one of its keys, with the one nesting error.
TEST(Records, EveryDecoderRefusesDeepNesting) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  using Decoder = std::function<base::Error(std::string_view)>;
  auto of = [](auto tag) -> Decoder {
    using T = decltype(tag);
    return [](std::string_view text) { return Decode<T>(text).error(); };
  };
  const std::pair<const char*, Decoder> decoders[] = {
      {"Status", of(Status{})},
      {"Printer", of(Printer{})},
      {"[]Printer", of(std::vector<Printer>{})},
      {"ScanStatus", of(ScanStatus{})},
      {"MachineInfo", of(MachineInfo{})},
      {"UpdateInfo", of(UpdateInfo{})},
      {"LogEntry", of(LogEntry{})},
      {"[]LogEntry", of(std::vector<LogEntry>{})},
      {"FleetInfo", of(FleetInfo{})},
      {"AddPrinterRequest", of(AddPrinterRequest{})},
      {"AddPrinterResult", of(AddPrinterResult{})},
      {"NicknameRequest", of(NicknameRequest{})},
      {"IgnoreRequest", of(IgnoreRequest{})},
      {"LocalActionRequest", of(LocalActionRequest{})},
      {"SupportRequestBody", of(SupportRequestBody{})},
      {"SupportResult", of(SupportResult{})},
  };
  const std::pair<const char*, std::string> bodies[] = {
      {"top level", deep},
      {"under a key", R"({"ip":"10.0.0.5","action":)" + deep + "}"},
      {"never closed", R"({"ip":)" + std::string(100000, '[')},
  };
  for (const auto& [record, decode] : decoders) {
    for (const auto& [where, body] : bodies) {
      SCOPED_TRACE(std::string(record) + ", " + where);
      auto err = decode(body);
      EXPECT_TRUE(base::Is(err, base::ErrJSONTooDeep)) << err;
    }
  }
}

}  // namespace
}  // namespace corvane::api
