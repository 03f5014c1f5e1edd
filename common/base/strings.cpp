/*
 * Copies, compares and searches NUL-terminated texts byte by byte; characters of several bytes
 * matter only to Utf8CutLength, which finds the cut for StringCopyN. Pointers must not be null,
 * and room in the destination is left to the caller. Copies go through memmove, so source and
 * destination may overlap.
 */
#include "common/base/strings.h"

#include <cstring>

namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

int CompareBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

// Steps back while the first byte left out is a continuation byte. For the bytes 61 C3 A9 and n =
// 2, byte 2 is A9, so n drops to 1, where C3 starts a character.
size_t Utf8CutLength(const char* text, size_t n) {
  size_t length = std::strlen(text);
  if (n >= length) return length;
  while (n > 0 && IsContinuationByte(static_cast<unsigned char>(text[n]))) --n;
  return n;
}

void StringCopy(char* destination, const char* source) {
  std::memmove(destination, source, std::strlen(source) + 1);
}

void StringCopyN(char* destination, const char* source, size_t n) {
  size_t count = Utf8CutLength(source, n);
  std::memmove(destination, source, count);
  destination[count] = '\0';
}

char* StringAppend(char* destination, const char* source) {
  StringCopy(destination + std::strlen(destination), source);
  return destination;
}

size_t StringLength(const char* text) { return std::strlen(text); }

int StringCompare(const char* a, const char* b) {
  size_t la = std::strlen(a), lb = std::strlen(b);
  int result = CompareBytes(a, b, la < lb ? la : lb);
  if (result != 0) return result;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

// Compares no further than the shorter text, so a prefix counts as equal: "abc" and "abcdef" give
// 0 with n = 5.
int StringCompareN(const char* a, const char* b, size_t n) {
  size_t la = std::strlen(a), lb = std::strlen(b);
  size_t count = n;
  if (la < count) count = la;
  if (lb < count) count = lb;
  return CompareBytes(a, b, count);
}

// Texts of different length give -1 in either order, so the result tests equality and cannot sort.
int StringCompareNoCase(const char* a, const char* b) {
  size_t la = std::strlen(a);
  if (la != std::strlen(b)) return -1;
  for (size_t i = 0; i < la; ++i) {
    char x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return static_cast<unsigned char>(x) - static_cast<unsigned char>(y);
  }
  return 0;
}

int StringCompareNoCaseN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return 1;
    if (a[i] == '\0') return 0;  // both ended together
  }
  return 0;
}

// strchr would find the terminator for '\0'; here that search finds nothing.
const char* StringFindChar(const char* text, char c) {
  return c == '\0' ? nullptr : std::strchr(text, c);
}

const char* StringFindLastChar(const char* text, char c) {
  return c == '\0' ? nullptr : std::strrchr(text, c);
}

const char* StringFind(const char* text, const char* part) {
  if (std::strlen(part) > std::strlen(text)) return nullptr;
  return std::strstr(text, part);
}

const char* StringFindNoCase(const char* text, const char* part) {
  size_t lt = std::strlen(text), lp = std::strlen(part);
  if (lp > lt) return nullptr;
  for (size_t start = 0; start + lp <= lt; ++start) {
    size_t i = 0;
    while (i < lp && FoldCase(text[start + i]) == FoldCase(part[i])) ++i;
    if (i == lp) return text + start;
  }
  return nullptr;
}
