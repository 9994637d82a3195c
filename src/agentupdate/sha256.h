#pragma once

// A streaming SHA-256 for the package's files and downloads (internal).

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvane::agentupdate {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(std::string_view data) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  }
  // Lower-case hexadecimal of everything so far; call once.
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), d, &n) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[d[i] >> 4];
      out += kHex[d[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace corvane::agentupdate
