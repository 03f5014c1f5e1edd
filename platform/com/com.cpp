/*
 * Converts GUIDs to and from their braced text and defines the basic interface identifiers from
 * such text. Parsing checks the fixed layout first and only then reads digits at known offsets, so
 * the digit reader needs no bounds check of its own. The identifiers are filled in by code at
 * start-up, not by the compiler.
 */
#include "platform/com/com.h"

#include <cstdio>

namespace com {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2 * bytes hexadecimal digits at text[at] into value.
bool ReadHex(std::string_view text, size_t at, size_t bytes, uint64_t* value) {
  *value = 0;
  // Each digit shifts the earlier ones up by four bits: "C0" gives 0xC, then 0xC0. The caller
  // guarantees that the digits lie inside text.
  for (size_t i = 0; i < 2 * bytes; ++i) {
    const int digit = HexDigit(text[at + i]);
    if (digit < 0) return false;
    *value = (*value << 4) | static_cast<uint64_t>(digit);
  }
  return true;
}

}  // namespace

std::string GuidToString(const GUID& g) {
  // 38 characters and the terminator.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                g.data4[7]);
  return text;
}

bool GuidFromString(std::string_view text, GUID* guid) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return false;
  // Parsed into a local, so a bad digit halfway leaves the caller's GUID untouched.
  GUID g;
  uint64_t v = 0;
  if (!ReadHex(text, 1, 4, &v)) return false;
  g.data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 2, &v)) return false;
  g.data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 2, &v)) return false;
  g.data3 = static_cast<uint16_t>(v);
  // Offsets of the last eight bytes; the jump from 22 to 25 steps over the dash at 24.
  static constexpr size_t kAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(text, kAt[i], 1, &v)) return false;
    g.data4[i] = static_cast<uint8_t>(v);
  }
  *guid = g;
  return true;
}

GUID GuidOf(std::string_view text) {
  GUID guid;
  GuidFromString(text, &guid);
  return guid;
}

const IID IID_IUnknown = GuidOf("{00000000-0000-0000-C000-000000000046}");
const IID IID_IClassFactory = GuidOf("{00000001-0000-0000-C000-000000000046}");
const IID IID_IDispatch = GuidOf("{00020400-0000-0000-C000-000000000046}");
const IID IID_NULL = {};

}  // namespace com
