/*
 * Measures, reads and writes DER elements, turns object identifiers into dotted text and back, and
 * holds the input copies of the record codecs. GetLength measures one element against the bytes
 * available, and DerGetValue and DerNextElement turn its answer into pointers into the caller's
 * buffer, so results live no longer than that buffer. On the writing side InsertHead shifts
 * content that already stands at the buffer's start, which lets a nested structure be finished
 * from the inside outwards. Two alias tables map attribute names to OIDs, one for encoding and one
 * for name filters. CDer wipes its two copies before they are replaced or destroyed.
 */
#include "common/der/der.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/base/strings.h"
#include "common/base/trace.h"

namespace {

// Counts the tag, the first length byte and the extra length bytes of the long form: content of
// 127 bytes needs 2, 128 needs 3, 65535 needs 4.
size_t HeadSize(size_t contentLength) {
  if (contentLength < 0x80) return 2;
  if (contentLength < 0x100) return 3;
  if (contentLength < 0x10000) return 4;
  if (contentLength < 0x1000000) return 5;
  return 6;
}

// Moves the content right and writes the head in front of it; false when
// the TLV does not fit into the capacity.
bool InsertHead(uint8_t tag, size_t contentLength, uint8_t* buffer, size_t capacity, size_t* total) {
  // A longer content would need more than four length bytes, which HeadSize does not count and
  // GetLength refuses to read.
  if (contentLength > 0xFFFFFFFFu) return false;
  size_t head = HeadSize(contentLength);
  // The content is compared first, so the subtraction cannot wrap below zero.
  if (contentLength > capacity || head > capacity - contentLength) return false;
  // The old and new ranges overlap, and the head is about to cover the first content bytes, so the
  // move has to come before any head byte is written.
  std::memmove(buffer + head, buffer, contentLength);
  buffer[0] = tag;
  if (head == 2) {
    buffer[1] = static_cast<uint8_t>(contentLength);
  } else {
    // In the long form the first byte holds 0x80 plus the number of length bytes. A content of 300
    // bytes (0x012C) has a head of 4, so count is 2 and the length is written as 82 01 2C.
    size_t count = head - 2;
    buffer[1] = static_cast<uint8_t>(0x80 | count);
    for (size_t i = 0; i < count; ++i)
      buffer[2 + i] = static_cast<uint8_t>(contentLength >> (8 * (count - 1 - i)));
  }
  *total = head + contentLength;
  return true;
}

// Copies data to the start of out and puts the head in front, silently.
bool CopyWithHead(uint8_t tag, const uint8_t* data, size_t length, uint8_t* out, size_t* capacity) {
  if (length > *capacity) return false;
  // Skipping the move for an empty content allows data to be null then.
  if (length > 0) std::memmove(out, data, length);
  // The capacity goes in by value and the same variable receives the TLV length. On failure it
  // keeps the capacity.
  return InsertHead(tag, length, out, *capacity, capacity);
}

// Returns the content length, with the head size through headSize, and calls itself for the
// elements inside an indefinite length. A successful answer guarantees that head plus content lie
// within available, which lets callers advance by that sum without another check.
int64_t GetLength(const uint8_t* tlv, size_t available, size_t* headSize, int depth) {
  if (tlv == nullptr || available < 2) return kDerBadEncoding;
  uint8_t first = tlv[1];
  size_t head = 2;
  uint64_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    // Indefinite: measure the elements up to the end-of-contents bytes,
    // which count as content.
    if (depth >= kDerMaxIndefiniteDepth) return kDerBadEncoding;
    // For 30 80 02 01 05 00 00 the walk starts at 2, steps over the three-byte integer to 5 and
    // finds the two zero bytes there.
    size_t position = 2;
    for (;;) {
      // Cannot wrap: an accepted element never reaches past available, so position stays at or
      // below it.
      if (available - position < 2) return kDerBadEncoding;
      if (tlv[position] == 0 && tlv[position + 1] == 0) break;
      size_t elementHead = 0;
      int64_t element = GetLength(tlv + position, available - position, &elementHead, depth + 1);
      // The sign has to be tested before the cast below, or an error code would become a huge
      // step.
      if (element < 0) return kDerBadEncoding;
      // An element's head is at least two bytes, so the walk moves forward on every pass.
      position += elementHead + static_cast<size_t>(element);
    }
    // The position also counts the two head bytes, and the two end-of-contents bytes are still to
    // be added, so both cancel out. In the example above the length is 5: three bytes of integer
    // and two zeros.
    length = position;
  } else {
    size_t count = first & 0x7F;
    // More than four length bytes are never needed and would overflow.
    if (count > 4 || count + 2 > available) return kDerBadEncoding;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | tlv[2 + i];
    head = count + 2;
  }
  // The head is known to fit by now, so the subtraction cannot wrap.
  if (length > available - head) return kDerBadEncoding;
  if (headSize != nullptr) *headSize = head;
  return static_cast<int64_t>(length);
}

// One row of the name tables below: an attribute name and its dotted OID.
struct OidAlias {
  const char* name;
  const char* oid;
};

constexpr OidAlias kTextToOidAliases[] = {
    {"cn", "2.5.4.3"}, {"CN", "2.5.4.3"},           {"s", "2.5.4.4"},   {"S", "2.5.4.4"},  {"sn", "2.5.4.5"},
    {"SN", "2.5.4.5"}, {"serialNumber", "2.5.4.5"}, {"c", "2.5.4.6"},   {"C", "2.5.4.6"},  {"o", "2.5.4.10"},
    {"O", "2.5.4.10"}, {"ou", "2.5.4.11"},          {"OU", "2.5.4.11"}, {"t", "2.5.4.12"}, {"T", "2.5.4.12"},
    {"g", "2.5.4.42"}, {"G", "2.5.4.42"},
};

// Compared without regard to case; "sn" is the surname here.
constexpr OidAlias kFilterNames[] = {
    {"c", "2.5.4.6"},
    {"cn", "2.5.4.3"},
    {"o", "2.5.4.10"},
    {"ou", "2.5.4.11"},
    {"sn", "2.5.4.4"},
    {"g", "2.5.4.42"},
    {"e", "1.2.840.113549.1.9.1"},
    {"serialNumber", "2.5.4.5"},
    {"l", "2.5.4.7"},
};

// Checked after each digit, so the 64-bit sum in OidTextToContent cannot overflow however long the
// digits run.
constexpr uint64_t kMaxArc = 0x7FFFFFFF;

// Parses "a.b.c" into the base-128 content; false when the text is no
// identifier we can write (bad digits, first arcs out of range).
bool OidTextToContent(const char* text, uint8_t* content, size_t capacity, size_t* length) {
  uint64_t arcs[2] = {0, 0};
  size_t arcCount = 0;
  size_t written = 0;
  const char* p = text;
  for (;;) {
    // An arc starts with a digit, which refuses empty text, "1..2" and a dot at the end.
    if (*p < '0' || *p > '9') return false;
    uint64_t arc = 0;
    while (*p >= '0' && *p <= '9') {
      arc = arc * 10 + static_cast<uint64_t>(*p - '0');
      if (arc > kMaxArc) return false;
      ++p;
    }
    uint64_t value = arc;
    bool emit = true;
    // The first two arcs share one encoded number, so the first is held back until the second is
    // known: 1.2 becomes 42 (0x2A) and 2.5 becomes 85 (0x55).
    if (arcCount < 2) {
      arcs[arcCount] = arc;
      emit = arcCount == 1;
      if (arcCount == 0 && arc > 2) return false;
      if (arcCount == 1) {
        // Below the roots 0 and 1 the second arc must stay under 40, or the joined number would
        // read back as another pair.
        if (arcs[0] < 2 && arc >= 40) return false;
        value = arcs[0] * 40 + arc;
      }
    }
    ++arcCount;
    if (emit) {
      // The 7-bit groups come out lowest first and are written back in reverse, with the top bit
      // set on all but the last byte. For 311 the groups are 37 and 02, written as 82 37.
      uint8_t groups[10];
      size_t count = 0;
      do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
      } while (value != 0);
      if (written + count > capacity) return false;
      while (count > 0) {
        --count;
        content[written++] = static_cast<uint8_t>(groups[count] | (count > 0 ? 0x80 : 0));
      }
    }
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
  }
  // A single arc was held back and never written, so it makes no identifier.
  if (arcCount < 2) return false;
  *length = written;
  return true;
}

// Appends formatted text; on overflow the cut text stays, terminated.
bool AppendText(char* text, size_t capacity, size_t* position, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool AppendText(char* text, size_t capacity, size_t* position, const char* format, ...) {
  if (*position >= capacity) return false;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text + *position, capacity - *position, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted to write, without the terminator, so a result equal to
  // the room left already means a cut. With capacity 32 and position 30, ".12" wants 3 characters
  // but there is room for one and the terminator.
  if (n < 0 || static_cast<size_t>(n) >= capacity - *position) {
    *position = capacity - 1;
    return false;
  }
  *position += static_cast<size_t>(n);
  return true;
}

// The attribute's OID text for a filter name.
std::string FilterOid(const std::string& name) {
  char text[kDerOidTextSize];
  GetObjectIdentifier(name.c_str(), text, sizeof(text));
  return text;
}

}  // namespace

// Length is read before it is overwritten, and a failure leaves both it and the buffer as they
// were.
DerResult DerPutHead(uint8_t tag, uint8_t* buffer, size_t* length, size_t capacity) {
  if (!InsertHead(tag, *length, buffer, capacity, length)) return kDerBufferTooSmall;
  return kDerOk;
}

DerResult DerAddHead(uint8_t tag, size_t contentLength, uint8_t* buffer, size_t* capacity) {
  if (!InsertHead(tag, contentLength, buffer, *capacity, capacity)) {
    Trace("DER - Buffer too small, failed to add tag length for value (0x%x)", tag);
    return kDerBufferTooSmall;
  }
  return kDerOk;
}

// The value's bytes become the content as they stand, so a value that holds a whole TLV ends up
// nested inside the new tag.
DerResult DerEncodeValue(uint8_t tag, const DerValue& value, uint8_t* buffer, size_t* capacity) {
  return DerEncodeBuffer(tag, value.data, value.length, buffer, capacity);
}

DerResult DerEncodeBuffer(uint8_t tag, const uint8_t* data, size_t length, uint8_t* buffer,
                          size_t* capacity) {
  if (length > *capacity) {
    Trace("DER - Buffer too small, no space for value (0x%x)", tag);
    return kDerBufferTooSmall;
  }
  // The data may already lie in the buffer, even overlapping its new place. If the head then fails
  // to fit, the buffer has been changed but the capacity has not.
  if (length > 0) std::memmove(buffer, data, length);
  DerResult result = DerAddHead(tag, length, buffer, capacity);
  if (result != kDerOk) Trace("DER - Failed to encode head (0x%x)", tag);
  return result;
}

// Gives the same bytes as DerEncodeBuffer, but leaves no trace when the buffer is too small.
DerResult DerEncodePrimitive(uint8_t tag, const uint8_t* data, size_t length, uint8_t* out,
                             size_t* capacity) {
  return CopyWithHead(tag, data, length, out, capacity) ? kDerOk : kDerBufferTooSmall;
}

DerResult DerEncodeBitStringAligned(uint8_t tag, const uint8_t* data, size_t length, uint8_t* out,
                                    size_t* capacity) {
  // Equality is refused too, because the unused-bits byte needs a place besides the data.
  if (length >= *capacity) return kDerBufferTooSmall;
  // The data moves before the zero is stored, since it may start at out itself. Three data bytes
  // give a content of 4 and a TLV of 6 bytes.
  if (length > 0) std::memmove(out + 1, data, length);
  out[0] = 0;
  return InsertHead(tag, length + 1, out, *capacity, capacity) ? kDerOk : kDerBufferTooSmall;
}

// Starts the recursion at depth 0 and traces here, so a fault deep in nested elements is reported
// once and not once per level.
int64_t DerGetLength(const uint8_t* tlv, size_t available, size_t* headSize) {
  int64_t length = GetLength(tlv, available, headSize, 0);
  if (length < 0) Trace("Der - Invalid length encoding");
  return length;
}

// Leaves the tag unchecked; callers that expect one compare it themselves. The content points into
// the caller's bytes, and nothing is stored on failure.
DerResult DerGetValue(const uint8_t* tlv, size_t available, const uint8_t** content, size_t* contentLength,
                      size_t* headSize) {
  size_t head = 0;
  int64_t length = DerGetLength(tlv, available, &head);
  if (length < 0) return static_cast<DerResult>(length);
  *content = tlv + head;
  *contentLength = static_cast<size_t>(length);
  if (headSize != nullptr) *headSize = head;
  return kDerOk;
}

// The element keeps its head, so it can be passed straight to a decoder that checks the tag.
// Callers loop until left is 0, as a call with fewer than two bytes left fails. On failure the
// position and the count stay where they were.
DerResult DerNextElement(const uint8_t** position, size_t* left, DerValue* element) {
  size_t head = 0;
  int64_t length = DerGetLength(*position, *left, &head);
  if (length < 0) return static_cast<DerResult>(length);
  size_t size = head + static_cast<size_t>(length);
  *element = {*position, size};
  *position += size;
  *left -= size;
  return kDerOk;
}

DerResult DerGetContent(const uint8_t* tlv, size_t length, DerValue* result, uint8_t expectedTag) {
  // Tag 0 means the caller already holds a bare content, which is handed back whole.
  if (expectedTag == 0) {
    *result = {tlv, length};
  } else if (length >= 2 && tlv[0] == expectedTag && tlv[1] == length - 2) {
    *result = {tlv + 2, length - 2};
  }
  return kDerOk;
}

// With expectedTag 0 the bytes are taken as a bare content. Otherwise the length byte must match
// the input exactly, so bytes after the element are refused as well.
DerResult DerGetInteger(const uint8_t* tlv, size_t length, DerInteger* result, uint8_t expectedTag) {
  const uint8_t* content = tlv;
  size_t contentLength = length;
  if (expectedTag != 0) {
    if (length < 1) return kDerBadEncoding;
    if (tlv[0] != expectedTag) return kDerWrongTag;
    if (length < 2 || tlv[1] != length - 2) return kDerBadEncoding;
    content = tlv + 2;
    contentLength = length - 2;
  }
  // The result is 32 bits wide, so at most four content bytes are taken, a leading zero byte
  // included.
  if (contentLength > 4) {
    Trace("Der - Integer too big");
    return kDerBadEncoding;
  }
  uint32_t value = 0;
  for (size_t i = 0; i < contentLength; ++i) value = (value << 8) | content[i];
  result->value = value;
  // Tells a decoded zero from a field that was never read.
  result->present = true;
  return kDerOk;
}

DerResult DerEncodeInteger(uint8_t tag, uint32_t value, uint8_t* out, size_t* capacity) {
  // Starting at one byte gives zero a content of 00, and stopping at four avoids a shift by the
  // full 32 bits, which is undefined. The value 300 takes two bytes: tag, 02, 01 2C.
  size_t count = 1;
  while (count < 4 && (value >> (8 * count)) != 0) ++count;
  if (*capacity < count + 2) {
    Trace("Der - Buffer too small");
    return kDerBufferTooSmall;
  }
  out[0] = tag;
  out[1] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) out[2 + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
  *capacity = count + 2;
  return kDerOk;
}

DerResult DerEncodeUnsignedInteger(uint8_t tag, const uint8_t* data, size_t length, uint8_t* out,
                                   size_t* capacity) {
  // An empty magnitude is zero, which DER writes as one zero byte.
  size_t pad = (length == 0 || (data[0] & 0x80) != 0) ? 1 : 0;
  // A set top bit would read as a negative number, so 80 is written as 00 80, while 7F needs no
  // extra byte.
  if (length + pad > *capacity) {
    Trace("DER - Buffer too small, no space for value (0x%x)", tag);
    return kDerBufferTooSmall;
  }
  // Moved before the zero byte is stored, because the data may start at out.
  if (length > 0) std::memmove(out + pad, data, length);
  if (pad != 0) out[0] = 0;
  DerResult result = DerAddHead(tag, length + pad, out, capacity);
  if (result != kDerOk) Trace("DER - Failed to encode head (0x%x)", tag);
  return result;
}

DerResult DerOidToText(const uint8_t* tlv, size_t length, char* text, size_t capacity) {
  if (length < 2) return kDerBadEncoding;
  if (tlv[0] != kDerOid) return kDerWrongTag;
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  if (DerGetValue(tlv, length, &content, &contentLength, nullptr) != kDerOk) return kDerBadEncoding;
  if (capacity == 0) return kDerBufferTooSmall;
  text[0] = '\0';
  size_t position = 0;
  size_t i = 0;
  bool first = true;
  while (i < contentLength) {
    uint64_t value = 0;
    bool ended = false;
    while (i < contentLength) {
      uint8_t byte = content[i++];
      // Tested before the shift, which would otherwise push set bits out of the 64-bit value.
      if (value > (UINT64_MAX >> 7)) return kDerBadEncoding;
      value = (value << 7) | (byte & 0x7F);
      if ((byte & 0x80) == 0) {
        ended = true;
        break;
      }
    }
    // The content ran out while the last byte still announced another one.
    if (!ended) return kDerBadEncoding;
    bool fits;
    if (first) {
      // The first number holds two arcs. Up to 119 the division by 40 gives both: 42 is 1.2 and 85
      // is 2.5. From 120 on it would give a root of 3, so the root is 2 and 80 is subtracted: 120
      // is 2.40.
      if (value < 120) {
        fits = AppendText(text, capacity, &position, "%llu.%llu", static_cast<unsigned long long>(value / 40),
                          static_cast<unsigned long long>(value % 40));
      } else {
        fits = AppendText(text, capacity, &position, "2.%llu", static_cast<unsigned long long>(value - 80));
      }
      first = false;
    } else {
      fits = AppendText(text, capacity, &position, ".%llu", static_cast<unsigned long long>(value));
    }
    if (!fits) return kDerBufferTooSmall;
  }
  return kDerOk;
}

// The identifier is built in a local buffer first, so out and length stay untouched on failure.
DerResult DerTextToOid(const char* text, uint8_t* out, size_t* length) {
  const char* oid = text;
  for (const OidAlias& alias : kTextToOidAliases) {
    if (StringCompare(alias.name, text) == 0) {
      oid = alias.oid;
      break;
    }
  }
  // At most 127 content bytes keep the length in a single byte, which the head written below
  // relies on.
  uint8_t content[127];
  size_t contentLength = 0;
  if (StringFindChar(oid, '.') == nullptr ||
      !OidTextToContent(oid, content, sizeof(content), &contentLength)) {
    Trace("Der - Bad oid: '%s'", text);
    return kDerBadEncoding;
  }
  if (*length < contentLength + 2) return kDerBufferTooSmall;
  out[0] = kDerOid;
  out[1] = static_cast<uint8_t>(contentLength);
  std::memcpy(out + 2, content, contentLength);
  *length = contentLength + 2;
  return kDerOk;
}

DerResult DerGetOidText(const uint8_t* tlv, size_t length, DerOidInfo* info) {
  size_t head = 0;
  // May be negative here. It is used only after DerOidToText has accepted the same bytes, which it
  // does not do when the length is bad.
  int64_t contentLength = GetLength(tlv, length, &head, 0);
  DerResult result = DerOidToText(tlv, length, info->text, sizeof(info->text));
  if (result != kDerOk) {
    Trace("Der - Failed to print oid");
    return result;
  }
  info->tlv = tlv;
  info->length = head + static_cast<size_t>(contentLength);
  return kDerOk;
}

// The pointers stored in info lead into tlv, so the input must outlive it. Whatever follows the
// OID inside the SEQUENCE is skipped unread, and an empty SEQUENCE fails at the OID's length.
DerResult DerDecodeAlgorithm(const uint8_t* tlv, size_t length, DerAlgorithmInfo* info) {
  if (length < 2) return kDerBadEncoding;
  if (tlv[0] != kDerSequence) return kDerWrongTag;
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  size_t head = 0;
  DerResult result = DerGetValue(tlv, length, &content, &contentLength, &head);
  if (result != kDerOk) {
    Trace("Der - Failed to get algorithm info");
    return result;
  }
  size_t oidHead = 0;
  int64_t oidLength = DerGetLength(content, contentLength, &oidHead);
  if (oidLength < 0) {
    Trace("Der - Failed to get oid");
    return static_cast<DerResult>(oidLength);
  }
  // Limits the next call to the OID alone, without the parameters behind it.
  size_t oidTlvLength = oidHead + static_cast<size_t>(oidLength);
  result = DerOidToText(content, oidTlvLength, info->text, sizeof(info->text));
  if (result != kDerOk) {
    Trace("Der - Failed to print oid");
    return result;
  }
  info->tlv = tlv;
  info->length = head + contentLength;
  info->oid = content;
  info->oidLength = oidTlvLength;
  return kDerOk;
}

DerResult DerEncodeAlgorithm(const DerAlgorithmInfo& info, uint8_t* out, size_t* length) {
  size_t capacity = *length;
  // Goes in as the capacity and comes back as the OID's length.
  size_t written = capacity;
  DerResult result = DerTextToOid(info.text, out, &written);
  if (result == kDerOk && capacity - written < 2) result = kDerBufferTooSmall;
  if (result != kDerOk) {
    Trace("Der - Failed to encode oid");
    return result;
  }
  out[written++] = kDerNull;
  out[written++] = 0;
  result = DerPutHead(kDerSequence, out, &written, capacity);
  if (result != kDerOk) {
    Trace("Der - Failed to encode algorithm top sequence");
    return result;
  }
  *length = written;
  return kDerOk;
}

char* GetObjectIdentifier(const char* name, char* text, size_t capacity) {
  if (capacity == 0) return text;
  const char* oid = name;
  bool named = false;
  for (const OidAlias& alias : kFilterNames) {
    if (StringCompareNoCase(alias.name, name) == 0) {
      oid = alias.oid;
      named = true;
      break;
    }
  }
  if (!named && StringCompareNoCaseN(name, "OID.", 4) == 0) {
    oid = name + 4;
  } else if (!named && StringFindChar(name, '.') == nullptr) {
    Trace("GetObjectIdentifier - Bad oid: '%s'", name);
  }
  StringCopyN(text, oid, capacity - 1);
  return text;
}

// '?' stands for exactly one character, as the trimmed lengths must agree: "Te?t" matches "Test"
// but not "Tempt". A value of blanks equals an empty one.
bool DerCompareValue(const char* a, const char* b) {
  while (*a == ' ') ++a;
  while (*b == ' ') ++b;
  size_t lengthA = StringLength(a);
  size_t lengthB = StringLength(b);
  while (lengthA > 0 && a[lengthA - 1] == ' ') --lengthA;
  while (lengthB > 0 && b[lengthB - 1] == ' ') --lengthB;
  if (lengthA != lengthB) return false;
  for (size_t i = 0; i < lengthA; ++i) {
    if (a[i] != b[i] && a[i] != '?' && b[i] != '?') return false;
  }
  return true;
}

// Cuts the name text at commas and each element at its first '='. Both attribute names pass
// through FilterOid, so "o" finds the element "OID.2.5.4.10=Test" in "C=DE, OID.2.5.4.10=Test".
bool DerMatchAttribute(const char* name, const char* value, const char* nameText) {
  std::string wanted = FilterOid(name);
  const char* p = nameText;
  while (*p != '\0') {
    const char* end = StringFindChar(p, ',');
    if (end == nullptr) end = p + StringLength(p);
    std::string element(p, end);
    size_t equals = element.find('=');
    std::string attribute = element.substr(0, equals);
    // Without '=' the position is npos, and npos + 1 wraps to 0, which would return the whole
    // element as its own value.
    std::string elementValue = equals == std::string::npos ? std::string() : element.substr(equals + 1);
    if (FilterOid(attribute) == wanted && DerCompareValue(elementValue.c_str(), value)) return true;
    // At the end of the text a step past end would leave the string.
    if (*end == '\0') break;
    p = end + 1;
    while (*p == ' ') ++p;
  }
  return false;
}

CDer::~CDer() { FreeCopies(); }

void CDer::FreeCopies() {
  // Wipes by copySize_ and not by encodingLength_, which a derived decoder may have shortened.
  // explicit_bzero is used because a plain memset just before the memory is freed may be optimized
  // away.
  if (encoding_) explicit_bzero(encoding_.get(), copySize_);
  if (work_) explicit_bzero(work_.get(), copySize_);
  encoding_.reset();
  work_.reset();
  encodingLength_ = 0;
  workLength_ = 0;
  copySize_ = 0;
}

DerResult CDer::Decode(const uint8_t* data, size_t length) {
  if (data == nullptr && length > 0) return kDerFailed;
  // Copies first: the input may be this object's own encoding.
  size_t size = length > 0 ? length : 1;
  std::unique_ptr<uint8_t[]> encoding(new (std::nothrow) uint8_t[size]);
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size]);
  // The old copies are still in place here, so running out of memory leaves the object as it was.
  if (!encoding || !work) {
    Trace("Der - Out of memory");
    return kDerNoMemory;
  }
  if (length > 0) {
    std::memcpy(encoding.get(), data, length);
    std::memcpy(work.get(), data, length);
  }
  FreeCopies();
  encoding_ = std::move(encoding);
  work_ = std::move(work);
  encodingLength_ = length;
  workLength_ = length;
  copySize_ = size;
  return kDerOk;
}

// The base knows no fields to encode; a derived codec that can encode overrides this.
DerResult CDer::Encode(uint8_t*, size_t*) { return kDerNotImplemented; }

// The object keeps ownership: the pointer holds until the next successful Decode or the
// destructor. Before any Decode the answer is null with length 0.
DerResult CDer::GetEncoding(const uint8_t** data, size_t* length) const {
  *data = encoding_.get();
  *length = encodingLength_;
  return kDerOk;
}
