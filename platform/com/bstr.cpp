/*
 * Builds, measures and frees length-prefixed UTF-16 texts and converts them to and from UTF-8. A
 * BSTR points just past its prefix, so allocation, length and release must agree on the same
 * four-byte step back. The conversions go one code point at a time and put U+FFFD in place of
 * malformed input instead of stopping.
 */
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace com {
namespace {

constexpr size_t kMaxLength = 0x3FFFFFF0;  // the byte count must fit its 32-bit prefix

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One character at text[*at], advancing; U+FFFD for a bad sequence.
char32_t NextUtf8(std::string_view text, size_t* at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(*at);
  size_t extra = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, least = 0x10000;
  } else {
    ++*at;
    return 0xFFFD;
  }
  // A sequence cut off by the end gives up its lead byte only; the bytes left over are then read
  // as leads themselves, so E2 82 at the end yields two U+FFFD.
  if (*at + extra >= text.size()) {
    ++*at;
    return 0xFFFD;
  }
  for (size_t i = 1; i <= extra; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) {
      // Only the lead is skipped, so the byte that broke the sequence is read again: C3 41 gives
      // U+FFFD and then 'A'.
      ++*at;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(*at + i) & 0x3F);
  }
  *at += extra + 1;
  // Rejects overlong forms, values beyond Unicode and encoded surrogates. C0 80 decodes to 0,
  // below its least value 0x80, and is consumed whole as one U+FFFD.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  return c;
}

}  // namespace

BSTR BstrAllocLen(const OLECHAR* text, size_t length) {
  if (length > kMaxLength) return nullptr;
  // Prefix, characters and terminator share one block: two characters take 4 + 3 * 2 = 10 bytes,
  // and the prefix holds 4.
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + (length + 1) * sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(length * sizeof(OLECHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
  if (text != nullptr)
    std::memcpy(chars, text, length * sizeof(OLECHAR));
  else
    std::memset(chars, 0, length * sizeof(OLECHAR));
  chars[length] = 0;
  return chars;
}

BSTR BstrAlloc(const OLECHAR* text) {
  if (text == nullptr) return BstrAllocLen(nullptr, 0);
  return BstrAllocLen(text, std::char_traits<OLECHAR>::length(text));
}

void BstrFree(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t));
}

size_t BstrLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(text) - sizeof(uint32_t), sizeof bytes);
  return bytes / sizeof(OLECHAR);
}

std::u16string_view BstrView(BSTR text) {
  if (text == nullptr) return {};
  return {text, BstrLen(text)};
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const char32_t c = NextUtf8(text, &at);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of
      // i skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

BSTR BstrFromUtf8(std::string_view text) {
  const std::u16string wide = Utf8ToUtf16(text);
  // Passing the length keeps embedded zeros, at which BstrAlloc would stop.
  return BstrAllocLen(wide.data(), wide.size());
}

std::string BstrToUtf8(BSTR text) { return Utf16ToUtf8(BstrView(text)); }

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  // Equal sizes also keep the index into b within range below.
  if (a.size() != b.size()) return false;
  const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace com
