#pragma once

// IPP/1.1 messages in the binary encoding of RFC 8010, without transport:
// callers post the bytes over HTTP themselves (application/ipp).
//
// Encode writes a request; ParseResponse reads a response leniently, turning
// every value into text and keeping whatever it read before the data ended.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::ippwire {

// Delimiter tags (below 0x10).
inline constexpr uint8_t kOperationAttributesTag = 0x01;
inline constexpr uint8_t kJobAttributesTag = 0x02;
inline constexpr uint8_t kEndOfAttributesTag = 0x03;
inline constexpr uint8_t kPrinterAttributesTag = 0x04;

// Value tags used by the constructors below.
inline constexpr uint8_t kTagInteger = 0x21;
inline constexpr uint8_t kTagBoolean = 0x22;
inline constexpr uint8_t kTagEnum = 0x23;
inline constexpr uint8_t kTagKeyword = 0x44;
inline constexpr uint8_t kTagURI = 0x45;
inline constexpr uint8_t kTagCharset = 0x47;
inline constexpr uint8_t kTagNaturalLanguage = 0x48;
inline constexpr uint8_t kTagMimeType = 0x49;

// One attribute to encode. Each value's bytes are written as they stand: an
// integer travels as its 4 big-endian bytes (see Integer).
struct Attr {
  uint8_t Tag = 0;
  std::string Name{};
  std::vector<std::string> Values{};
};

// attribute name -> values in the order they came.
using AttrMap = std::map<std::string, std::vector<std::string>>;

// One parsed response.
struct Response {
  uint16_t Version = 0;  // major in the high byte
  uint16_t Status = 0;
  uint32_t RequestID = 0;
  // delimiter tag -> that group's attributes; a repeated group adds to the first.
  std::map<uint8_t, AttrMap> Groups{};

  // True for the successful-ok range (status below 0x100).
  bool Success() const { return Status < 0x100; }
  // The group of that delimiter tag; an absent group reads as empty.
  const AttrMap& Group(uint8_t tag) const;
  // The first value of `name` in that group, or "".
  std::string First(uint8_t tag, const std::string& name) const;
};

// "ippwire: response shorter than an IPP header"
extern const base::Error ErrShortResponse;
// Encode refuses an attribute whose name or value is longer than the 2-byte
// length field can say (65535 bytes) rather than write a wrong length.
extern const base::Error ErrValueTooLong;

// "0x%04x": "0x0000", "0x0406".
std::string StatusString(uint16_t status);

// A request: version 1.1, the operation, the request id, an operation group
// holding attributes-charset "utf-8", attributes-natural-language "en",
// printer-uri and `op_attrs`; a job group only when `job_attrs` is not empty;
// the end tag; then `document` as it is.
base::Result<std::string> Encode(uint16_t operation, uint32_t requestId, std::string_view printerUri,
                                 const std::vector<Attr>& opAttrs, const std::vector<Attr>& jobAttrs,
                                 std::string_view document = {});

// Parses a response. Only input shorter than the 8-byte header is an error
// (ErrShortResponse); attribute data that ends early or is malformed ends
// parsing quietly with everything read so far. Bytes after the end tag (a
// document) are ignored. Never reads outside `data`.
base::Result<Response> ParseResponse(std::string_view data);

// One value as text: integer and enum of exactly 4 bytes as signed decimal,
// boolean of exactly 1 byte as "1"/"0", everything else as its bytes with
// surrounding white space removed (out-of-band values give "").
std::string DecodeValue(uint8_t tag, std::string_view value);

// Attribute constructors.
Attr Keyword(std::string name, std::vector<std::string> values);  // 0x44
Attr URI(std::string name, std::string value);                    // 0x45
Attr MimeType(std::string name, std::string value);               // 0x49
Attr Integer(std::string name, int32_t value);                    // 0x21, 4 bytes big-endian
Attr Boolean(std::string name, bool value);                       // 0x22, one byte 0x01/0x00

// The 4-byte big-endian two's-complement form of v.
std::string encodeInt(int32_t v);

}  // namespace corvane::ippwire
