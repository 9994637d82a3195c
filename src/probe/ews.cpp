// Identification from the embedded web server: a fixed list of status and
// configuration pages, scraped for serial, model and host name.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/text.h"
#include "base/wake.h"
#include "base/ipv4.h"
#include "probe/detail.h"

namespace corvane::probe {

using namespace detail;

namespace detail {

const std::vector<EWSScheme> kEWSSchemes = {{"http", 80}, {"https", 443}};

const std::vector<std::string> kEWSPages = {
    "/DevMgmt/ProductConfigDyn.xml",
    "/DevMgmt/ProductStatusDyn.xml",
    "/etc/mnt_info.csv",
    "/general/information.html?kind=item",
    "/wcd/system_device.xml",
    "/PRESENTATION/HTML/TOP/PRTINFO.HTML",
    "/status.htm",
    "/hp/device/info_config_status.html",
    "/English/pages_MacUS/status_printer.html",
    "/English/pages_MacUS/index.html",
    "/rui/rui_home.html",
    "/index.html",
    "/",
};

namespace {

using Pattern = std::shared_ptr<const RE2>;

Pattern compile(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  // The patterns are fixed; one that does not compile is a programming error.
  if (!re->ok()) {
    fmt::print(stderr, "probe: bad pattern {}: {}\n", expr, re->error());
    std::abort();
  }
  return re;
}

std::string join(const std::vector<std::string>& alternatives) {
  std::string out;
  for (const auto& a : alternatives) {
    if (!out.empty()) out += "|";
    out += a;
  }
  return out;
}

// Every pattern of the scraper, compiled once when the program starts and
// read-only afterwards (RE2 objects may be shared between threads).
struct EWSPatterns {
  Pattern serialElement =
      compile(R"((?is)<(?:[a-z]+:)?(?:SerialNumber|serial_number|DeviceSerialNumber)>\s*([^<\s][^<]{2,40})</)");
  Pattern modelElement =
      compile(R"((?is)<(?:[a-z]+:)?(?:MakeAndModel|ProductName|ModelName|model_name)>\s*([^<\s][^<]{2,60})</)");
  Pattern title = compile(R"((?is)<title>\s*([^<]{3,80})\s*</title>)");
  Pattern tags = compile(R"((?s)<[^>]*>)");
  std::vector<Pattern> serialLabels = labelled({
      R"(serial\s*(?:number|no\.?|#)?)",
      R"(s/n)",
      R"(n[uú]mero\s+de\s+s[ée]rie)",
      R"(n[ºo°]\s*de\s*s[ée]rie)",
      R"(seriennummer)",
  });
  std::vector<Pattern> modelLabels = labelled({
      R"((?:printer|product|device|machine)\s*model)",
      R"(product\s*name)",
      R"(model\s*(?:name|number|no\.?)?)",
      R"(modelo)",
      R"(nome\s+do\s+modelo)",
  });
  std::vector<Pattern> printerNameLabels = labelled({R"((?:printer|device|machine)\s*name)"});
  std::vector<Pattern> hostNameLabels = labelled({
      R"(host\s*name)",
      R"(nome\s+d[eo]\s+host)",
      R"(nombre\s+de\s+host)",
  });
};

const EWSPatterns& patterns() {
  static const EWSPatterns p;
  return p;
}
// Built before main, before any probe runs.
[[maybe_unused]] const EWSPatterns& kBuiltAtStart = patterns();

// The first capture of `re` in `text`, when it matches.
bool capture(std::string_view text, const RE2& re, std::string* out) { return RE2::PartialMatch(text, re, out); }

// The address as it goes into a URL or a dial: IPv6 in brackets.
std::string hostPart(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

bool parseIP(const std::string& ip, sockaddr_storage* out, socklen_t* len) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  *out = {};
  if (auto a = base::ParseIPv4(ip)) {
    v4->sin_addr.s_addr = htonl(*a);
    v4->sin_family = AF_INET;
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    *len = sizeof *v6;
    return true;
  }
  return false;
}

// A TCP connection to ip:port within `timeout`, closed at once (and when
// ctx ends first).
bool canConnect(const base::Context& ctx, const std::string& ip, int port, base::Duration timeout) {
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!parseIP(ip, &sa, &len)) return false;
  if (sa.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  const auto deadline = base::Clock::now() + timeout;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    const base::ContextFd ended(ctx);
    while (!ctx.Done()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - base::Clock::now()).count();
      if (left <= 0) break;
      timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      pollfd p[2] = {{fd, POLLOUT, 0}, {ended.fd(), POLLIN, 0}};
      int r = ppoll(p, 2, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || p[0].revents == 0) break;
      int err = 0;
      socklen_t el = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::vector<std::shared_ptr<const re2::RE2>> labelled(const std::vector<std::string>& alternatives) {
  const std::string l = "(?:" + join(alternatives) + ")";
  return {
      compile("(?is)" + l + R"(\s*[:=]\s*([A-Za-z0-9][A-Za-z0-9 ._/-]{2,40}))"),
      compile("(?is)" + l + R"(\s*[:=]?\s*<[^>]+>\s*([A-Za-z0-9][A-Za-z0-9 ._/-]{2,40})\s*<)"),
  };
}

std::string firstMatch(const std::vector<std::shared_ptr<const re2::RE2>>& patterns,
                       const std::vector<std::string_view>& texts) {
  for (const auto& re : patterns) {
    for (auto text : texts) {
      std::string cap;
      if (!capture(text, *re, &cap)) continue;
      if (auto v = cleanValue(cap); !v.empty()) return v;
    }
  }
  return "";
}

std::optional<Identity> scrapePage(std::string_view page, const std::string& path) {
  const EWSPatterns& p = patterns();
  Identity id;
  id.Source = "ews:" + path;
  std::string stripped(page);
  RE2::GlobalReplace(&stripped, *p.tags, " ");
  const std::vector<std::string_view> texts = {page, stripped};

  capture(page, *p.serialElement, &id.Serial);
  if (std::string m; capture(page, *p.modelElement, &m)) std::tie(id.Manufacturer, id.Model) = splitMakeAndModel(m);

  if (id.Serial.empty()) id.Serial = firstMatch(p.serialLabels, texts);
  if (id.Model.empty()) {
    std::string m = firstMatch(p.modelLabels, texts);
    if (!m.empty() && !isModelNoise(m)) std::tie(id.Manufacturer, id.Model) = splitMakeAndModel(m);
  }

  // A printer-name field names the model on some printers and the
  // administrator's own name for the printer on others.
  std::string candidate;
  if (std::string name = firstMatch(p.printerNameLabels, texts); !name.empty()) {
    bool branded = !detectBrand(name).empty();
    if (id.Model.empty() && branded && !isModelNoise(name)) {
      std::tie(id.Manufacturer, id.Model) = splitMakeAndModel(name);
    } else if (!branded) {
      candidate = name;
    }
  }

  if (std::string t; id.Model.empty() && capture(page, *p.title, &t) && !detectBrand(t).empty()) {
    std::tie(id.Manufacturer, id.Model) = splitMakeAndModel(t);
  }

  id.Hostname = cleanHostname(firstMatch(p.hostNameLabels, texts));
  if (id.Hostname.empty()) id.Hostname = cleanHostname(candidate);

  Normalize(id);
  if (!worthKeeping(id)) return std::nullopt;
  return id;
}

std::vector<EWSScheme> openSchemes(const base::Context& ctx, const std::string& ip, base::Duration timeout) {
  std::vector<EWSScheme> open;
  for (const auto& s : kEWSSchemes) {
    if (canConnect(ctx, ip, s.Port, timeout)) open.push_back(s);
  }
  return open;
}

std::string fetch(const base::Context& ctx, const httpclient::Client& client, const std::string& ip,
                  const std::vector<EWSScheme>& schemes, const std::string& path) {
  for (const auto& s : schemes) {
    httpclient::Request req;
    req.URL = fmt::format("{}://{}{}", s.Name, hostPart(ip), path);
    req.Headers = {{"Accept", "*/*"}};
    req.MaxBody = kEWSBodyCap;  // a longer page is scraped as far as it was read
    if (ctx.Done()) break;
    auto resp = client.Do(ctx, req);
    if (resp && resp->Status == 200) return std::move(resp->Body);
  }
  return "";
}

}  // namespace detail

std::optional<Identity> EWS(const base::Context& ctx, const std::string& ip, base::Duration timeout) {
  // Only an IP literal goes into the URLs.
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!parseIP(ip, &sa, &len)) return std::nullopt;
  // The HTTP client reads a zero time-out as "no limit"; nothing here may
  // wait without one.
  if (timeout <= base::Duration::zero()) return std::nullopt;

  // Printers redirect to a login or language page; two hops are enough.
  // Only the printer's own pages are read: its redirect may name any host.
  httpclient::Client client({.Timeout = timeout, .MaxRedirects = 2, .SameHostRedirects = true});
  auto schemes = openSchemes(ctx, ip, timeout);
  if (schemes.empty()) return std::nullopt;

  Identity id;
  for (const auto& path : kEWSPages) {
    if (ctx.Done()) return std::nullopt;
    std::string page = fetch(ctx, client, ip, schemes, path);
    if (page.empty()) continue;
    auto found = scrapePage(page, path);
    merge(id, found ? &*found : nullptr);
    Normalize(id);
    if (!id.Model.empty() && !id.Serial.empty()) break;
  }
  if (ctx.Done() || !worthKeeping(id)) return std::nullopt;
  return id;
}

}  // namespace corvane::probe
