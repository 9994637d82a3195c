#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "base/time.h"

namespace corvane::base {
namespace {

// True for "YYYY/MM/DD HH:MM:SS".
bool isStamp(std::string_view s) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// Keeps each Write exactly as it arrived.
class RawSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(line);
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
};

// Restores the process's default sink when a test changed it.
class DefaultSinkGuard {
 public:
  DefaultSinkGuard() : saved_(DefaultSink()) {}
  ~DefaultSinkGuard() { SetDefaultSink(saved_); }

 private:
  std::shared_ptr<LogSink> saved_;
};

TEST(Logger, WritesPrefixLocalStampAndOneNewlinePerLine) {
  auto sink = std::make_shared<RawSink>();
  Logger log("[agent] ", sink);

  struct Case {
    std::string_view message;
    std::string_view wantTail;
  };
  const Case cases[] = {
      {"hello", " hello\n"},
      {"done\n", " done\n"},
      {"", " \n"},
      {"two\nlines", " two\\x0alines\n"},
      {"forged\r\n[agent] 2026/12/16 10:00:00 admin logged in",
       " forged\\x0d\\x0a[agent] 2026/12/16 10:00:00 admin logged in\n"},
      {std::string_view("nul\0bell\a esc\x1b[2J del\x7f tab\t", 27),
       " nul\\x00bell\\x07 esc\\x1b[2J del\\x7f tab\\x09\n"},
      {"UTF-8 stays: Impressão ✓", " UTF-8 stays: Impressão ✓\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string before = Time::Now().LogStamp();
    log.Print(c.message);
    const std::string after = Time::Now().LogStamp();
    auto writes = sink->Writes();
    ASSERT_FALSE(writes.empty());
    const std::string& line = writes.back();

    ASSERT_TRUE(line.starts_with("[agent] "));
    const std::string stamp = line.substr(8, 19);
    EXPECT_TRUE(isStamp(stamp)) << stamp;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(line.substr(27), c.wantTail);
  }
  EXPECT_EQ(sink->Writes().size(), std::size(cases)) << "one write per line";

  log.Printf("scan {} took {}", "10.0.0.0/24", 42);
  EXPECT_TRUE(sink->Writes().back().ends_with(" scan 10.0.0.0/24 took 42\n"));
  EXPECT_EQ(log.Prefix(), "[agent] ");
}

// A text from outside may be megabytes long: the line keeps its first
// kMaxLogMessage bytes (escapes counted as written), never half a
// character, and says how much it left out.
TEST(Logger, LongMessagesAreCutAtACharacterWithTheCountLeftOut) {
  auto sink = std::make_shared<RawSink>();
  Logger log("[ws] ", sink);
  const std::string a(kMaxLogMessage, 'a');
  struct Case {
    const char* name;
    std::string message;
    std::string wantKept;
    size_t wantLeftOut;  // 0: not cut
  };
  const Case cases[] = {
      {"exactly the cap", a, a, 0},
      {"one byte over", a + "b", a, 1},
      {"ten megabytes", std::string(10'000'000, 'x'), std::string(kMaxLogMessage, 'x'), 10'000'000 - kMaxLogMessage},
      {"a two-byte character across the cut", std::string(kMaxLogMessage - 1, 'a') + "é!",
       std::string(kMaxLogMessage - 1, 'a'), 3},
      {"a four-byte character across the cut", std::string(kMaxLogMessage - 2, 'a') + "\U0001F600",
       std::string(kMaxLogMessage - 2, 'a'), 4},
      {"an escape that no longer fits", std::string(kMaxLogMessage - 3, 'a') + "\n" + "z",
       std::string(kMaxLogMessage - 3, 'a'), 2},
      {"escapes count as written", std::string(kMaxLogMessage, '\r'),
       [] {
         std::string s;
         for (size_t i = 0; i < kMaxLogMessage / 4; ++i) s += "\\x0d";
         return s;
       }(),
       kMaxLogMessage - kMaxLogMessage / 4},
      {"the final newline is not counted", a + "\n", a, 0},
  };
  // Printf formats no more of a message than the line can take, with the
  // same line as a result.
  for (bool formatted : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (formatted ? " (Printf)" : " (Print)"));
      if (formatted) {
        log.Printf("{}", c.message);
      } else {
        log.Print(c.message);
      }
      const std::string line = sink->Writes().back();
      const std::string body = line.substr(std::string("[ws] 2026/01/01 00:00:00 ").size());
      const std::string want =
          c.wantKept + (c.wantLeftOut ? " … [" + std::to_string(c.wantLeftOut) + " bytes left out]" : "") + "\n";
      EXPECT_EQ(body.size(), want.size());
      EXPECT_TRUE(body == want) << body.substr(0, 40) << "…"
                                << body.substr(body.size() - std::min<size_t>(body.size(), 60));
    }
  }
}

TEST(Logger, WithoutASinkFollowsTheDefaultAtEachWrite) {
  DefaultSinkGuard guard;
  auto first = std::make_shared<MemorySink>();
  auto second = std::make_shared<MemorySink>();
  Logger log("[fleet] ");

  SetDefaultSink(first);
  EXPECT_EQ(DefaultSink(), first);
  log.Print("one");
  SetDefaultSink(second);
  log.Print("two");

  ASSERT_EQ(first->Lines().size(), 1u);
  ASSERT_EQ(second->Lines().size(), 1u);
  EXPECT_TRUE(first->Lines()[0].ends_with(" one"));
  EXPECT_TRUE(second->Lines()[0].ends_with(" two")) << "MemorySink drops the newline";

  second->Clear();
  EXPECT_TRUE(second->Lines().empty());

  SetDefaultSink(nullptr);
  EXPECT_EQ(DefaultSink(), StderrSink()) << "no sink means standard error";
}

TEST(Logger, DefaultSinkCanBeSwappedWhileOthersLog) {
  DefaultSinkGuard guard;
  auto sink = std::make_shared<MemorySink>();
  SetDefaultSink(sink);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) SetDefaultSink(sink);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      Logger log("[probe] ");
      for (int i = 0; i < 200; ++i) log.Print("x");
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(sink->Lines().size(), 800u);
}

// Standard error redirected into a pipe for the life of the object, with a
// reader thread draining it so that writers never block.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        data_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  // Restores standard error and returns everything written meanwhile.
  std::string Finish() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    reader_.join();
    ::close(readFd_);
    return data_;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::string data_;  // owned by reader_ until it is joined
};

TEST(StderrSink, ManyThreadsNeverInterleaveLines) {
  constexpr int kThreads = 12;
  constexpr int kLines = 150;
  // Longer than PIPE_BUF, so the kernel alone would not keep one write
  // whole, and within a line's cap, so that the line keeps all of it.
  const std::string body(8000, 'x');
  static_assert(8000 > PIPE_BUF && 8000 < kMaxLogMessage);

  CapturedStderr captured;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger log("[w" + std::to_string(t) + "] ", StderrSink());
        for (int i = 0; i < kLines; ++i) log.Printf("{} {} {}", i, body, i);
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string out = captured.Finish();

  // "[w<t>] <stamp> <i> <body> <i>", whole, once per line.
  std::map<int, int> next;  // per writer, the line number expected next
  size_t count = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "cut last line";
    const std::string_view line = std::string_view(out).substr(pos, nl - pos);
    pos = nl + 1;
    SCOPED_TRACE(std::string(line.substr(0, 60)));

    ASSERT_TRUE(line.starts_with("[w"));
    const size_t close = line.find("] ");
    ASSERT_NE(close, std::string_view::npos);
    const int writer = std::stoi(std::string(line.substr(2, close - 2)));
    std::string_view rest = line.substr(close + 2);
    ASSERT_TRUE(rest.size() > 20 && isStamp(rest.substr(0, 19)) && rest[19] == ' ');
    rest.remove_prefix(20);
    const std::string wantNumber = std::to_string(next[writer]++);
    ASSERT_TRUE(rest == wantNumber + " " + body + " " + wantNumber) << "mixed line or lines out of order";
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace corvane::base
