#include <limits>

#include "base/text.h"
#include "ippwire/ippwire.h"

namespace corvane::ippwire {

const base::Error ErrValueTooLong = base::New("ippwire: attribute name or value longer than 65535 bytes");

namespace {

constexpr size_t kMaxField = std::numeric_limits<uint16_t>::max();

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

base::Error tooLong(const std::string& name, const char* what, size_t size) {
  return base::Wrapf(ErrValueTooLong, "{} ({} of {}: {} bytes)", ErrValueTooLong.Message(), what, base::Quote(name),
                     size);
}

// One value record per value; values after the first carry an empty name,
// which is how a multi-valued attribute is written.
base::Error writeAttr(std::string& out, const Attr& a) {
  if (a.Values.empty()) return {};
  if (a.Name.size() > kMaxField) return tooLong(a.Name, "name", a.Name.size());
  for (const auto& v : a.Values) {
    if (v.size() > kMaxField) return tooLong(a.Name, "value", v.size());
  }
  bool first = true;
  for (const auto& v : a.Values) {
    out.push_back(static_cast<char>(a.Tag));
    if (first) {
      putU16(out, static_cast<uint16_t>(a.Name.size()));
      out += a.Name;
      first = false;
    } else {
      putU16(out, 0);
    }
    putU16(out, static_cast<uint16_t>(v.size()));
    out += v;
  }
  return {};
}

}  // namespace

std::string encodeInt(int32_t v) {
  std::string out;
  putU32(out, static_cast<uint32_t>(v));
  return out;
}

Attr Keyword(std::string name, std::vector<std::string> values) {
  return Attr{kTagKeyword, std::move(name), std::move(values)};
}
Attr URI(std::string name, std::string value) { return Attr{kTagURI, std::move(name), {std::move(value)}}; }
Attr MimeType(std::string name, std::string value) { return Attr{kTagMimeType, std::move(name), {std::move(value)}}; }
Attr Integer(std::string name, int32_t value) { return Attr{kTagInteger, std::move(name), {encodeInt(value)}}; }
Attr Boolean(std::string name, bool value) {
  return Attr{kTagBoolean, std::move(name), {std::string(1, value ? '\x01' : '\x00')}};
}

base::Result<std::string> Encode(uint16_t operation, uint32_t requestId, std::string_view printerUri,
                                 const std::vector<Attr>& opAttrs, const std::vector<Attr>& jobAttrs,
                                 std::string_view document) {
  std::string out;
  out.push_back('\x01');  // version 1.1
  out.push_back('\x01');
  putU16(out, operation);
  putU32(out, requestId);
  out.push_back(static_cast<char>(kOperationAttributesTag));
  const Attr fixed[] = {
      {kTagCharset, "attributes-charset", {"utf-8"}},
      {kTagNaturalLanguage, "attributes-natural-language", {"en"}},
      {kTagURI, "printer-uri", {std::string(printerUri)}},
  };
  for (const auto& a : fixed) {
    if (auto err = writeAttr(out, a)) return err;
  }
  for (const auto& a : opAttrs) {
    if (auto err = writeAttr(out, a)) return err;
  }
  if (!jobAttrs.empty()) {
    out.push_back(static_cast<char>(kJobAttributesTag));
    for (const auto& a : jobAttrs) {
      if (auto err = writeAttr(out, a)) return err;
    }
  }
  out.push_back(static_cast<char>(kEndOfAttributesTag));
  out.append(document);
  return out;
}

}  // namespace corvane::ippwire
