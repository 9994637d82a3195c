#include "config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/host.h"
#include "testing/tempdir.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Load, ValidatesCredentialsAndJSONTypes) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantError;  // nullptr: loads; otherwise a substring of the error
  };
  const Case cases[] = {
      {"token only", R"({"serverUrl":"https://s","agentToken":"t"})", nullptr},
      {"install code only", R"({"serverUrl":"https://s","installCode":"c"})", nullptr},
      {"blanks count as present", R"({"serverUrl":" ","installCode":"  "})", nullptr},
      {"deactivated without credentials", R"({"serverUrl":"https://s","deactivated":true})", nullptr},
      {"unknown keys ignored", R"({"serverUrl":"s","agentToken":"t","extra":{"a":[1]},"theme":"dark"})", nullptr},
      {"null is absent",
       R"({"serverUrl":"s","agentToken":"t","logFile":null,"collectSchedule":null,"trustedGatewayMACs":null})",
       nullptr},
      {"serverUrl only", R"({"serverUrl":"https://s"})",
       "either installCode (first install) or agentToken (reinstall) is required"},
      {"deactivated false", R"({"serverUrl":"https://s","deactivated":false,"installCode":""})",
       "either installCode (first install) or agentToken (reinstall) is required"},
      {"no serverUrl", R"({"agentToken":"t"})", "serverUrl is required in config.json"},
      {"empty serverUrl before credentials", R"({"serverUrl":""})", "serverUrl is required in config.json"},
      {"top-level null", "null", "serverUrl is required in config.json"},
      {"serverUrl a number", R"({"serverUrl":5,"agentToken":"t"})", "serverUrl"},
      {"deactivated a string", R"({"serverUrl":"s","agentToken":"t","deactivated":"yes"})", "deactivated"},
      {"walkMaxOids a fraction", R"({"serverUrl":"s","agentToken":"t","walkMaxOids":1.5})", "walkMaxOids"},
      {"walkMaxOids a string", R"({"serverUrl":"s","agentToken":"t","walkMaxOids":"500"})", "walkMaxOids"},
      {"hours of strings", R"({"serverUrl":"s","agentToken":"t","collectSchedule":{"hours":["9"]}})", "hours"},
      {"schedule a list", R"({"serverUrl":"s","agentToken":"t","collectSchedule":[9]})", "collectSchedule"},
      {"MACs not a list", R"({"serverUrl":"s","agentToken":"t","trustedGatewayMACs":"aa"})", "trustedGatewayMACs"},
      {"reset time not a time", R"({"serverUrl":"s","agentToken":"t","gatewayResetAt":"yesterday"})", "gatewayResetAt"},
      {"top-level list", R"([{"serverUrl":"s"}])", "object"},
      {"malformed", R"({"serverUrl":"s",)", "invalid JSON"},
      {"empty file", "", "invalid JSON"},
  };
  testing::TempDir dir{"corvane-config"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("config.json");
    WriteText(path, c.text);
    auto got = Load(path);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos) << got.error().Message();
    }
  }
}

TEST(Load, MissingFileGivesTheReadErrorNamingThePath) {
  testing::TempDir dir{"corvane-config"};
  auto got = Load(dir.File("absent.json"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(dir.File("absent.json")), std::string::npos) << got.error().Message();
  EXPECT_NE(got.error().Message().find("no such file or directory"), std::string::npos) << got.error().Message();
}

TEST(Load, RefusesWhatIsNotASmallRegularFile) {
  testing::TempDir dir{"corvane-config"};
  fs::create_symlink("/dev/zero", dir.File("zero.json"));
  ASSERT_EQ(mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
  WriteText(dir.File("huge.json"),
            R"({"serverUrl":"s","agentToken":"t","displayName":")" + std::string(1 << 20, 'x') + "\"}");
  const std::pair<std::string, std::string> cases[] = {
      {dir.File("zero.json"), "read " + dir.File("zero.json") + ": not a regular file"},
      {dir.File("fifo.json"), "read " + dir.File("fifo.json") + ": not a regular file"},
      {dir.File("huge.json"), "read " + dir.File("huge.json") + ": larger than 1048576 bytes"},
      {dir.Path(), "read " + dir.Path() + ": is a directory"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto got = Load(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
}

// The entry point logs Load's error; a fault inside or near a secret must
// not bring the secret into that line.
TEST(Load, ErrorsNeverQuoteTheFile) {
  const char* texts[] = {
      R"({"serverUrl":"s","agentToken":"SECRET-TOKEN-\q"})",
      "{\"serverUrl\":\"s\",\"installCode\":\"SECRET-CODE\x01\"}",
      R"({"serverUrl":"s","agentToken":"SECRET-TOKEN"} trailing)",
      R"({"serverUrl":"s","agentToken":["SECRET-TOKEN"]})",
      R"({"serverUrl":"s","installCode":"SECRET-CODE","agentToken":"SECRET-TOKEN")",
  };
  testing::TempDir dir{"corvane-config"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    WriteText(dir.File("config.json"), text);
    auto got = Load(dir.File("config.json"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().find("SECRET"), std::string::npos) << got.error().Message();
  }
}

Config FullRecord() {
  Config c;
  c.ServerURL = "https://pm.example.test";
  c.InstallCode = "INST-1234";
  c.AgentToken = "tok-abc";
  c.InstanceID = "0123456789abcdef0123456789abcdef";
  c.DisplayName = "Recepção PC";
  c.CustomerName = "Cliente";
  c.CompanyName = "Empresa";
  c.LogLevel = "warning";
  c.LogFile = "/var/log/corvane/agent.log";
  c.Deactivated = true;
  c.CollectSchedule = CollectSchedule{false, {9, 13}};
  c.TrustedGatewayMACs = {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"};
  c.GatewayResetAt = *base::Time::Parse("2024-05-01T10:20:30.123456789-03:00");
  c.WalkMaxOids = 500;
  c.LocalActions = true;
  return c;
}

TEST(Save, WritesTheGoldenFilesByteForByteWithMode0600) {
  umask(022);
  Config minimal;
  minimal.ServerURL = "https://pm.example.test";
  minimal.InstallCode = "INST-1234";
  struct Case {
    const char* golden;
    Config cfg;
  };
  const Case cases[] = {{"full.json", FullRecord()}, {"minimal.json", minimal}};
  testing::TempDir dir{"corvane-config"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string path = dir.File(c.golden);
    ASSERT_FALSE(Save(path, c.cfg));
    EXPECT_EQ(ReadText(path), ReadText(std::string(CONFIG_TESTDATA) + "/" + c.golden));
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  // Nothing but the two files: no temporary file stays behind.
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"full.json", "minimal.json"}));
}

TEST(Save, LoadingTheGoldenFileAndSavingItGivesTheSameBytes) {
  const std::string golden = std::string(CONFIG_TESTDATA) + "/full.json";
  auto cfg = Load(golden);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->CollectSchedule, (CollectSchedule{false, {9, 13}}));
  EXPECT_EQ(cfg->GatewayResetAt->OffsetSeconds(), -3 * 3600);
  testing::TempDir dir{"corvane-config"};
  ASSERT_FALSE(Save(dir.File("config.json"), *cfg));
  EXPECT_EQ(ReadText(dir.File("config.json")), ReadText(golden));
}

TEST(Save, KeepsModeOwnerAndSymbolicLinkOfAnExistingFile) {
  testing::TempDir dir{"corvane-config"};
  const std::string path = dir.File("config.json");
  WriteText(path, "{}");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
  }
  const std::string link = dir.File("link.json");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

  Config cfg;
  cfg.ServerURL = "https://s";
  cfg.AgentToken = "t";
  ASSERT_FALSE(Save(link, cfg));

  struct stat lst {};
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link was replaced by a file";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
  }
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->AgentToken, "t");
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"config.json", "link.json"}));
}

TEST(Save, FailsWithTheWriteErrorWhenTheFolderIsMissing) {
  testing::TempDir dir{"corvane-config"};
  Config cfg;
  cfg.ServerURL = "s";
  base::Error err = Save(dir.File("no/such/config.json"), cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
}

Config TokenRecord(size_t pad) {
  Config cfg;
  cfg.ServerURL = "https://pm.example.test";
  cfg.AgentToken = "tok-must-survive";
  cfg.InstanceID = "0123456789abcdef0123456789abcdef";
  // Records of changing length, so that a cut or mixed write cannot pass.
  cfg.DisplayName = std::string(pad, 'x');
  return cfg;
}

// A child saves 1,000 times in a loop and is killed at a random moment; the
// file must then always load and still hold the token.
TEST(Save, KillDuringASaveLoopNeverLeavesACutFile) {
  testing::TempDir dir{"corvane-config"};
  const std::string path = dir.File("config.json");
  ASSERT_FALSE(Save(path, TokenRecord(0)));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(0, 40000);
  int killedMidLoop = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < 1000; ++k) {
        if (Save(path, TokenRecord(static_cast<size_t>((k * 7919) % 4096)))) _exit(2);
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ++killedMidLoop;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    auto got = Load(path);
    ASSERT_TRUE(got) << got.error().Message() << "\n" << ReadText(path);
    EXPECT_EQ(got->AgentToken, "tok-must-survive");
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  EXPECT_GT(killedMidLoop, 0) << "no child was killed while saving";
}

TEST(Save, ConcurrentSavesNeverShowAReaderACutFile) {
  testing::TempDir dir{"corvane-config"};
  const std::string path = dir.File("config.json");
  ASSERT_FALSE(Save(path, TokenRecord(1)));
  std::atomic<bool> done{false};
  std::atomic<int> saveErrors{0}, badLoads{0};
  auto writer = [&](size_t pad) {
    for (int k = 0; k < 150; ++k) {
      if (Save(path, TokenRecord(pad + static_cast<size_t>(k)))) ++saveErrors;
    }
  };
  std::thread reader([&] {
    while (!done) {
      auto got = Load(path);
      if (!got || got->AgentToken != "tok-must-survive") ++badLoads;
    }
  });
  std::thread a(writer, 10), b(writer, 3000);
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(saveErrors, 0);
  EXPECT_EQ(badLoads, 0);
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"config.json"}));
}

// A save killed between its write and its rename leaves a copy of the token.
TEST(Load, RemovesStaleTemporaryCopiesOfTheFile) {
  testing::TempDir dir{"corvane-config"};
  const std::string path = dir.File("config.json");
  ASSERT_FALSE(Save(path, TokenRecord(0)));
  WriteText(path + ".tmp-AbC123", R"({"agentToken":"tok-must-survive"})");
  WriteText(path + ".tmp-XyZ789", R"({"agentToken":"tok-must-survive"})");
  auto got = Load(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"config.json"}));

  WriteText(path + ".tmp-AbC123", R"({"agentToken":"tok-must-survive"})");
  ASSERT_FALSE(Save(path, TokenRecord(1)));
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"config.json"}));
}

TEST(CollectSchedule, AbsentGivesDefaultHoursWhileAnEmptyListDisablesRounds) {
  testing::TempDir dir{"corvane-config"};
  WriteText(dir.File("a.json"), R"({"serverUrl":"s","agentToken":"t"})");
  WriteText(dir.File("b.json"),
            R"({"serverUrl":"s","agentToken":"t","collectSchedule":{"debugMode":false,"hours":[]}})");
  auto absent = Load(dir.File("a.json"));
  auto empty = Load(dir.File("b.json"));
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->CollectSchedule.has_value());
  EXPECT_EQ(DefaultCollectSchedule().Hours, (std::vector<int>{0, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_FALSE(DefaultCollectSchedule().DebugMode);
  ASSERT_TRUE(empty->CollectSchedule.has_value());
  for (int h = 0; h < 24; ++h) EXPECT_FALSE(empty->CollectSchedule->ContainsHour(h)) << h;
  EXPECT_TRUE(DefaultCollectSchedule().ContainsHour(4));
  EXPECT_FALSE(DefaultCollectSchedule().ContainsHour(5));

  // A present schedule writes both members, even an empty list.
  ASSERT_FALSE(Save(dir.File("c.json"), *empty));
  EXPECT_NE(
      ReadText(dir.File("c.json")).find("\"collectSchedule\": {\n    \"debugMode\": false,\n    \"hours\": []\n  }"),
      std::string::npos)
      << ReadText(dir.File("c.json"));
}

TEST(Config, EffectiveWalkMaxOids) {
  struct Case {
    const char* jsonValue;  // nullptr: key absent
    int64_t want;
  };
  const Case cases[] = {{nullptr, 3000}, {"0", 3000}, {"-5", 3000}, {"1", 1}, {"500", 500}};
  testing::TempDir dir{"corvane-config"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jsonValue ? c.jsonValue : "absent");
    std::string text = R"({"serverUrl":"s","agentToken":"t")";
    if (c.jsonValue) text += std::string(R"(,"walkMaxOids":)") + c.jsonValue;
    WriteText(dir.File("config.json"), text + "}");
    auto cfg = Load(dir.File("config.json"));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->EffectiveWalkMaxOids(), c.want);
  }
}

TEST(Config, TrustedGatewaysCompareExactlyAndResetStampsTheTime) {
  Config cfg;
  EXPECT_FALSE(cfg.AddTrustedGateway(""));
  EXPECT_TRUE(cfg.AddTrustedGateway("aa:bb:cc:dd:ee:ff"));
  EXPECT_FALSE(cfg.AddTrustedGateway("aa:bb:cc:dd:ee:ff"));
  EXPECT_TRUE(cfg.AddTrustedGateway("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(cfg.TrustedGatewayMACs, (std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"}));
  EXPECT_TRUE(cfg.IsTrustedGateway("AA:BB:CC:DD:EE:FF"));
  EXPECT_FALSE(cfg.IsTrustedGateway("aa:bb:cc:dd:ee:00"));
  EXPECT_FALSE(cfg.IsTrustedGateway(""));

  const base::Time before = base::Time::Now();
  cfg.ResetGateway();
  EXPECT_TRUE(cfg.TrustedGatewayMACs.empty());
  ASSERT_TRUE(cfg.GatewayResetAt.has_value());
  EXPECT_FALSE(cfg.GatewayResetAt->Before(before));
  EXPECT_EQ(cfg.GatewayResetAt->OffsetSeconds(), base::Time::Now().OffsetSeconds());

  cfg.ServerURL = "s";
  testing::TempDir dir{"corvane-config"};
  ASSERT_FALSE(Save(dir.File("config.json"), cfg));
  const std::string text = ReadText(dir.File("config.json"));
  EXPECT_EQ(text.find("trustedGatewayMACs"), std::string::npos);
  EXPECT_NE(text.find("\"gatewayResetAt\": \"" + cfg.GatewayResetAt->RFC3339Nano() + "\""), std::string::npos) << text;
}

TEST(Config, ClearAgentTokenReportsWhetherAnInstallCodeRemains) {
  Config withCode;
  withCode.InstallCode = "c";
  withCode.AgentToken = "t";
  EXPECT_TRUE(withCode.IsInstalled());
  EXPECT_TRUE(withCode.ClearAgentToken());
  EXPECT_EQ(withCode.AgentToken, "");
  EXPECT_FALSE(withCode.IsInstalled());
  Config without;
  without.AgentToken = "t";
  EXPECT_FALSE(without.ClearAgentToken());
}

class FixedInterfaces : public platform::NetInterfaces {
 public:
  explicit FixedInterfaces(base::Result<std::vector<platform::Interface>> list) : list_(std::move(list)) {}
  base::Result<std::vector<platform::Interface>> List() const override { return list_; }

 private:
  base::Result<std::vector<platform::Interface>> list_;
};

platform::Interface Nic(const char* name, bool up, bool loopback, std::vector<uint8_t> mac) {
  platform::Interface i;
  i.name = name;
  i.up = up;
  i.loopback = loopback;
  i.hardwareAddr = std::move(mac);
  return i;
}

bool IsLowerHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MachineID, HashesHostNameAndTheFirstUsableMAC) {
  const std::vector<uint8_t> mac1 = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<uint8_t> mac2 = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  const std::vector<uint8_t> eui64 = {0x02, 0, 0, 0, 0, 0, 0, 0x01};
  struct Case {
    const char* name;
    std::vector<platform::Interface> nics;
    const char* want;  // sha256sum of host name + MAC text, first 32 digits
  };
  const Case cases[] = {
      {"loopback, down and MAC-less links are passed over",
       {Nic("lo", true, true, mac2), Nic("eth0", false, false, mac2), Nic("tun0", true, false, {}),
        Nic("eth1", true, false, mac1), Nic("eth2", true, false, mac2)},
       "346c15aaa0a647390484449137925ff3"},
      {"longer hardware addresses are formatted whole",
       {Nic("ib0", true, false, eui64)},
       "15efdcc93142897824d2169646760dc5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MachineID(FixedInterfaces(c.nics), "printhost"), c.want);
  }
  // No usable interface, or no list at all: random, so two ids differ.
  for (const auto& nics : {FixedInterfaces(std::vector{Nic("lo", true, true, mac1)}),
                           FixedInterfaces(base::New("getifaddrs: out of memory"))}) {
    std::string a = MachineID(nics, "printhost"), b = MachineID(nics, "printhost");
    EXPECT_TRUE(IsLowerHex32(a)) << a;
    EXPECT_NE(a, b);
  }
}

TEST(EnsureInstanceID, GivesThisMachineTheSameIdOnEveryStartAndKeepsAHeldOne) {
  testing::TempDir dir{"corvane-config"};
  // The machine's own interfaces are not the test's: a namespace with only a
  // loopback interface has no MAC to hash.
  const auto nics = FixedInterfaces(std::vector{Nic("eth0", true, false, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55})});
  std::string ids[2];
  for (auto& id : ids) {
    Config cfg;
    cfg.ServerURL = "https://s";
    cfg.InstallCode = "c";
    ASSERT_FALSE(EnsureInstanceID(cfg, dir.File("config.json"), nics));
    auto saved = Load(dir.File("config.json"));
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->InstanceID, cfg.InstanceID);
    id = cfg.InstanceID;
    EXPECT_TRUE(IsLowerHex32(id)) << id;
  }
  EXPECT_EQ(ids[0], ids[1]);

  Config held;
  held.InstanceID = "server-given";
  ASSERT_FALSE(EnsureInstanceID(held, dir.File("other.json"), nics));
  EXPECT_EQ(held.InstanceID, "server-given");
  EXPECT_FALSE(fs::exists(dir.File("other.json")));

  Config unsaved;
  unsaved.ServerURL = "s";
  EXPECT_TRUE(EnsureInstanceID(unsaved, dir.File("missing/config.json"), nics));
}

TEST(DefaultConfigPath, IsConfigJsonBesideTheExecutable) {
  auto dir = platform::ExecutableDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(DefaultConfigPath(), *dir + "/config.json");
  EXPECT_TRUE(fs::exists(*dir + "/config_test"));
}

}  // namespace
}  // namespace corvane::config
