// The code-page converters of the text encodings: UTF-8 and UTF-16 are our
// own code; other code pages go through iconv.
#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/encode.h"

namespace {

// Stands in for input that cannot be decoded. It lies below 0x10000, so it takes one UTF-16 unit,
// or three bytes once AppendUtf8 has written it.
constexpr char16_t kReplacement = 0xFFFD;

bool IsUtf8CodePage(unsigned codePage) {
  // The ANSI, OEM and thread code pages are all UTF-8 here.
  return codePage == kCodePageUtf8 || codePage == kCodePageAnsi || codePage == 1 || codePage == 3;
}

// The length of a valid UTF-8 sequence at p (at most n bytes), or 0 when it
// is invalid; *bad then holds the length of its maximal invalid part.
size_t Utf8Sequence(const unsigned char* p, size_t n, uint32_t* code, size_t* bad) {
  // The caller must pass n of at least 1, because the first byte is read before any length check.
  // Both decoding loops keep to this by running only while n > 0.
  const unsigned char c = p[0];
  *bad = 1;
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t length;
  // These bounds apply to the second byte only. Narrowing them after certain lead bytes rejects
  // overlong forms, surrogates and codes above U+10FFFF without a check on the finished value.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall
  // through to the final branch and count as one bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The shift leaves just the payload bits of the lead byte: mask 0x1F for length 2, 0x0F for 3
  // and 0x07 for 4.
  uint32_t value = c & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    // Past the end a 0 is used, which lies below every lower bound, so a truncated sequence ends
    // as invalid without reading beyond n. For E2 82 at the end of the text, *bad becomes 2 and
    // both bytes share one replacement.
    const unsigned char next = i < n ? p[i] : 0;
    // The offending byte is not counted in *bad, so the caller looks at it again as a possible
    // start. E2 41 therefore gives one replacement followed by the letter A.
    if (next < low || next > high) {
      *bad = i;
      return 0;
    }
    // From the third byte on, the full continuation range is valid again.
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  *code = value;
  return length;
}

// Allocates length + 1 bytes with malloc and writes only the terminator; the caller fills in the
// rest. The block must be released with free. Null means the allocation failed.
char* NewText(size_t length) {
  auto text = static_cast<char*>(std::malloc(length + 1));
  if (text != nullptr) text[length] = '\0';
  return text;
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Decodes up to the terminating zero. An invalid part of one to three bytes yields one U+FFFD, so
// the result never has more units than the text has bytes.
std::u16string Utf8ToUtf16(const char* text) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = std::strlen(text);
  while (n > 0) {
    uint32_t code;
    size_t bad;
    const size_t length = Utf8Sequence(p, n, &code, &bad);
    if (length == 0) {
      out += kReplacement;
      p += bad;
      n -= bad;
      continue;
    }
    // Codes beyond 16 bits are split into a surrogate pair. U+1F600 less 0x10000 is 0xF600: the
    // upper bits give 0x3D and so D83D, the lower ten give 0x200 and so DE00.
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    p += length;
    n -= length;
  }
  return out;
}

// Writes the shortest form for the code and checks nothing, so surrogates must be replaced
// beforehand, as Utf16ToUtf8 does. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t code = text[i];
    // The test of i + 1 against n comes first so that a high surrogate in the last position does
    // not read past the text. When a pair is found, the ++i in the next line consumes its second
    // half; without it that half would be seen as a lone surrogate.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;
    }
    AppendUtf8(out, code);
  }
  return out;
}

// UTF-8 checked byte for byte: each invalid sequence becomes '?', so the
// result is never longer than the text.
std::string CheckedUtf8(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = std::strlen(text);
  // One allocation is enough: valid sequences are copied unchanged and an invalid part of at least
  // one byte shrinks to one.
  out.reserve(n);
  while (n > 0) {
    uint32_t code;
    size_t bad;
    const size_t length = Utf8Sequence(p, n, &code, &bad);
    if (length == 0) {
      out += '?';
      p += bad;
      n -= bad;
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
      n -= length;
    }
  }
  return out;
}

// Maps a code page number to the name given to iconv_open. The special cases come before the
// general rules. A number iconv does not know still gets a CP name, and the conversion then fails
// when it is opened.
std::string IconvName(unsigned codePage) {
  switch (codePage) {
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 51932:
      return "EUC-JP";
    case 54936:
      return "GB18030";
    case 65000:
      return "UTF-7";
    default:
      break;
  }
  // The last digit is the ISO part: 28592 gives ISO-8859-2. Parts 13 and 15 lie outside this range
  // and have cases of their own above.
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  return "CP" + std::to_string(codePage);
}

// Converts through iconv; a byte or character the other side cannot take
// becomes the replacement (U+FFFD towards UTF-16, '?' towards the code page).
bool Iconv(const std::string& to, const std::string& from, const char* in, size_t inLength, std::string* out,
           const char* replacement, size_t replacementLength, size_t unit) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char buffer[1024];
  auto* source = const_cast<char*>(in);
  size_t left = inLength;
  bool ok = true;
  while (ok) {
    char* target = buffer;
    size_t room = sizeof(buffer);
    const size_t done = iconv(cd, left > 0 ? &source : nullptr, &left, &target, &room);
    // Output is collected before the result is examined, because iconv may have converted part of
    // the input before it stopped with an error.
    out->append(buffer, sizeof(buffer) - room);
    if (done != static_cast<size_t>(-1)) {
      if (left == 0 && source != nullptr) {
        source = nullptr;  // one more call flushes any shift state
        continue;
      }
      break;
    }
    // The buffer was full, which is no failure. iconv has moved source and left past what it
    // consumed, so the next round goes on from there with an empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ is an invalid or unconvertible sequence, EINVAL one cut off at the end of the input.
    // Both are skipped by at least one byte, so the loop makes progress.
    if (errno == EILSEQ || errno == EINVAL) {
      // The unit is 1 byte for code page input and 2 for UTF-16. Limiting it to what is left keeps
      // the subtraction below from wrapping.
      size_t skip = left < unit ? left : unit;
      // A surrogate pair is one character: one replacement for both halves.
      if (unit == 2 && left >= 4) {
        char16_t first, second;
        std::memcpy(&first, source, 2);
        std::memcpy(&second, source + 2, 2);
        if (first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF) skip = 4;
      }
      source += skip;
      left -= skip;
      out->append(replacement, replacementLength);
      continue;
    }
    ok = false;
  }
  iconv_close(cd);
  return ok;
}

// Hands over a malloc copy that the caller frees. On failed allocation *out stays as it was. A
// return of 0 can also mean an empty text, so only the pointer tells the two apart.
int Deliver(const std::string& result, char** out) {
  char* text = NewText(result.size());
  if (text == nullptr) return 0;
  std::memcpy(text, result.data(), result.size());
  *out = text;
  return static_cast<int>(result.size());
}

// Same contract as Deliver, but the returned length counts UTF-16 units, not bytes, and leaves out
// the terminator.
int DeliverWide(const std::u16string& result, char16_t** out) {
  auto text = static_cast<char16_t*>(std::malloc((result.size() + 1) * sizeof(char16_t)));
  if (text == nullptr) return 0;
  std::memcpy(text, result.data(), result.size() * sizeof(char16_t));
  text[result.size()] = 0;
  *out = text;
  return static_cast<int>(result.size());
}

// Cut to capacity - 1 bytes on a character boundary.
int DeliverInto(const std::string& result, char* buffer, size_t capacity) {
  if (capacity == 0) return 0;
  size_t n = result.size() < capacity - 1 ? result.size() : capacity - 1;
  // Only a real cut needs the boundary search. result[n] is the first byte left out; while it is a
  // continuation byte, its character started earlier and must go too. With 61 E2 82 AC and
  // capacity 4, n falls from 3 to 1 and just the letter stays.
  if (n < result.size())
    while (n > 0 && (static_cast<unsigned char>(result[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, result.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

// Returns the number of units and puts a malloc text into *out. Null input, oversized input or a
// failed converter leave *out null, whereas an empty text yields an allocated empty one.
int CodePageToWide(unsigned codePage, const char* text, char16_t** out) {
  *out = nullptr;
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  if (length > INT_MAX / 4) return 0;
  std::u16string result;
  if (IsUtf8CodePage(codePage)) {
    result = Utf8ToUtf16(text);
  } else {
    std::string bytes;
    const char16_t replacement = kReplacement;
    if (!Iconv("UTF-16LE", IconvName(codePage), text, length, &bytes,
               reinterpret_cast<const char*>(&replacement), sizeof(replacement), 1))
      return 0;
    // The converter works in bytes, so the unit count is half the byte count.
    result.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  }
  // A result that reaches this limit is dropped whole, not cut, and delivered as an empty text.
  // 100 bytes of input give a limit of 256 units, 300 bytes a limit of 332.
  const size_t room = length + 32 > 256 ? length + 32 : 256;
  if (result.size() >= room) result.clear();
  return DeliverWide(result, out);
}

int WideToCodePage(unsigned codePage, const char16_t* text, char** out) {
  *out = nullptr;
  if (text == nullptr) return 0;
  const size_t length = WideLength(text);
  // Keeps the doubled length and the returned byte count within int; UTF-8 needs at most three
  // bytes for one unit.
  if (length > INT_MAX / 8) return 0;
  std::string result;
  if (IsUtf8CodePage(codePage)) {
    result = Utf16ToUtf8(text, length);
  } else if (!Iconv(IconvName(codePage), "UTF-16LE", reinterpret_cast<const char*>(text), 2 * length, &result,
                    "?", 1, 2)) {
    return 0;
  }
  // The same rule as in CodePageToWide, here in bytes from the number of units: 100 units give a
  // limit of 256, 300 units one of 632.
  const size_t room = 2 * length + 32 > 256 ? 2 * length + 32 : 256;
  if (result.size() >= room) result.clear();
  return Deliver(result, out);
}

int AnsiToWide(const char* text, char16_t** out) { return CodePageToWide(kCodePageAnsi, text, out); }
int Utf8ToWide(const char* text, char16_t** out) { return CodePageToWide(kCodePageUtf8, text, out); }
int WideToAnsi(const char16_t* text, char** out) { return WideToCodePage(kCodePageAnsi, text, out); }
int WideToUtf8(const char16_t* text, char** out) { return WideToCodePage(kCodePageUtf8, text, out); }

int Utf8ToAnsi(const char* text, char** out) {
  *out = nullptr;
  // An empty text returns with *out null, unlike in the wide converters, which allocate an empty
  // one.
  if (text == nullptr || *text == '\0') return 0;
  return Deliver(CheckedUtf8(text), out);
}

int AnsiToUtf8(const char* text, char** out) { return Utf8ToAnsi(text, out); }

int AnsiToUtf8Copy(const char* text, char* buffer, size_t capacity) {
  return DeliverInto(text != nullptr ? CheckedUtf8(text) : std::string(), buffer, capacity);
}

int Utf8ToAnsiCopy(const char* text, char* buffer, size_t capacity) {
  return AnsiToUtf8Copy(text, buffer, capacity);
}

// The caller frees the result. An empty text gives an allocated empty string; null comes back for
// null input or a failed allocation.
char* AnsiToUtf8Text(const char* text) {
  char* out = nullptr;
  if (text != nullptr) Deliver(CheckedUtf8(text), &out);
  return out;
}

// There is no size parameter: the buffer must hold the text's length plus one, which suffices
// because checking never lengthens it. The result is built first, so buffer and text may be the
// same memory.
int Utf8ToAnsiBuffer(char* buffer, const char* text) {
  const std::string result = text != nullptr ? CheckedUtf8(text) : std::string();
  std::memmove(buffer, result.data(), result.size());
  buffer[result.size()] = '\0';
  return static_cast<int>(result.size());
}

// Copies the bytes without checking their encoding. Null input leaves *out untouched, where the
// converters above set it to null.
int StringDuplicate(const char* text, char** out) {
  if (text == nullptr) return 0;
  return Deliver(text, out);
}

int StringDuplicateAnsi(const char* text, char** out) { return StringDuplicate(text, out); }
