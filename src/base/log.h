#pragma once

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Where whole log lines go. Write receives one complete line ending in '\n'
// and must be safe to call from many threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes lines to standard error.
std::shared_ptr<LogSink> StderrSink();

// The sink that loggers without their own sink write to (standard error
// until the entry point sets another; null restores standard error).
void SetDefaultSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> DefaultSink();

// Keeps lines in memory; for tests and for the log ring's feed.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // without the trailing '\n'
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The most bytes of a message a log line carries, escapes included; the
// rest of a longer message is left out.
inline constexpr size_t kMaxLogMessage = 8192;

// One logger per component: "<prefix><YYYY/MM/DD HH:MM:SS> <message>\n",
// local time, one atomic write per line. The prefix is bracketed by
// convention ("[snmpx] "). Control characters of the message (NUL, CR, a
// newline inside it, ESC, DEL) are written as \xNN, so that a text from
// outside can neither split nor forge a line; a final newline is dropped.
// A message longer than kMaxLogMessage is cut at a UTF-8 boundary within
// it and ends in " … [N bytes left out]", so that a server's or printer's
// text never makes a line without bound.
class Logger {
 public:
  explicit Logger(std::string prefix, std::shared_ptr<LogSink> sink = nullptr);

  void Print(std::string_view message) const;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    // Only the head that can reach the line is formatted into memory, so a
    // message of megabytes is never copied whole.
    fmt::memory_buffer head;
    const auto r = fmt::format_to_n(std::back_inserter(head), kHeadBytes, f, std::forward<Args>(args)...);
    std::string_view text(head.data(), head.size());
    if (r.size <= kHeadBytes) return Print(text);
    print(text, r.size);  // a cut message's final newline is not written anyway
  }

  const std::string& Prefix() const { return prefix_; }

 private:
  // More than a line can take of a message (each byte takes one byte of it
  // at least), plus the bytes of a character cut at its end.
  static constexpr size_t kHeadBytes = kMaxLogMessage + 4;
  // Writes the line of a message of `size` bytes whose first bytes are
  // `head` (all of it, or at least kHeadBytes).
  void print(std::string_view head, size_t size) const;

  std::string prefix_;
  std::shared_ptr<LogSink> sink_;  // null: the default sink at each write
};

}  // namespace corvane::base
