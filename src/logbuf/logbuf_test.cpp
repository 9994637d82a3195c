#include "logbuf/logbuf.h"
#include "base/json.h"
#include "testing/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::logbuf {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True when s has the shape of pattern, in which '#' stands for any digit.
bool Shaped(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t k = 0; k < s.size(); ++k) {
    if (pattern[k] == '#' ? !std::isdigit(static_cast<unsigned char>(s[k])) : s[k] != pattern[k]) return false;
  }
  return true;
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClassifyLogLevel, MarkersInOrderOfPrecedence) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[agent] 2024/05/01 10:20:30 [WARN] upload Failed\n", "ERROR"},  // FAILED outranks [WARN]
      {"[agent] 2024/05/01 10:20:30 [error] x\n", "ERROR"},
      {"[agent] 2024/05/01 10:20:30 error: disk full\n", "ERROR"},
      {"[agent] 2024/05/01 10:20:30 fatal condition\n", "ERROR"},
      {"FATAL: at the start\n", "ERROR"},
      {"[ws] 2024/05/01 10:20:30 malformed packet\n", "ERROR"},
      {"[agent] 2024/05/01 10:20:30 agente desativado\n", "ERROR"},
      {"[fleet] 2024/05/01 10:20:30 got Server Error 500\n", "ERROR"},
      {"[agent] 2024/05/01 10:20:30 [Warn] slow\n", "WARN"},
      {"[agent] 2024/05/01 10:20:30 Warning: slow\n", "WARN"},
      {"[agent] 2024/05/01 10:20:30 a warn b\n", "WARN"},
      {"[collector] 2024/05/01 10:20:30 using Fallback OIDs\n", "WARN"},
      {"[agent] 2024/05/01 10:20:30 [DEBUG] x\n", "DEBUG"},
      {"[agent] 2024/05/01 10:20:30 a debug b\n", "DEBUG"},
      {"[agent] 2024/05/01 10:20:30 verbose debug\n", "INFO"},  // " DEBUG " needs the blank after it
      {"[agent] 2024/05/01 10:20:30 warned\n", "INFO"},
      {"[agent] 2024/05/01 10:20:30 noerror:x\n", "INFO"},
      {"[agent] 2024/05/01 10:20:30 scan started\n", "INFO"},
      {"", "INFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classifyLogLevel(c.text), c.want);
  }
}

TEST(LogLevelRank, TrimmedCaseBlindNamesAndInfoForTheRest) {
  struct Case {
    const char* name;
    int want;
  };
  const Case cases[] = {{"debug", 0},   {" DEBUG\t", 0}, {"info", 1},   {"", 1},     {"verbose", 1}, {"warn", 2},
                        {"Warning", 2}, {"error", 3},    {"ERROR ", 3}, {"WARN", 2}, {"INFO", 1},    {"DEBUG", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLevelRank(c.name), c.want);
  }
}

TEST(Buffer, SplitsAtCRAndLFAndDropsBlankPieces) {
  Buffer ring;
  ring.Write("a\r\nb\rc  \n\n");
  ring.Write("   \n");
  ring.Write("d\te \n");
  EXPECT_EQ(ring.AllLines(), (std::vector<std::string>{"a", "b", "c", "d\te"}));
}

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int k = from; k < to; ++k) out.push_back("line " + std::to_string(k));
  return out;
}

TEST(Buffer, KeepsTheLast500AndMovesTheUploadCursorWithDroppedLines) {
  {
    Buffer ring;
    for (int k = 0; k < 600; ++k) ring.Write("line " + std::to_string(k) + "\n");
    EXPECT_EQ(ring.AllLines(), Numbered(100, 600));
    EXPECT_EQ(ring.NewLines(), Numbered(100, 600));
    EXPECT_TRUE(ring.NewLines().empty());
    EXPECT_EQ(ring.AllLines().size(), 500u);  // AllLines leaves lines in place
  }
  {
    // 50 uploaded, 550 more: the oldest 100 go, the cursor falls to 0.
    Buffer ring;
    for (int k = 0; k < 50; ++k) ring.Write("line " + std::to_string(k) + "\n");
    EXPECT_EQ(ring.NewLines().size(), 50u);
    for (int k = 50; k < 600; ++k) ring.Write("line " + std::to_string(k) + "\n");
    EXPECT_EQ(ring.NewLines(), Numbered(100, 600));
  }
  {
    // 450 of 500 uploaded, 10 more: the cursor moves back by 10 only.
    Buffer ring;
    for (int k = 0; k < 450; ++k) ring.Write("line " + std::to_string(k) + "\n");
    EXPECT_EQ(ring.NewLines().size(), 450u);
    for (int k = 450; k < 510; ++k) ring.Write("line " + std::to_string(k) + "\n");
    EXPECT_EQ(ring.NewLines(), Numbered(450, 510));
    EXPECT_EQ(ring.AllLines(), Numbered(10, 510));
  }
}

// Reads what a test's standard output member wrote into a pipe.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    close(fds_[0]);
  }
  int WriteFd() const { return fds_[1]; }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  std::string ReadAll() {
    CloseWrite();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  // "[agent] 2024/05/01 10:20:30 message" -> "message"
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.substr(std::string("[agent] 2024/05/01 10:20:30 ").size()));
  return out;
}

TEST(Sink, LogLevelFiltersStandardOutputRingAndFileAlike) {
  const std::vector<std::string> all = {"plain info", "a debug line", "[WARN] slow", "upload failed"};
  struct Case {
    const char* level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"warning", {"[WARN] slow", "upload failed"}},
      {"WARN", {"[WARN] slow", "upload failed"}},
      {"error", {"upload failed"}},
      {"debug", all},
      {"info", all},
      {"", all},
      {"chatty", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    testing::TempDir dir{"corvane-logbuf"};
    Pipe out;
    auto stdLogger = std::make_shared<base::MemorySink>();
    Sink sink = NewSink({c.level, dir.File("logs/agent.log"), out.WriteFd(), stdLogger});
    base::Logger log("[agent] ", sink.writer);
    for (const auto& m : all) log.Print(m);

    EXPECT_EQ(Messages(SplitLines(out.ReadAll())), c.want);
    EXPECT_EQ(Messages(sink.ring->AllLines()), c.want);
    EXPECT_EQ(Messages(SplitLines(ReadText(dir.File("logs/agent.log")))), c.want);

    // The "logging to file" line goes to the standard logger only.
    auto stdLines = stdLogger->Lines();
    ASSERT_EQ(stdLines.size(), 1u);
    EXPECT_TRUE(Shaped(stdLines[0],
                       "####/##/## ##:##:## [agent] logging to file: " + dir.File("logs/agent.log") + " (max 5 MB)"))
        << stdLines[0];
  }
}

TEST(Sink, WithoutALogFileNothingGoesToTheStandardLogger) {
  Pipe out;
  auto stdLogger = std::make_shared<base::MemorySink>();
  Sink sink = NewSink({"", "", out.WriteFd(), stdLogger});
  base::Logger("[scanner] ", sink.writer).Print("hello");
  EXPECT_EQ(SplitLines(out.ReadAll()).size(), 1u);
  EXPECT_EQ(sink.ring->AllLines().size(), 1u);
  EXPECT_TRUE(stdLogger->Lines().empty());
}

TEST(Sink, AFailingFileAndABrokenStandardOutputStillFeedTheRing) {
  testing::TempDir dir{"corvane-logbuf"};
  WriteText(dir.File("plain"), "x");
  // The log file's folder is a regular file, and standard output is a
  // descriptor that is not open.
  Sink sink = NewSink({"", dir.File("plain/agent.log"), -1, std::make_shared<base::MemorySink>()});
  base::Logger log("[agent] ", sink.writer);
  log.Print("first");
  log.Print("second");
  EXPECT_EQ(Messages(sink.ring->AllLines()), (std::vector<std::string>{"first", "second"}));
}

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

TEST(RotatingFile, SixMiBRotateOnceToAUTCNamedBackupAndAFreshFileOfMode600) {
  ScopedTZ tz("<-03>3");  // local time differs from UTC, so the name shows which one it used
  umask(022);
  testing::TempDir dir{"corvane-logbuf"};
  RotatingFile file(dir.File("agent.log"));
  const std::string line = std::string(1023, 'x') + "\n";
  const auto before = std::chrono::system_clock::now();
  for (int k = 0; k < 6 * 1024; ++k) ASSERT_FALSE(file.Append(line));

  auto names = FolderEntries(dir.Path());
  ASSERT_EQ(names.size(), 2u);
  const std::string backup = names[0] == "agent.log" ? names[1] : names[0];
  ASSERT_TRUE(Shaped(backup, "agent-####-##-##T##-##-##.###.log")) << backup;
  std::tm tm{};
  ASSERT_NE(strptime(backup.substr(6, 19).c_str(), "%Y-%m-%dT%H-%M-%S", &tm), nullptr);
  const auto named = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_LT(std::chrono::abs(named - before), std::chrono::minutes(2)) << "backup time is not UTC";

  EXPECT_EQ(fs::file_size(dir.File(backup)), 5u * 1024 * 1024);
  EXPECT_EQ(fs::file_size(dir.File("agent.log")), 1u * 1024 * 1024);
  struct stat st {};
  ASSERT_EQ(stat(dir.File("agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RotatingFile, AppendsToAnExistingFileOnlyWhileTheFirstWriteFitsBelowTheCap) {
  struct Case {
    const char* name;
    size_t existing;  // bytes already in the file
    std::vector<size_t> writes;
    size_t wantFile;    // bytes in the file afterwards
    size_t wantBackup;  // bytes in the one backup; 0: no backup
  };
  const Case cases[] = {
      {"appended", 50, {10}, 60, 0},
      {"first write reaching the cap rotates", 90, {10}, 10, 90},
      {"first write past the cap rotates", 95, {10}, 10, 95},
      {"later write reaching the cap appends", 0, {90, 10}, 100, 0},
      {"later write past the cap rotates", 0, {90, 11}, 11, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"corvane-logbuf"};
    if (c.existing > 0) WriteText(dir.File("a.log"), std::string(c.existing, 'o'));
    RotatingFile file(dir.File("a.log"), 100);
    for (size_t w : c.writes) ASSERT_FALSE(file.Append(std::string(w, 'n')));
    EXPECT_EQ(fs::file_size(dir.File("a.log")), c.wantFile);
    auto names = FolderEntries(dir.Path());
    if (c.wantBackup == 0) {
      EXPECT_EQ(names.size(), 1u);
    } else {
      ASSERT_EQ(names.size(), 2u);
      EXPECT_TRUE(names[0].starts_with("a-") && names[0].ends_with(".log")) << names[0];
      EXPECT_EQ(fs::file_size(dir.File(names[0])), c.wantBackup);
    }
  }
}

TEST(RotatingFile, RefusesAWriteLargerThanTheCapAndMakesMissingFolders) {
  testing::TempDir dir{"corvane-logbuf"};
  RotatingFile file(dir.File("deep/er/agent"), 100);
  EXPECT_TRUE(file.Append(std::string(101, 'x')));
  EXPECT_FALSE(fs::exists(dir.File("deep/er/agent")));
  ASSERT_FALSE(file.Append("ok\n"));
  EXPECT_EQ(ReadText(dir.File("deep/er/agent")), "ok\n");
  // A name without an extension gets the time at its end.
  ASSERT_FALSE(file.Append(std::string(99, 'y')));
  auto names = FolderEntries(dir.File("deep/er"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(Shaped(names[1], "agent-####-##-##T##-##-##.###")) << names[1];
}

TEST(RotatingFile, RotationsWithinOneMillisecondKeepEveryBackup) {
  testing::TempDir dir{"corvane-logbuf"};
  RotatingFile file(dir.File("a.log"), 10);
  for (int k = 0; k < 20; ++k) ASSERT_FALSE(file.Append(std::string(8, static_cast<char>('a' + k))));
  auto names = FolderEntries(dir.Path());
  EXPECT_EQ(names.size(), 20u);
  size_t total = 0;
  for (const auto& n : names) total += fs::file_size(dir.File(n));
  EXPECT_EQ(total, 160u);
}

class FakeSender : public Sender {
 public:
  void Send(const std::string& event, const nlohmann::json& payload) override { sent.emplace_back(event, payload); }
  std::vector<std::pair<std::string, nlohmann::json>> sent;
};

TEST(SendLogs, UploadsNewLinesOnceAndNothingWhenThereAreNone) {
  Buffer ring;
  FakeSender sender;
  EXPECT_FALSE(SendLogs(ring, sender, "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(sender.sent.empty());

  ring.Write("[agent] 2024/05/01 10:20:30 one\n");
  ring.Write("[ws] 2024/05/01 10:20:31 two\n");
  EXPECT_TRUE(SendLogs(ring, sender, "0123456789abcdef0123456789abcdef"));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].first, "agent:log");
  EXPECT_EQ(sender.sent[0].second, nlohmann::json::parse(R"({"instanceId":"0123456789abcdef0123456789abcdef",
      "lines":["[agent] 2024/05/01 10:20:30 one","[ws] 2024/05/01 10:20:31 two"]})"));

  EXPECT_FALSE(SendLogs(ring, sender, "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(ring.AllLines().size(), 2u);
}

// A hostile server's texts, logged whole before: 500 lines of messages of
// 100 kB that encode to the most JSON (quotes, backslashes, invalid bytes)
// stay small in the ring and go up in several events, each below the
// server's 1 MB limit, together every line once and in order.
TEST(SendLogs, LongLinesGoUpInEventsBelowTheServersLimit) {
  auto ring = std::make_shared<Buffer>();
  base::Logger log("[agent] ", ring);
  std::string hostile;
  while (hostile.size() < 100'000) hostile += "\"\\\xff\xfe";
  for (int i = 0; i < 600; ++i) log.Printf("scan ack: {} {}", i, hostile);
  size_t held = 0;
  for (const auto& line : ring->AllLines()) held += line.size();
  EXPECT_LE(held, kCapacity * (base::kMaxLogMessage + 100)) << "the ring holds capped lines only";

  FakeSender sender;
  ASSERT_TRUE(SendLogs(*ring, sender, "0123456789abcdef0123456789abcdef"));
  EXPECT_GT(sender.sent.size(), 1u);
  std::vector<std::string> uploaded;
  for (const auto& [event, payload] : sender.sent) {
    EXPECT_EQ(event, "agent:log");
    EXPECT_EQ(payload["instanceId"], "0123456789abcdef0123456789abcdef");
    const std::string frame = "42/pm-agents," + base::DumpJSON(nlohmann::json::array({event, payload}));
    EXPECT_LT(frame.size(), 1'000'000u);
    for (const auto& l : payload["lines"]) uploaded.push_back(l.get<std::string>());
  }
  ASSERT_EQ(uploaded.size(), kCapacity);
  for (size_t i = 0; i < uploaded.size(); ++i) {
    EXPECT_TRUE(uploaded[i].find("scan ack: " + std::to_string(100 + i) + " ") != std::string::npos) << i;
  }
  EXPECT_FALSE(SendLogs(*ring, sender, "x")) << "all taken";
}

}  // namespace
}  // namespace corvane::logbuf
