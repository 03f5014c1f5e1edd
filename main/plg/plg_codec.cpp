/*
 * Converts values between the page's text forms and owned strings or byte vectors. The encoders
 * and the URL decoder return malloc buffers, which are copied, overwritten and freed here; Base64
 * decoding writes straight into the caller's vector. Output containers are wiped before they are
 * refilled.
 */
#include "main/plg/plg_codec.h"

#include <string.h>

#include <cstdlib>
#include <cstring>

#include "common/base/encode.h"
#include "common/base/strings.h"

namespace {

// Takes a text the encoders made with malloc.
bool TakeText(char* text, int length, std::string* out) {
  // Owns text from here on and frees it on both paths; a null pointer or negative length counts as
  // failure and leaves out empty.
  PlgWipe(out);
  if (text == nullptr || length < 0) {
    std::free(text);
    return false;
  }
  out->assign(text, static_cast<size_t>(length));
  explicit_bzero(text, static_cast<size_t>(length));
  std::free(text);
  return true;
}

}  // namespace

bool PlgFlagValue(const char* value) {
  if (value == nullptr) return false;
  return StringCompare(value, "1") == 0 || StringCompareNoCase(value, "true") == 0 ||
         StringCompareNoCase(value, "yes") == 0;
}

bool PlgSetFlag(std::span<const PlgFlagName> table, const char* name, const char* value, uint32_t* flags) {
  for (const PlgFlagName& flag : table) {
    if (StringCompareNoCase(name, flag.name) != 0) continue;
    *flags = PlgFlagValue(value) ? *flags | flag.bit : *flags & ~flag.bit;
    return true;
  }
  return false;
}

const char* PlgAfterLastSemicolon(const char* value) {
  if (value == nullptr) return "";
  const char* last = std::strrchr(value, ';');
  // "A;B;C" gives "C", and a text ending in ';' gives an empty one. The result points into value.
  return last != nullptr ? last + 1 : value;
}

bool PlgBase64Encode(const uint8_t* bytes, size_t length, std::string* out) {
  char* text = nullptr;
  const int n = Base64EncodeAlloc(&text, bytes, length);
  return TakeText(text, n, out);
}

bool PlgUrlEncode(const uint8_t* bytes, size_t length, std::string* out) {
  char* text = nullptr;
  const int n = UrlEncode(&text, bytes, length);
  return TakeText(text, n, out);
}

bool PlgBase64Decode(const char* text, std::vector<uint8_t>* out) {
  PlgWipe(out);
  // Null counts as an empty value, not as an error.
  if (text == nullptr) return true;
  // The decoder works in place on its own copy.
  std::string copy(text);
  // Four characters give at most three bytes, and the extra 3 cover an incomplete last group: 10
  // characters reserve 9 bytes, enough for 7.
  out->resize(copy.size() / 4 * 3 + 3);
  const int n = Base64Decode(out->data(), out->size(), copy.data(), copy.size());
  PlgWipe(&copy);
  if (n < 0) {
    PlgWipe(out);
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return true;
}

bool PlgUrlDecode(const char* text, std::vector<uint8_t>* out) {
  PlgWipe(out);
  if (text == nullptr) return true;
  char* decoded = nullptr;
  const int n = UrlDecode(&decoded, text);
  if (decoded == nullptr) return false;
  out->assign(reinterpret_cast<uint8_t*>(decoded), reinterpret_cast<uint8_t*>(decoded) + n);
  explicit_bzero(decoded, static_cast<size_t>(n));
  std::free(decoded);
  return true;
}

void PlgWipe(std::string* text) {
  // The capacity is wiped, not just the size, because a shorter text may have left the tail of a
  // longer one behind.
  explicit_bzero(text->data(), text->capacity());
  text->clear();
}

void PlgWipe(std::vector<uint8_t>* bytes) {
  if (bytes->capacity() > 0) explicit_bzero(bytes->data(), bytes->capacity());
  bytes->clear();
}
