#include <fmt/format.h>

#include "base/text.h"
#include "ippwire/ippwire.h"

namespace corvane::ippwire {

const base::Error ErrShortResponse = base::New("ippwire: response shorter than an IPP header");

namespace {

constexpr size_t kHeaderSize = 8;

uint16_t getU16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}

uint32_t getU32(std::string_view d, size_t at) { return (uint32_t{getU16(d, at)} << 16) | getU16(d, at + 2); }

// Reads a 2-byte length and that many bytes at *pos; false (and *pos
// unchanged) when the data ends inside either piece.
bool readField(std::string_view d, size_t* pos, std::string_view* out) {
  if (d.size() - *pos < 2) return false;
  size_t n = getU16(d, *pos);
  if (d.size() - *pos - 2 < n) return false;
  *out = d.substr(*pos + 2, n);
  *pos += 2 + n;
  return true;
}

const AttrMap kEmptyGroup;

}  // namespace

const AttrMap& Response::Group(uint8_t tag) const {
  auto it = Groups.find(tag);
  return it == Groups.end() ? kEmptyGroup : it->second;
}

std::string Response::First(uint8_t tag, const std::string& name) const {
  const auto& g = Group(tag);
  auto it = g.find(name);
  if (it == g.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string StatusString(uint16_t status) { return fmt::format("0x{:04x}", status); }

std::string DecodeValue(uint8_t tag, std::string_view value) {
  if ((tag == kTagInteger || tag == kTagEnum) && value.size() == 4) {
    return std::to_string(static_cast<int32_t>(getU32(value, 0)));
  }
  if (tag == kTagBoolean && value.size() == 1) return value[0] != 0 ? "1" : "0";
  return std::string(base::TrimSpace(value));
}

base::Result<Response> ParseResponse(std::string_view d) {
  if (d.size() < kHeaderSize) return ErrShortResponse;
  Response r;
  r.Version = getU16(d, 0);
  r.Status = getU16(d, 2);
  r.RequestID = getU32(d, 4);

  AttrMap* group = nullptr;
  std::string name;
  size_t pos = kHeaderSize;
  while (pos < d.size()) {
    uint8_t tag = static_cast<uint8_t>(d[pos++]);
    if (tag < 0x10) {
      if (tag == kEndOfAttributesTag) break;
      group = &r.Groups[tag];
      name.clear();
      continue;
    }
    std::string_view n, v;
    if (!readField(d, &pos, &n) || !readField(d, &pos, &v)) break;
    if (!n.empty()) name.assign(n);
    if (group != nullptr && !name.empty()) (*group)[name].push_back(DecodeValue(tag, v));
  }
  return r;
}

}  // namespace corvane::ippwire
