#pragma once

// Test peers of the mDNS prober: a DNS message writer of its own (so that
// the replies do not come from the parser's library) and a unicast mDNS
// responder that answers with scripted datagrams. No real printer can be
// made to send a broken record or to stay silent on purpose; the replies
// are shaped like printers' (name compression, the cache-flush bit, records
// in the additional section).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::probe::testpeer {

// A name as its labels; a label may hold spaces and dots ("Office Laser").
using Labels = std::vector<std::string>;
// "_ipp._tcp.local." -> {"_ipp", "_tcp", "local"}.
Labels Name(const std::string& dotted);
// {instance} + Name(type).
Labels Service(const std::string& instance, const std::string& type);

inline constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeSRV = 33;
// Class IN with the cache-flush bit, as responders send unique records.
inline constexpr uint16_t kClassINFlush = 0x8001;
inline constexpr uint16_t kClassIN = 1;

enum class Section { Answer, Authority, Additional };

// Writes one DNS response, compressing names as it goes.
class Message {
 public:
  Message();
  // Records, in the order written; each section's records must be added
  // before the next section's.
  Message& PTR(Section s, const Labels& owner, const Labels& target, uint16_t cls = kClassIN);
  Message& SRV(Section s, const Labels& owner, const Labels& target, uint16_t port = 631, uint16_t cls = kClassINFlush);
  Message& TXT(Section s, const Labels& owner, const std::vector<std::string>& strings, uint16_t cls = kClassINFlush);
  Message& A(Section s, const Labels& owner, const std::string& ipv4, uint16_t cls = kClassINFlush);
  // Offset of the i-th record written (0-based) in the bytes.
  size_t RecordOffset(size_t i) const { return offsets_.at(i); }
  const std::string& Bytes() const { return out_; }

 private:
  void record(Section s, const Labels& owner, uint16_t type, uint16_t cls, const std::string& fixedRdata,
              const Labels* rdataName);
  void name(const Labels& n);
  std::string out_;
  std::map<std::string, uint16_t> names_;  // suffix text -> offset, for compression
  std::vector<size_t> offsets_;
  int section_ = 0;
};

// One question as the responder received it.
struct Question {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  uint16_t QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;
  std::string Name;  // first question, labels joined by "." with a final "."
  uint16_t Type = 0;
  uint16_t Class = 0;
  std::string SourceIP;
  uint16_t SourcePort = 0;
  size_t Size = 0;
};

// Listens on ip:port (UDP) from construction on and answers every query
// whose first question's name has a script with that script's datagrams,
// in order; other queries are only recorded. Stops on destruction.
class Responder {
 public:
  explicit Responder(const std::string& ip, uint16_t port = 5353);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void Answer(const std::string& name, std::vector<std::string> datagrams);
  std::vector<Question> Questions() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::probe::testpeer
