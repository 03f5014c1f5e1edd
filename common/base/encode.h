// Text encodings at the suite's borders: hexadecimal, URL encoding, Base64
// (with line breaks and PEM armour), code pages and a small MIME part writer
// and reader. A result that is a new buffer is allocated with malloc and
// belongs to the caller, who frees it with free(); functions that fill a
// caller buffer take its capacity. Absent input gives an absent result.
//
// "ANSI" is UTF-8 on this system: the ANSI converters keep their interfaces
// and check the text, replacing each invalid UTF-8 sequence with '?'. Wide
// texts are UTF-16 (char16_t). A code page given by number goes through
// iconv.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Hexadecimal ----------------------------------------------------------

// Two characters, each a hexadecimal digit of either case; a character that
// is not one contributes its own code.
uint8_t HexToByte(const char* two);
// Upper-case pairs and a NUL: 2 x count, or -1 when the capacity is not
// larger than 2 x count.
int BytesToHex(const uint8_t* bytes, size_t count, char* text, size_t capacity);
// A leading "0x" is skipped (texts of 3 characters or more); a last odd
// character is ignored. The byte count, or -1 when the capacity is below
// length / 2.
int HexToBytes(const char* text, size_t length, uint8_t* bytes, size_t capacity);

// ---- URL encoding ---------------------------------------------------------

// Digits, A-Z, a-z and '_' stay; every other byte becomes "%XX". The length,
// or -1 when memory runs out.
int UrlEncode(char** out, const uint8_t* bytes, size_t count);
// '+' becomes a blank, "%XX" (either case) that byte; a '%' without two
// hexadecimal digits is kept as it is. The length (the result is also
// NUL-terminated), or 0 when memory runs out.
int UrlDecode(char** out, const char* text);

// ---- Base64 ---------------------------------------------------------------

// NUL-terminated; -1 unless the capacity exceeds 4 x ceil(count / 3).
int Base64Encode(char* text, size_t capacity, const uint8_t* bytes, size_t count);
int Base64EncodeAlloc(char** out, const uint8_t* bytes, size_t count);
// CR LF after every 64 characters when more follow, and CR LF at the end;
// the returned length does not count that final CR LF.
int Base64EncodeLines(char** out, const uint8_t* bytes, size_t count);
// Skips PEM armour, drops every character outside the alphabet (the text is
// changed in place) and decodes; leftover bits are dropped. The byte count,
// or -1 when the output is full before the text ends. The output may lie
// at or before the text in the same buffer.
int Base64Decode(uint8_t* out, size_t capacity, char* text, size_t length);

// ---- Code pages -----------------------------------------------------------

constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageUtf8 = 65001;

// Each returns the length of its NUL-terminated result (without the NUL).
int CodePageToWide(unsigned codePage, const char* text, char16_t** out);
// A result longer than the larger of 256 and 2 x length + 32 bytes is empty.
int WideToCodePage(unsigned codePage, const char16_t* text, char** out);
int AnsiToWide(const char* text, char16_t** out);
int Utf8ToWide(const char* text, char16_t** out);
int WideToAnsi(const char16_t* text, char** out);
int WideToUtf8(const char16_t* text, char** out);
// Empty or absent input: no buffer, 0.
int Utf8ToAnsi(const char* text, char** out);
int AnsiToUtf8(const char* text, char** out);
// The same conversions into the caller's buffer (a private copy of the
// result is cut at a character boundary to fit): the length.
int AnsiToUtf8Copy(const char* text, char* buffer, size_t capacity);
int Utf8ToAnsiCopy(const char* text, char* buffer, size_t capacity);
// The converted text as a new buffer (null for absent input).
char* AnsiToUtf8Text(const char* text);
// Into the caller's buffer, which may be the text itself (the result is
// never longer); NUL-terminated.
int Utf8ToAnsiBuffer(char* buffer, const char* text);
// A new copy; null text gives 0 and leaves *out untouched.
int StringDuplicate(const char* text, char** out);
int StringDuplicateAnsi(const char* text, char** out);

// ---- MIME -----------------------------------------------------------------

// "base64" (any case) encodes the body in lines and writes no charset;
// "7bit" and "8bit" write it as it is; any other encoding writes nothing
// and returns 0.
int MimeWrite(const char* contentType, const char* transferEncoding, const char* charset, const char* name,
              const uint8_t* body, size_t length, char** out);
int MimeBuildPart(bool versionLine, const char* contentType, const char* transferEncoding,
                  const char* charset, const char* name, const char* body, size_t length, char** out);
// Reads one part (the text is changed in place) and decodes a Base64 body
// into the body buffer, which may be the text itself. The out-parameters
// for the header values may be null. The body length; otherwise 0 (or -1
// from the decoder) with every header value cleared.
int MimeRead(char* text, size_t length, char** contentType, char** transferEncoding, char** charset,
             char** fileName, uint8_t* body, size_t capacity);
// The value after the first occurrence of the keyword (compared without
// regard to ASCII case): one blank skipped, a quoted value to the next
// quote, else to the next ';', CR or the end. An empty value: no buffer, 0.
int MimeGetHeaderValue(const char* header, const char* keyword, char** out);
