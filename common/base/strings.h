// Text functions on NUL-terminated 8-bit texts, used across the common
// library. Case folding is ASCII only. None allocates; all accept empty texts.
#pragma once

#include <cstddef>

void StringCopy(char* destination, const char* source);
// Copies at most n characters and always terminates: destination holds n + 1
// bytes. A cut never splits a UTF-8 sequence.
void StringCopyN(char* destination, const char* source, size_t n);
char* StringAppend(char* destination, const char* source);
size_t StringLength(const char* text);
int StringCompare(const char* a, const char* b);
int StringCompareN(const char* a, const char* b, size_t n);
int StringCompareNoCase(const char* a, const char* b);
int StringCompareNoCaseN(const char* a, const char* b, size_t n);
const char* StringFindChar(const char* text, char c);
const char* StringFindLastChar(const char* text, char c);
const char* StringFind(const char* text, const char* part);
const char* StringFindNoCase(const char* text, const char* part);

// ASCII case folding, the only folding the suite does.
constexpr char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The number of bytes of the first n bytes of text that end on a UTF-8
// character boundary (n itself when byte n starts a character or is the end).
size_t Utf8CutLength(const char* text, size_t n);
