/*
 * Converts text between UTF-8 and code page 1254 one character at a time. Below 0x80 the two
 * agree; above, one table serves both ways, by index for decoding and by search for encoding.
 * NextUtf8 is the strict decoder behind both Utf8ToCp1254 and the test by which DisplayText
 * decides whether a text needs converting.
 */
#include "cardwatch/cp1254.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace cardwatch {
namespace {

// Bytes 0x80 to 0xFF; 0 where the code page defines no character.
constexpr char16_t kHigh[128] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x0000, 0x0000,  // 88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x0000, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x011E, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0130, 0x015E, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x011F, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0131, 0x015F, 0x00FF,  // F8
};

constexpr char32_t kReplacement = 0xFFFD;

// U+011F takes the two-byte branch: 0x11F >> 6 is 4, giving C4, and the low six bits, 1F, give 9F.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The next character of UTF-8 text, refusing overlong forms, surrogates
// and cut sequences.
std::optional<char32_t> NextUtf8(std::string_view text, size_t* at) {
  // Goes through uint8_t because char may be signed, which would spoil the comparisons and shifts.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // The caller must make sure that at lies inside the text. On failure it is not moved, so a
  // caller has to stop there or would loop forever.
  const uint8_t lead = byte(*at);
  if (lead < 0x80) {
    ++*at;
    return lead;
  }
  size_t extra;
  char32_t c;
  // The smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  char32_t least;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  // The last byte of the sequence sits at *at + extra and must still be inside the text.
  if (*at + extra >= text.size()) return std::nullopt;
  for (size_t i = 1; i <= extra; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(*at + i) & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  *at += extra + 1;
  return c;
}

std::optional<char> ToCp1254(char32_t c) {
  if (c < 0x80) return static_cast<char>(c);
  // Must come before the cast to 16 bits, which would cut U+1015F down to U+015F and find a wrong
  // match.
  if (c > 0xFFFF) return std::nullopt;
  // The table's zero entries cannot match, as U+0000 has already returned above.
  const auto* found = std::find(std::begin(kHigh), std::end(kHigh), static_cast<char16_t>(c));
  if (found == std::end(kHigh)) return std::nullopt;
  // U+015F is entry 126, so the byte is 0x80 + 126 = 0xFE.
  return static_cast<char>(0x80 + (found - std::begin(kHigh)));
}

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (!NextUtf8(text, &at)) return false;
  }
  return true;
}

}  // namespace

bool Utf8ToCp1254(std::string_view utf8, std::string* out) {
  // Collected aside, so that a failure halfway leaves the caller's string as it was.
  std::string result;
  for (size_t at = 0; at < utf8.size();) {
    const std::optional<char32_t> c = NextUtf8(utf8, &at);
    const std::optional<char> byte = c ? ToCp1254(*c) : std::nullopt;
    if (!byte) return false;
    result.push_back(*byte);
  }
  *out = std::move(result);
  return true;
}

std::string Cp1254ToUtf8(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const uint8_t b = static_cast<uint8_t>(ch);
    // Byte 0x81 has a zero entry and so becomes the replacement character. This direction cannot
    // fail, but such bytes are lost for a way back.
    const char32_t c = b < 0x80 ? b : (kHigh[b - 0x80] != 0 ? kHigh[b - 0x80] : kReplacement);
    AppendUtf8(c, &out);
  }
  return out;
}

std::string DisplayText(std::string_view text) {
  // UTF-8 is tried first because code page text with Turkish letters seldom forms valid sequences.
  // Where it does, UTF-8 wins: the bytes C4 9F show as the one letter U+011F, not as two
  // characters.
  return IsUtf8(text) ? std::string(text) : Cp1254ToUtf8(text);
}

}  // namespace cardwatch
