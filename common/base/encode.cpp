/*
 * Converts bytes to and from hexadecimal, URL encoding and Base64, and builds and reads a single
 * MIME part on top of the Base64 functions. The encoders that allocate work out the exact length
 * first, get the buffer from NewText and then fill it without further checks, so the length
 * formula and the writing loop have to change together. Decoders classify characters through
 * HexValue and Base64Value, where -1 marks a character outside the alphabet. The MIME writer joins
 * header lines and body in one buffer; the reader cuts the text at the blank line, copies the
 * header values out and then decodes the body.
 */
#include "common/base/encode.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/strings.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
// The position of a character is its 6-bit value; Base64Value is the inverse, so the two must
// agree.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The padding '=' also gives -1, so the decoder drops it just like line ends and blanks.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Used for both the sizing and the writing pass of UrlEncode. Characters such as '-', '.' and '~'
// are not kept: '-' becomes "%2D".
bool KeptInUrl(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Rounds up to whole groups of three bytes: 1 to 3 bytes give 4 characters, 4 bytes give 8.
size_t Base64Length(size_t count) { return 4 * ((count + 2) / 3); }

// The encoding without terminator; text holds Base64Length(count) bytes.
void Base64Write(char* text, const uint8_t* bytes, size_t count) {
  size_t i = 0;
  for (; i + 3 <= count; i += 3, text += 4) {
    const uint32_t v =
        static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    text[0] = kBase64Alphabet[v >> 18];
    text[1] = kBase64Alphabet[(v >> 12) & 63];
    text[2] = kBase64Alphabet[(v >> 6) & 63];
    text[3] = kBase64Alphabet[v & 63];
  }
  // One or two bytes are left and are padded with zero bits. The single byte 0x4D gives v =
  // 0x4D0000, hence the indices 19 and 16 and the text "TQ==".
  if (i < count) {
    const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | (i + 1 < count ? bytes[i + 1] << 8 : 0);
    text[0] = kBase64Alphabet[v >> 18];
    text[1] = kBase64Alphabet[(v >> 12) & 63];
    text[2] = i + 1 < count ? kBase64Alphabet[(v >> 6) & 63] : '=';
    text[3] = '=';
  }
}

// Allocates one byte more than asked and puts the NUL there, so callers pass the length without
// it. It uses malloc because the buffers are released with free.
char* NewText(size_t length) {
  auto text = static_cast<char*>(std::malloc(length + 1));
  if (text != nullptr) text[length] = '\0';
  return text;
}

}  // namespace

// ---- Hexadecimal ----------------------------------------------------------

uint8_t HexToByte(const char* two) {
  auto nibble = [](char c) {
    const int v = HexValue(c);
    return v >= 0 ? v : static_cast<unsigned char>(c);
  };
  // The sum is cut to 8 bits, which matters for characters that are not digits: "G1" gives (71 <<
  // 4) + 1 = 1137, stored as 0x71.
  return static_cast<uint8_t>((nibble(two[0]) << 4) + nibble(two[1]));
}

int BytesToHex(const uint8_t* bytes, size_t count, char* text, size_t capacity) {
  // The count is tested first, so 2 * count cannot overflow in the second test. Two bytes need a
  // capacity of at least 5.
  if (count > INT_MAX / 2 || capacity <= 2 * count) return -1;
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kUpperHex[bytes[i] >> 4];
    text[2 * i + 1] = kUpperHex[bytes[i] & 15];
  }
  text[2 * count] = '\0';
  return static_cast<int>(2 * count);
}

int HexToBytes(const char* text, size_t length, uint8_t* bytes, size_t capacity) {
  // Tested before the prefix is skipped, so "0x1234" needs a capacity of 3 although only 2 bytes
  // are written.
  if (capacity < length / 2 || length / 2 > INT_MAX) return -1;
  if (length >= 3 && text[0] == '0' && text[1] == 'x') {
    text += 2;
    length -= 2;
  }
  const size_t count = length / 2;
  for (size_t i = 0; i < count; ++i) bytes[i] = HexToByte(text + 2 * i);
  return static_cast<int>(count);
}

// ---- URL encoding ---------------------------------------------------------

int UrlEncode(char** out, const uint8_t* bytes, size_t count) {
  *out = nullptr;
  size_t length = 0;
  // "a b" counts 1 + 3 + 1 = 5, the length of "a%20b".
  for (size_t i = 0; i < count; ++i) length += KeptInUrl(bytes[i]) ? 1 : 3;
  if (length > INT_MAX) return -1;
  char* text = NewText(length);
  if (text == nullptr) return -1;
  char* p = text;
  for (size_t i = 0; i < count; ++i) {
    if (KeptInUrl(bytes[i])) {
      *p++ = static_cast<char>(bytes[i]);
    } else {
      *p++ = '%';
      *p++ = kUpperHex[bytes[i] >> 4];
      *p++ = kUpperHex[bytes[i] & 15];
    }
  }
  *out = text;
  return static_cast<int>(length);
}

int UrlDecode(char** out, const char* text) {
  *out = nullptr;
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  if (length > INT_MAX) return 0;
  // Decoding never lengthens the text, so its own length is enough room.
  char* result = NewText(length);
  if (result == nullptr) return 0;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '+') {
      // The tests run left to right and a NUL is no hexadecimal digit, so a '%' at the end of the
      // text stops the check before it reads past the terminator.
      result[n++] = ' ';
    } else if (text[i] == '%' && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      result[n++] = static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else {
      result[n++] = text[i];
    }
  }
  result[n] = '\0';
  *out = result;
  return static_cast<int>(n);
}

// ---- Base64 ---------------------------------------------------------------

int Base64Encode(char* text, size_t capacity, const uint8_t* bytes, size_t count) {
  const size_t length = Base64Length(count);
  if (length > INT_MAX || capacity <= length) return -1;
  Base64Write(text, bytes, count);
  text[length] = '\0';
  return static_cast<int>(length);
}

int Base64EncodeAlloc(char** out, const uint8_t* bytes, size_t count) {
  *out = nullptr;
  const size_t length = Base64Length(count);
  if (length > INT_MAX) return -1;
  char* text = NewText(length);
  if (text == nullptr) return -1;
  Base64Write(text, bytes, count);
  *out = text;
  return static_cast<int>(length);
}

int Base64EncodeLines(char** out, const uint8_t* bytes, size_t count) {
  *out = nullptr;
  const size_t encoded = Base64Length(count);
  // Counts only breaks between lines: 64 characters need none, 68 need one. For 49 bytes the
  // length is 68 + 2 = 70, with room for 72 and the NUL.
  const size_t breaks = encoded == 0 ? 0 : (encoded - 1) / 64;
  const size_t length = encoded + 2 * breaks;
  if (length + 2 > INT_MAX) return -1;
  char* text = NewText(length + 2);
  if (text == nullptr) return -1;
  // Whole lines of 48 bytes, then the rest, each line but the last followed
  // by CR LF.
  char* p = text;
  // 48 bytes make exactly 64 characters, and as a multiple of 3 they leave no padding inside the
  // text. The test on p lets empty input enter once, so it yields just the final CR LF and a
  // length of 0.
  for (size_t done = 0; done < count || p == text; done += 48) {
    const size_t take = count - done < 48 ? count - done : 48;
    Base64Write(p, bytes + done, take);
    p += Base64Length(take);
    if (done + 48 >= count) break;
    *p++ = '\r';
    *p++ = '\n';
  }
  *p++ = '\r';
  *p++ = '\n';
  *out = text;
  return static_cast<int>(length);
}

int Base64Decode(uint8_t* out, size_t capacity, char* text, size_t length) {
  char* end = text + length;
  // Armour is recognized by a leading '-': the first line is skipped and the data ends at the next
  // '-'. Without a line feed nothing is left to decode.
  if (length > 0 && text[0] == '-') {
    char* lineFeed = static_cast<char*>(std::memchr(text, '\n', length));
    text = lineFeed != nullptr ? lineFeed + 1 : end;
    char* dash = static_cast<char*>(std::memchr(text, '-', static_cast<size_t>(end - text)));
    if (dash != nullptr) end = dash;
  }
  size_t kept = 0;
  for (char* p = text; p < end; ++p)
    if (Base64Value(static_cast<unsigned char>(*p)) >= 0) text[kept++] = *p;
  uint32_t bits = 0;
  int pending = 0;
  size_t n = 0;
  // Each character adds 6 bits and a byte is taken once 8 are pending. "TQ" gives 19 << 6 | 16 =
  // 1232 with 12 bits pending; shifted right by 4 that is 0x4D, and the last 4 bits are dropped.
  // Older bits running out of the top of the word do no harm. Writing stays behind reading, which
  // is what allows the output to share the buffer.
  for (size_t i = 0; i < kept; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(Base64Value(static_cast<unsigned char>(text[i])));
    pending += 6;
    if (pending >= 8) {
      if (n == capacity) return -1;
      pending -= 8;
      out[n++] = static_cast<uint8_t>(bits >> pending);
    }
  }
  return n > INT_MAX ? -1 : static_cast<int>(n);
}

// ---- MIME -----------------------------------------------------------------

int MimeBuildPart(bool versionLine, const char* contentType, const char* transferEncoding,
                  const char* charset, const char* name, const char* body, size_t length, char** out) {
  *out = nullptr;
  auto text = [](const char* s) { return s != nullptr ? s : ""; };
  const bool hasCharset = charset != nullptr && *charset != '\0', hasName = name != nullptr && *name != '\0';
  // The fixed header text adds up to 140 characters at most, so 256 covers it, and the name counts
  // twice because it is written as both name and filename. With this room snprintf never
  // truncates, which the running length n relies on.
  const size_t room = 256 + std::strlen(text(contentType)) + std::strlen(text(transferEncoding)) +
                      (hasCharset ? std::strlen(charset) : 0) + (hasName ? 2 * std::strlen(name) : 0) +
                      length;
  if (room > INT_MAX || length > INT_MAX) return 0;
  char* part = NewText(room);
  if (part == nullptr) return 0;
  size_t n = 0;
  auto add = [&](const char* format, const char* value) {
    n += static_cast<size_t>(std::snprintf(part + n, room + 1 - n, format, value));
  };
  if (versionLine) add("%s", "MIME-Version: 1.0\r\n");
  add("Content-Type: %s;\r\n", text(contentType));
  if (hasCharset) add("\tcharset=\"%s\"\r\n", charset);
  if (hasName) add("\tname=\"%s\"\r\n", name);
  add("Content-Transfer-Encoding: %s\r\n", text(transferEncoding));
  if (hasName) add("Content-Disposition: attachment;\r\n\tfilename=\"%s\"\r\n", name);
  add("%s", "\r\n");
  // Copied by length rather than formatted, so a body containing NUL bytes is kept whole.
  if (length > 0) std::memcpy(part + n, body, length);
  n += length;
  add("%s", "\r\n");
  *out = part;
  return static_cast<int>(n);
}

int MimeWrite(const char* contentType, const char* transferEncoding, const char* charset, const char* name,
              const uint8_t* body, size_t length, char** out) {
  *out = nullptr;
  if (transferEncoding == nullptr) return 0;
  if (StringCompareNoCase(transferEncoding, "base64") == 0) {
    char* encoded = nullptr;
    const int encodedLength = Base64EncodeLines(&encoded, body, length);
    if (encodedLength < 0) return 0;
    // The encoded length leaves out the final CR LF, and MimeBuildPart adds its own, so the part
    // ends with a single line end.
    const int result = MimeBuildPart(true, contentType, transferEncoding, nullptr, name, encoded,
                                     static_cast<size_t>(encodedLength), out);
    std::free(encoded);
    return result;
  }
  if (StringCompare(transferEncoding, "7bit") == 0 || StringCompare(transferEncoding, "8bit") == 0)
    return MimeBuildPart(true, contentType, transferEncoding, charset, name,
                         reinterpret_cast<const char*>(body), length, out);
  return 0;
}

// The keyword may match anywhere in the header, not just at the start of a line. From
// "Content-Type: text/plain;" the value is "text/plain", while inside quotes a ';' belongs to the
// value.
int MimeGetHeaderValue(const char* header, const char* keyword, char** out) {
  *out = nullptr;
  if (header == nullptr || keyword == nullptr || *keyword == '\0') return 0;
  const char* found = StringFindNoCase(header, keyword);
  if (found == nullptr) return 0;
  const char* value = found + std::strlen(keyword);
  if (*value == ' ') ++value;
  const char* end;
  if (*value == '"') {
    ++value;
    end = value;
    while (*end != '\0' && *end != '"' && *end != '\r') ++end;
  } else {
    end = value;
    while (*end != '\0' && *end != ';' && *end != '\r') ++end;
  }
  const size_t length = static_cast<size_t>(end - value);
  if (length == 0 || length > INT_MAX) return 0;
  char* result = NewText(length);
  if (result == nullptr) return 0;
  std::memcpy(result, value, length);
  *out = result;
  return static_cast<int>(length);
}

int MimeRead(char* text, size_t length, char** contentType, char** transferEncoding, char** charset,
             char** fileName, uint8_t* body, size_t capacity) {
  char** wanted[] = {contentType, charset, fileName};
  for (char** v : wanted)
    if (v != nullptr) *v = nullptr;
  if (transferEncoding != nullptr) *transferEncoding = nullptr;
  size_t split = 0;
  bool found = false;
  // The separator must be followed by at least one body byte. Testing the length first keeps
  // length - 5 from wrapping around for short texts.
  for (; length >= 5 && split <= length - 5; ++split) {
    if (std::memcmp(text + split, "\r\n\r\n", 4) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return 0;
  // Ends the header here, so the searches below cannot find a keyword in the body.
  text[split] = '\0';
  char* encoding = nullptr;
  MimeGetHeaderValue(text, "Content-Transfer-Encoding:", &encoding);
  const char* keywords[] = {"Content-Type:", "charset=", "filename="};
  // The values are copied out before the body is decoded, because the body buffer may be the text
  // itself and decoding would overwrite the header.
  for (int i = 0; i < 3; ++i)
    if (wanted[i] != nullptr) MimeGetHeaderValue(text, keywords[i], wanted[i]);
  int result = 0;
  if (encoding != nullptr && StringCompareNoCase(encoding, "base64") == 0)
    result = Base64Decode(body, capacity, text + split + 4, length - split - 4);
  if (result > 0 && transferEncoding != nullptr) {
    *transferEncoding = encoding;
    // The caller owns the string now; clearing the pointer keeps the free below from releasing it.
    encoding = nullptr;
  }
  std::free(encoding);
  // Covers a missing or different encoding, an empty body and a full output buffer alike: the
  // copied values are freed and nulled, so the caller has nothing to release.
  if (result <= 0) {
    for (char** v : wanted) {
      if (v != nullptr) {
        std::free(*v);
        *v = nullptr;
      }
    }
  }
  return result;
}
