// One unicast mDNS probe under a flood: a hostile responder on
// 127.0.0.190:5353 answers the first question with a printer's reply and
// then sends TXT records of new keys for the whole 3 s window. Prints the
// keys and bytes offered, how long the probe took, what it found and the
// process's peak resident memory before and after.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "probe/probe.h"
#include "testing/probe/mdnsresponder.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using probe::testpeer::Message;
using probe::testpeer::Section;
using probe::testpeer::Service;

constexpr const char* kPrinterIP = "127.0.0.190";

double peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5353);
  inet_pton(AF_INET, kPrinterIP, &at.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("mdns_flood_bench: bind 127.0.0.190:5353");
    return 1;
  }
  const double before = peakMB();
  std::atomic<bool> over{false};
  std::optional<probe::Identity> id;
  const auto t0 = std::chrono::steady_clock::now();
  double probeTook = 0;
  std::thread prober([&] {
    id = probe::MDNS(base::Context(), kPrinterIP, 3s);
    probeTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    over = true;
  });
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  char q[512];
  if (recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) <= 0) return 1;
  Message first;
  first.TXT(Section::Answer, Service("Office Laser", "_ipp._tcp.local."),
            {"usb_MFG=HP", "usb_MDL=LaserJet Pro M404dn", "sn=CNB1234567"});
  sendto(fd, first.Bytes().data(), first.Bytes().size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  size_t keys = 0, bytes = 0;
  for (int d = 0; std::chrono::steady_clock::now() - t0 < 3s; ++d) {
    std::vector<std::string> txt;
    for (int k = 0; k < 200; ++k) txt.push_back(fmt::format("f{}x{}=flood", d, k));
    Message m;
    m.TXT(Section::Answer, Service("Office Laser", "_ipp._tcp.local."), txt);
    if (sendto(fd, m.Bytes().data(), m.Bytes().size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) > 0) {
      keys += txt.size();
      bytes += m.Bytes().size();
    }
  }
  prober.join();
  close(fd);
  std::printf("flood: %zu distinct TXT keys, %.1f MB offered in 3 s window\n", keys, bytes / 1e6);
  std::printf("probe: %s (%s %s, serial %s), over after %.2f s\n", id ? "identity" : "nothing",
              id ? id->Manufacturer.c_str() : "-", id ? id->Model.c_str() : "-", id ? id->Serial.c_str() : "-",
              probeTook);
  std::printf("peak resident memory: %.1f MB before the probe, %.1f MB after (goal < 64 MB)\n", before, peakMB());
  return 0;
}
