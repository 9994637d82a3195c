#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"

namespace corvane::httpclient {

const base::Error ErrTimeout = base::New("httpclient: timeout exceeded");
const base::Error ErrUnsupportedScheme = base::New("httpclient: unsupported protocol scheme");
const base::Error ErrAborted = base::New("httpclient: body reader stopped the exchange");

namespace {

// libcurl is loaded on the first exchange, not with the program: it and the
// libraries it pulls in (two TLS stacks, Kerberos, LDAP, SSH, HTTP/2) are
// several MB resident at start, and a scan that never needs the web or IPP
// check would carry them for nothing.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned);
  void (*free)(void*);
};

struct Loaded {
  Curl lib{};
  std::string error;  // why it could not be loaded; empty when it was
};

template <typename F>
void resolve(void* handle, const char* name, F*& fn, std::string& error) {
  fn = reinterpret_cast<F*>(dlsym(handle, name));
  if (fn == nullptr && error.empty()) error = fmt::format("httpclient: libcurl lacks {}", name);
}

const Loaded& loadCurl() {
  static const Loaded* loaded = [] {
    auto* l = new Loaded();
    // Never unloaded: its global state lives as long as the process.
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      l->error = fmt::format("httpclient: cannot load libcurl: {}", why != nullptr ? why : "unknown error");
      return l;
    }
    Curl& c = l->lib;
    std::string& e = l->error;
    resolve(h, "curl_global_init", c.global_init, e);
    resolve(h, "curl_easy_init", c.easy_init, e);
    resolve(h, "curl_easy_cleanup", c.easy_cleanup, e);
    resolve(h, "curl_easy_setopt", c.easy_setopt, e);
    resolve(h, "curl_easy_getinfo", c.easy_getinfo, e);
    resolve(h, "curl_easy_strerror", c.easy_strerror, e);
    resolve(h, "curl_multi_init", c.multi_init, e);
    resolve(h, "curl_multi_add_handle", c.multi_add_handle, e);
    resolve(h, "curl_multi_remove_handle", c.multi_remove_handle, e);
    resolve(h, "curl_multi_perform", c.multi_perform, e);
    resolve(h, "curl_multi_info_read", c.multi_info_read, e);
    resolve(h, "curl_multi_poll", c.multi_poll, e);
    resolve(h, "curl_multi_wakeup", c.multi_wakeup, e);
    resolve(h, "curl_multi_cleanup", c.multi_cleanup, e);
    resolve(h, "curl_multi_setopt", c.multi_setopt, e);
    resolve(h, "curl_slist_append", c.slist_append, e);
    resolve(h, "curl_slist_free_all", c.slist_free_all, e);
    resolve(h, "curl_url", c.url, e);
    resolve(h, "curl_url_cleanup", c.url_cleanup, e);
    resolve(h, "curl_url_set", c.url_set, e);
    resolve(h, "curl_url_get", c.url_get, e);
    resolve(h, "curl_free", c.free, e);
    if (e.empty() && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) e = "httpclient: libcurl set-up failed";
    return l;
  }();
  return *loaded;
}

// The loaded library; only called once Client::Do has seen it load.
const Curl& curl() { return loadCurl().lib; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Go writes a method in errors as "Get", "Post".
std::string methodWord(std::string_view method) {
  std::string m = base::ToLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// A header value may not end the line it is on.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct URLParts {
  std::string url;     // normalised absolute form
  std::string scheme;  // lower-case
  std::string host;
};

// Parses `url`, relative to `base` when base is not empty. Any scheme parses;
// the caller decides which ones it accepts.
base::Result<URLParts> parseURL(const std::string& url, const std::string& base) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl().url(), curl().url_cleanup);
  if (!h) return base::New("httpclient: out of memory");
  if (!base.empty() && curl().url_set(h.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Errorf("invalid URL {}", base::Quote(base));
  }
  if (curl().url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Errorf("invalid URL {}", base::Quote(url));
  }
  URLParts p;
  auto part = [&](CURLUPart which, std::string* out) {
    char* v = nullptr;
    if (curl().url_get(h.get(), which, &v, 0) == CURLUE_OK && v != nullptr) *out = v;
    curl().free(v);
  };
  part(CURLUPART_URL, &p.url);
  part(CURLUPART_SCHEME, &p.scheme);
  part(CURLUPART_HOST, &p.host);
  p.scheme = base::ToLowerASCII(p.scheme);
  return p;
}

// Lets a context's end wake the transfer loop. The callback can run on
// another thread at any time, even after Unregister, so it reaches the
// multi handle only through this lock.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// State of one transfer, seen by the libcurl callbacks.
struct Transfer {
  const Request* req = nullptr;
  bool mayFollow = false;  // a redirect answer would be followed
  Response* resp = nullptr;
  size_t received = 0;
  bool cut = false;        // stopped on purpose: body cap or a redirect to follow
  bool aborted = false;    // OnBody said stop
  bool inHeaders = false;  // between a status line and the end of its header block

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.starts_with("HTTP/")) {
      // A new header block (after a 100 Continue, or the answer itself).
      t->resp->Headers.clear();
      t->resp->Status = 0;
      size_t sp = trimmed.find(' ');
      if (sp != std::string_view::npos) t->resp->Status = std::atoi(std::string(trimmed.substr(sp + 1, 3)).c_str());
      t->inHeaders = true;
      return line.size();
    }
    if (trimmed.empty()) {
      bool endedBlock = t->inHeaders;
      t->inHeaders = false;
      // A redirect that will be followed: its body is of no use, stop here.
      if (t->mayFollow && isRedirect(t->resp->Status) && !t->resp->Header("Location").empty()) {
        t->cut = true;
        return 0;
      }
      // The final answer's headers (trailers after a chunked body end no block).
      if (endedBlock && t->resp->Status >= 200 && t->req->OnHeaders &&
          !t->req->OnHeaders(t->resp->Status, t->resp->Headers)) {
        t->aborted = true;
        return 0;
      }
      return line.size();
    }
    size_t colon = trimmed.find(':');
    if (t->inHeaders && colon != std::string_view::npos) {
      t->resp->Headers.push_back({std::string(base::TrimSpace(trimmed.substr(0, colon))),
                                  std::string(base::TrimSpace(trimmed.substr(colon + 1)))});
    }
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    size_t room = t->req->MaxBody - t->received;
    size_t take = std::min(len, room);
    if (take > 0) {
      std::string_view piece(data, take);
      if (t->req->OnBody) {
        if (!t->req->OnBody(piece)) {
          t->aborted = true;
          return 0;
        }
      } else {
        // Grown as append would, but never past the cap: a body cut at the
        // cap takes the cap, not twice that.
        std::string& body = t->resp->Body;
        if (body.size() + take > body.capacity()) {
          body.reserve(std::min(std::max(body.size() + take, body.capacity() * 2), t->req->MaxBody));
        }
        body.append(piece);
      }
      t->received += take;
    }
    if (take < len) {
      t->resp->Truncated = true;
      t->cut = true;
      return 0;  // ends the transfer: the rest is never read
    }
    return len;
  }
};

}  // namespace

namespace detail {

// Idle connections by target ("scheme://host:port"). libcurl keeps a
// finished transfer's connection in the cache of the multi handle it ran
// on, so an idle connection is a multi handle of its own, handed to the
// next exchange with that target.
class Pool {
 public:
  Pool(int maxIdle, base::Duration timeout) : max_(static_cast<size_t>(maxIdle)), timeout_(timeout) {}
  ~Pool() {
    if (reaper_.joinable()) {
      reaper_.request_stop();
      reaper_.join();
    }
    for (auto& [target, list] : idle_) {
      for (auto& i : list) curl().multi_cleanup(i.multi);
    }
  }

  // The most recently used idle connection to `target`; null when none.
  CURLM* Take(const std::string& target) {
    std::vector<CURLM*> expired;
    CURLM* m = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(target);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      const auto now = base::Clock::now();
      while (!list.empty() && now - list.front().since >= timeout_) {
        expired.push_back(list.front().multi);
        list.pop_front();
      }
      if (!list.empty()) {
        m = list.back().multi;
        list.pop_back();
      }
      if (list.empty()) idle_.erase(it);
    }
    for (CURLM* e : expired) curl().multi_cleanup(e);
    return m;
  }

  // Keeps `m` idle for `target`; the oldest idle one beyond the bound closes.
  void Put(const std::string& target, CURLM* m) {
    CURLM* excess = nullptr;
    {
      std::lock_guard lock(mu_);
      auto& list = idle_[target];
      list.push_back({m, base::Clock::now()});
      if (list.size() > max_) {
        excess = list.front().multi;
        list.pop_front();
      }
      if (!reaper_.joinable()) {
        try {
          reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
        } catch (const std::system_error&) {
          // No thread to spare: idle connections then close when next
          // looked up past their time, or with the client.
        }
      }
    }
    cv_.notify_one();
    if (excess != nullptr) curl().multi_cleanup(excess);
  }

 private:
  struct Idle {
    CURLM* multi;
    base::Clock::time_point since;
  };

  // Closes each idle connection once its time is up.
  void reap(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      std::vector<CURLM*> expired;
      std::optional<base::Clock::time_point> next;
      const auto now = base::Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        while (!list.empty() && now - list.front().since >= timeout_) {
          expired.push_back(list.front().multi);
          list.pop_front();
        }
        if (!list.empty()) next = std::min(next.value_or(list.front().since + timeout_), list.front().since + timeout_);
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      if (!expired.empty()) {
        lock.unlock();
        for (CURLM* e : expired) curl().multi_cleanup(e);
        lock.lock();
        continue;
      }
      if (next) {
        cv_.wait_until(lock, stop, *next, [] { return false; });
      } else {
        cv_.wait(lock, stop, [&] { return !idle_.empty(); });
      }
    }
  }

  const size_t max_;
  const base::Duration timeout_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::deque<Idle>> idle_;  // guarded by mu_; oldest first
  std::jthread reaper_;                           // started with the first idle connection
};

}  // namespace detail

namespace {

struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  std::string_view body;  // the request's own: a large body is not copied
};

class Exchange {
 public:
  Exchange(const Options& opts, const base::Context& ctx, const Request& req, detail::Pool* pool)
      : opts_(opts), ctx_(ctx), req_(req), pool_(pool) {
    if (opts_.Timeout > base::Duration::zero()) deadline_ = base::Clock::now() + opts_.Timeout;
  }

  base::Result<Response> Run() {
    Hop hop{req_.Method.empty() ? "GET" : req_.Method, req_.URL, req_.Headers, req_.Body};
    // Nothing a caller passes on (a browser's header, say) may add lines.
    if (!IsToken(hop.method)) return base::Errorf("httpclient: invalid method {}", base::Quote(hop.method));
    for (const auto& h : hop.headers) {
      if (!IsToken(h.Name)) return base::Errorf("httpclient: invalid header field name {}", base::Quote(h.Name));
      if (!isFieldValue(h.Value)) {
        return base::Errorf("httpclient: invalid header field value for {}", base::Quote(h.Name));
      }
    }
    std::string host;
    {
      auto u = parseURL(hop.url, "");
      if (!u) return fail(hop, u.error());
      if (u->scheme != "http" && u->scheme != "https") return fail(hop, schemeError(u->scheme));
      host = u->host;
    }
    const std::string origin = host;
    int redirects = 0;
    while (true) {
      bool mayFollow = redirects < opts_.MaxRedirects;
      auto r = transfer(hop, mayFollow);
      if (!r) return r;
      std::string location = r->Header("Location");
      if (!mayFollow || !isRedirect(r->Status) || location.empty()) {
        r->URL = hop.url;
        r->Redirects = redirects;
        return r;
      }
      auto next = parseURL(location, hop.url);
      if (!next) return fail(hop, base::Wrap(next.error(), "stopped after redirect"));
      if (next->scheme != "http" && next->scheme != "https") {
        return fail(hop, base::Wrap(schemeError(next->scheme), "stopped after redirect"));
      }
      if (opts_.SameHostRedirects && !equalFold(next->host, origin)) {
        r->URL = hop.url;
        r->Redirects = redirects;
        return r;
      }
      // As browsers do: 301 and 302 turn a POST into a GET, 303 turns
      // everything but HEAD into a GET; 307 and 308 repeat the request.
      bool toGet = (r->Status == 303 && hop.method != "HEAD") ||
                   ((r->Status == 301 || r->Status == 302) && hop.method == "POST");
      if (toGet) {
        hop.method = "GET";
        hop.body = {};
        std::erase_if(hop.headers, [](const Header& h) {
          return equalFold(h.Name, "Content-Type") || equalFold(h.Name, "Content-Length");
        });
      }
      // Credentials stay with the host they were meant for.
      if (!equalFold(next->host, host)) {
        std::erase_if(hop.headers, [](const Header& h) {
          return equalFold(h.Name, "Authorization") || equalFold(h.Name, "Cookie");
        });
      }
      host = next->host;
      hop.url = next->url;
      ++redirects;
    }
  }

 private:
  base::Error fail(const Hop& hop, const base::Error& cause) const {
    return base::Wrapf(cause, "{} {}: {}", methodWord(hop.method), base::Quote(hop.url), cause.Message());
  }

  static base::Error schemeError(const std::string& scheme) {
    return base::Wrapf(ErrUnsupportedScheme, "{} {}", ErrUnsupportedScheme.Message(), base::Quote(scheme));
  }

  base::Result<Response> transfer(const Hop& hop, bool mayFollow) {
    if (auto err = ctx_.Err()) return fail(hop, err);
    long timeoutMs = 0;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - base::Clock::now());
      if (left.count() <= 0) return fail(hop, ErrTimeout);
      timeoutMs = static_cast<long>(left.count());
    }

    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl().easy_init(), curl().easy_cleanup);
    if (!easy) return fail(hop, base::New("httpclient: cannot create a transfer"));
    CURL* e = easy.get();

    Response resp;
    Transfer t;
    t.req = &req_;
    t.mayFollow = mayFollow;
    t.resp = &resp;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl().easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(e, CURLOPT_FORBID_REUSE, pool_ != nullptr ? 0L : 1L);
    if (pool_ != nullptr) {
      // libcurl's own bound on reusing a connection, should the pool's
      // reaper be late.
      auto secs = std::chrono::ceil<std::chrono::seconds>(opts_.IdleTimeout).count();
      curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(secs, 1)));
    }
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    if (timeoutMs > 0) {
      curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
      curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    } else if (opts_.ConnectTimeout > base::Duration::zero()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.ConnectTimeout).count();
      curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
    }
    if (!opts_.ProxyFromEnvironment) curl().easy_setopt(e, CURLOPT_PROXY, "");
    if (opts_.LowSpeedBytesPerSecond > 0 && opts_.LowSpeedTime > base::Duration::zero()) {
      auto secs = std::chrono::ceil<std::chrono::seconds>(opts_.LowSpeedTime).count();
      curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opts_.LowSpeedBytesPerSecond));
      curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(secs, 1)));
    }
    if (req_.VerifyTLS) {
      curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
        curl().easy_setopt(e, CURLOPT_CAINFO, f);
      }
      if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
        curl().easy_setopt(e, CURLOPT_CAPATH, d);
      }
    } else {
      curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    if (hop.method == "HEAD") {
      curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && hop.body.empty()) {
      curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (!hop.body.empty() || hop.method == "POST") {
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.empty() ? "" : hop.body.data());
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      }
      if (hop.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl().slist_free_all);
    auto add = [&](const std::string& line) {
      if (curl_slist* l = curl().slist_append(headers.get(), line.c_str())) {
        headers.release();
        headers.reset(l);
      }
    };
    bool hasExpect = false;
    bool hasType = false;
    for (const auto& h : hop.headers) {
      if (equalFold(h.Name, "Expect")) hasExpect = true;
      if (equalFold(h.Name, "Content-Type")) hasType = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      add(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value);
    }
    // No "Expect: 100-continue" wait before a body.
    if (!hasExpect) add("Expect:");
    // A body goes without a type unless the caller names one (libcurl would
    // call it a form).
    if (!hasType) add("Content-Type:");
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);

    CURLcode rc = perform(e, hop.url);
    if (auto err = ctx_.Err()) return fail(hop, err);
    if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
    if (t.aborted) return fail(hop, ErrAborted);
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(hop, ErrTimeout);
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? std::string(base::TrimSpace(errbuf)) : curl().easy_strerror(rc);
      return fail(hop, base::New(text));
    }
    long code = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) resp.Status = static_cast<int>(code);
    return resp;
  }

  // Runs the transfer on a multi handle so that the context's end wakes the
  // wait at once instead of at libcurl's next progress tick.
  CURLcode perform(CURL* e, const std::string& url) {
    // "scheme://host:port" of the normalised URL: the target a kept
    // connection serves.
    const std::string target = url.substr(0, url.find('/', url.find("://") + 3));
    CURLM* m = pool_ != nullptr ? pool_->Take(target) : nullptr;
    if (m == nullptr) {
      m = curl().multi_init();
      if (m == nullptr) return CURLE_OUT_OF_MEMORY;
      if (pool_ != nullptr) curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    }
    curl().multi_add_handle(m, e);
    auto waker = std::make_shared<Waker>();
    waker->multi = m;
    uint64_t id = ctx_.OnDone([waker] {
      std::lock_guard<std::mutex> lock(waker->mu);
      if (waker->multi != nullptr) curl().multi_wakeup(waker->multi);
    });

    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      if (curl().multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx_.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl().multi_poll(m, nullptr, 0, 1000, nullptr);
    }

    ctx_.Unregister(id);
    {
      std::lock_guard<std::mutex> lock(waker->mu);
      waker->multi = nullptr;
    }
    curl().multi_remove_handle(m, e);
    // A cleanly ended exchange leaves its connection for the next one.
    if (pool_ != nullptr && finished && result == CURLE_OK) {
      pool_->Put(target, m);
    } else {
      curl().multi_cleanup(m);
    }
    return result;
  }

  const Options& opts_;
  const base::Context& ctx_;
  const Request& req_;
  detail::Pool* pool_;  // null: no connection outlives the exchange
  std::optional<base::Clock::time_point> deadline_;
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (equalFold(h.Name, name)) return h.Value;
  }
  return "";
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  if (opts_.MaxIdlePerHost > 0) pool_ = std::make_shared<detail::Pool>(opts_.MaxIdlePerHost, opts_.IdleTimeout);
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  if (const Loaded& l = loadCurl(); !l.error.empty()) return base::New(l.error);
  return Exchange(opts_, ctx, req, pool_.get()).Run();
}

base::Result<Response> Client::Get(const base::Context& ctx, const std::string& url, Headers headers,
                                   size_t maxBody) const {
  Request req;
  req.URL = url;
  req.Headers = std::move(headers);
  req.MaxBody = maxBody;
  return Do(ctx, req);
}

base::Result<Response> Client::Post(const base::Context& ctx, const std::string& url, std::string_view contentType,
                                    std::string body, size_t maxBody) const {
  Request req;
  req.Method = "POST";
  req.URL = url;
  req.Headers.push_back({"Content-Type", std::string(contentType)});
  req.Body = std::move(body);
  req.MaxBody = maxBody;
  return Do(ctx, req);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace corvane::httpclient
