#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/time.h"

namespace corvane::base {

namespace {

class StderrLineSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    // One write(2) per line; the mutex keeps a short write's remainder from
    // being overtaken by another thread's line.
    std::lock_guard lk(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;  // serialises writes to fd 2
};

struct DefaultSinkSlot {
  std::mutex mu;
  std::shared_ptr<LogSink> sink;  // guarded by mu; never null
};

DefaultSinkSlot& defaultSlot() {
  // Leaked on purpose: threads may still log while statics are destroyed.
  static DefaultSinkSlot* slot = new DefaultSinkSlot{{}, StderrSink()};
  return *slot;
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<StderrLineSink>());
  return *sink;
}

void SetDefaultSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = StderrSink();
  auto& slot = defaultSlot();
  // Swapped, so that the old sink is released after the lock: its
  // destructor may itself log.
  std::lock_guard lk(slot.mu);
  slot.sink.swap(sink);
}

std::shared_ptr<LogSink> DefaultSink() {
  auto& slot = defaultSlot();
  std::lock_guard lk(slot.mu);
  return slot.sink;
}

void MemorySink::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lk(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

Logger::Logger(std::string prefix, std::shared_ptr<LogSink> sink)
    : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Print(std::string_view message) const {
  // The one newline that ends the message is the line's own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  print(message.substr(0, kHeadBytes), message.size());
}

void Logger::print(std::string_view message, size_t size) const {
  std::string line;
  line.reserve(prefix_.size() + 20 + std::min(size, kMaxLogMessage) + 40);
  line += prefix_;
  line += Time::Now().LogStamp();
  line += ' ';
  // Messages carry texts from servers and printers: a control character
  // could end the line early and forge the next one, or steer a terminal.
  const size_t start = line.size();
  size_t used = 0;  // bytes of the message written so far
  for (; used < message.size(); ++used) {
    const auto u = static_cast<unsigned char>(message[used]);
    const bool escape = u < 0x20 || u == 0x7f;
    if (line.size() - start + (escape ? 4 : 1) > kMaxLogMessage) break;
    if (escape) {
      line += fmt::format("\\x{:02x}", u);
    } else {
      line += static_cast<char>(u);
    }
  }
  if (used < size) {
    // Back to the start of a character cut in two: its first bytes go too.
    // (Escaped bytes are ASCII, never inside a character; a character has
    // at most three bytes after its first.)
    for (int back = 0;
         back < 3 && used > 0 && used < message.size() && (static_cast<unsigned char>(message[used]) & 0xc0) == 0x80;
         ++back) {
      --used;
      line.pop_back();
    }
    line += fmt::format(" … [{} bytes left out]", size - used);
  }
  line += '\n';
  const std::shared_ptr<LogSink> sink = sink_ ? sink_ : DefaultSink();
  sink->Write(line);
}

}  // namespace corvane::base
