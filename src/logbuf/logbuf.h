#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace corvane::logbuf {

// Lines the ring holds; older ones are dropped.
inline constexpr size_t kCapacity = 500;

// The in-memory ring of the agent's last log lines. It feeds the "agent:log"
// upload (NewLines) and the local API's log listing (AllLines).
class Buffer : public base::LogSink {
 public:
  // Splits the text at CR LF, CR and LF, cuts trailing blanks from each
  // piece, drops empty pieces and appends the rest; beyond kCapacity lines
  // the oldest go, and the upload cursor moves back with them.
  void Write(std::string_view text) override;

  // Lines written since the previous call, oldest first; moves the cursor to
  // the end. Empty when there are none.
  std::vector<std::string> NewLines();

  // All held lines, oldest first; leaves the cursor alone.
  std::vector<std::string> AllLines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_, oldest first
  size_t lastSent_ = 0;            // guarded by mu_; index of the first line not taken by NewLines
};

// "ERROR", "WARN", "DEBUG" or "INFO", inferred from the whole text of one
// write (prefix and time included) by its marker words.
std::string classifyLogLevel(std::string_view text);

// Rank of a level name, trimmed and case-blind: debug 0, warn and warning 2,
// error 3, anything else (info, empty, unknown) 1.
int logLevelRank(std::string_view name);

// Standard output as a chain member: passes each write on and ignores how it
// went. Writes to `fd` (standard output unless a test gives another).
class SafeWriter : public base::LogSink {
 public:
  explicit SafeWriter(int fd = 1) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// Drops writes whose inferred level ranks below `min`; hands the rest on.
class LevelWriter : public base::LogSink {
 public:
  LevelWriter(std::shared_ptr<base::LogSink> w, int min) : w_(std::move(w)), min_(min) {}
  void Write(std::string_view text) override;

 private:
  std::shared_ptr<base::LogSink> w_;
  int min_;
};

// The size-capped log file. The first write appends to an existing file when
// it still fits below the cap; otherwise, and before any write that would
// take the file past the cap, the file is moved to a backup beside it
// (agent.log -> agent-2024-05-01T10-20-30.123.log, UTC) and a new file of
// mode 0600 is started. Backups are never deleted. Missing folders are made.
class RotatingFile : public base::LogSink {
 public:
  static constexpr int64_t kMaxBytes = 5 * 1024 * 1024;

  explicit RotatingFile(std::string path, int64_t maxBytes = kMaxBytes);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends the text, rotating first when needed. A single write larger than
  // the cap is refused.
  base::Error Append(std::string_view text);
  // Append, with the outcome dropped: a failing file loses the line for
  // itself only.
  void Write(std::string_view text) override { (void)Append(text); }

  const std::string& path() const { return path_; }

 private:
  base::Error openExistingOrNew(size_t writeLen);  // mu_ held
  base::Error rotate();                            // mu_ held
  base::Error openNew();                           // mu_ held

  const std::string path_;
  const int64_t max_;
  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
};

// Hands each write to every member in order. Members report no failure
// through LogSink, so each always receives the line; the only member that
// can fail, the file, stands last.
class MultiWriter : public base::LogSink {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<base::LogSink>> members) : members_(std::move(members)) {}
  void Write(std::string_view text) override;

 private:
  std::vector<std::shared_ptr<base::LogSink>> members_;
};

// The agent's log sink: standard output, then the ring, then (with a log
// file) the rotating file, filtered by level when logLevel is above info.
struct Sink {
  std::shared_ptr<Buffer> ring;
  std::shared_ptr<base::LogSink> writer;  // every component's Logger writes here
};

struct SinkOptions {
  std::string logLevel;  // config.json's logLevel
  std::string logFile;   // config.json's logFile; empty: no file
  int stdoutFd = 1;      // where the standard output member writes
  // The process's standard logger, which gets the "logging to file" line;
  // standard error when null.
  std::shared_ptr<base::LogSink> stdLogger;
};

Sink NewSink(const SinkOptions& opts);

// The part of the server link the upload needs: a fire-and-forget send.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Send(const std::string& event, const nlohmann::json& payload) = 0;
};

// The most bytes of encoded lines one "agent:log" carries: the server
// refuses a message above 1 MB (and ends the session for it).
inline constexpr size_t kMaxUploadLineBytes = 900 * 1000;

// Takes the ring's new lines and, when there are any, sends "agent:log" with
// {"instanceId", "lines"}, as several events in order when the lines'
// JSON would pass kMaxUploadLineBytes. The lines count as sent once taken.
// True when an event was handed to the sender.
bool SendLogs(Buffer& ring, Sender& sender, const std::string& instanceId);

}  // namespace corvane::logbuf
