#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agentupdate/agentupdate.h"
#include "agentupdate/sha256.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::agentupdate {

namespace {

// Decodes one text field; a null keeps it, another kind is remembered as
// the first error (decoding goes on, as for a typed JSON decoder).
void textField(const nlohmann::json& obj, const char* key, const std::string& where, std::string& out,
               base::Error& first) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) {
    if (!first) {
      first =
          base::Errorf("json: cannot unmarshal {} into field {}{} of type string", base::JSONTypeName(*it), where, key);
    }
    return;
  }
  out = it->get<std::string>();
}

void componentField(const nlohmann::json& v, const std::string& where, Component& c, base::Error& first) {
  if (!v.is_object()) {
    if (!first) {
      first = base::Errorf("json: cannot unmarshal {} into field {} of type Component", base::JSONTypeName(v),
                           where.substr(0, where.size() - 1));
    }
    return;
  }
  textField(v, "sha256", where, c.SHA256, first);
  textField(v, "url", where, c.URL, first);
  textField(v, "filename", where, c.Filename, first);
}

}  // namespace

base::Error decodeManifest(std::string_view body, Manifest& m) {
  auto j = base::ParseJSON(body);
  if (!j) return j.error();
  if (j->is_null()) return {};
  if (!j->is_object()) return base::Errorf("json: cannot unmarshal {} into Manifest", base::JSONTypeName(*j));
  base::Error first;
  textField(*j, "version", "", m.Version, first);
  textField(*j, "architecture", "", m.Architecture, first);
  textField(*j, "publishedAt", "", m.PublishedAt, first);
  if (auto it = j->find("service"); it != j->end() && !it->is_null()) componentField(*it, "service.", m.Service, first);
  if (auto it = j->find("tray"); it != j->end() && !it->is_null()) componentField(*it, "tray.", m.Tray, first);
  if (auto it = j->find("update"); it != j->end()) {
    if (it->is_null()) {
      m.Update.reset();
    } else {
      if (!m.Update) m.Update.emplace();
      componentField(*it, "update.", *m.Update, first);
    }
  }
  return first;
}

base::Result<SchemeHost> parseSchemeHost(const std::string& manifestURL) {
  auto parseErr = [&](std::string_view why) { return base::Errorf("parse {}: {}", base::Quote(manifestURL), why); };
  for (unsigned char c : manifestURL) {
    if (c < 0x20 || c == 0x7f) return parseErr("net/url: invalid control character in URL");
  }
  std::string_view rest = manifestURL;
  rest = rest.substr(0, rest.find('#'));
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'.
  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return parseErr("missing protocol scheme");
      scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  std::string host;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // A port is digits after the last ':' outside an IPv6 literal's brackets.
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      std::string_view port = authority.substr(colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9')
          return parseErr(fmt::format("invalid port {} after host", base::Quote(authority.substr(colon))));
      }
    }
    host = std::string(authority);
  }
  return SchemeHost{scheme, host};
}

base::Result<std::string> baseURLFromManifestURL(const std::string& manifestURL) {
  auto u = parseSchemeHost(manifestURL);
  if (!u) return u.error();
  if (u->scheme.empty() || u->host.empty()) return base::New("manifest-url deve ser absoluta (https://...)");
  return u->scheme + "://" + u->host;
}

std::string resolveArtifactURL(const std::string& base, const std::string& ref) {
  std::string r(base::TrimSpace(ref));
  if (r.starts_with("http://") || r.starts_with("https://")) return r;
  if (r.starts_with("/")) return base + r;
  return base + "/" + r;
}

base::Result<std::string> sha256HexFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  Sha256 digest;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return base::Errorf("read {}: {}", path, base::ErrnoText(e));
    }
    if (n == 0) break;
    digest.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  close(fd);
  return digest.Hex();
}

bool componentNeedsReplace(const Component* c, const std::string& path) {
  if (c == nullptr || c->SHA256.empty() || c->URL.empty()) return false;
  auto local = sha256HexFile(path);
  if (!local) return true;
  return base::ToLowerASCII(base::TrimSpace(*local)) != base::ToLowerASCII(base::TrimSpace(c->SHA256));
}

base::Result<std::string> artifactFileName(const std::string& filename) {
  std::string name = filename;
  if (auto sep = name.find_last_of("/\\"); sep != std::string::npos) name = name.substr(sep + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    return base::Errorf("nome de ficheiro inválido no manifesto: {}", base::Quote(filename));
  }
  return name;
}

}  // namespace corvane::agentupdate
