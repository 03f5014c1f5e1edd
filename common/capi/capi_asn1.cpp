/*
 * Reads BER elements as views into the caller's bytes and writes DER as new byte vectors. ReadAt
 * does the parsing for both ReadTlv and ReadChildren, and the typed readers work on the elements
 * these return. A Tlv owns nothing, so the input buffer must outlive it. The writers go through
 * EncodeTlv for tag and length, except EncodeOid.
 */
#include "common/capi/capi_asn1.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/der/der.h"

namespace capi {
namespace {

// Parses one element and bounds it by the bytes available. The contents of a definite-length
// element are not checked here, only when ReadChildren walks them. On failure, out may already
// hold a tag and start.
bool ReadAt(const uint8_t* data, size_t available, Tlv* out, int depth) {
  if (depth > kAsn1MaxDepth || available < 2) return false;
  if ((data[0] & 0x1F) == 0x1F) return false;
  size_t head = 2;
  size_t length = 0;
  const uint8_t first = data[1];
  out->tag = data[0];
  out->start = data;
  if (first == 0x80) {
    if ((data[0] & 0x20) == 0) return false;
    // Children until the end-of-contents pair.
    size_t position = head;
    // An indefinite length is found by stepping over whole children, since a 00 00 inside a
    // child's content must not end the parent. For 30 80 04 01 AA 00 00 the content length is 3
    // and the size 7.
    while (true) {
      if (available - position < 2) return false;
      if (data[position] == 0 && data[position + 1] == 0) break;
      Tlv child;
      if (!ReadAt(data + position, available - position, &child, depth + 1)) return false;
      position += child.size;
    }
    out->content = data + head;
    out->length = position - head;
    out->size = position + 2;
    return true;
  }
  if (first < 0x80) {
    length = first;
  } else {
    const size_t count = first & 0x7F;
    if (count > 4 || available < 2 + count) return false;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    head += count;
  }
  // Written as a subtraction because head + length could overflow; head never exceeds available
  // here.
  if (length > available - head) return false;
  out->content = data + head;
  out->length = length;
  out->size = head + length;
  return true;
}

// Lengths below 128 take one byte. Longer ones get a count byte and big-endian digits, so 300
// becomes 82 01 2C.
void PutLength(Bytes* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t digits[8];
  int count = 0;
  for (size_t v = length; v != 0; v >>= 8) digits[count++] = static_cast<uint8_t>(v);
  out->push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out->push_back(digits[--count]);
}

}  // namespace

bool ReadTlv(const uint8_t* data, size_t available, Tlv* out) {
  return data != nullptr && ReadAt(data, available, out, 0);
}

bool ReadChildren(const Tlv& parent, std::vector<Tlv>* children) {
  children->clear();
  if (!parent.Constructed()) return false;
  size_t position = 0;
  while (position < parent.length) {
    Tlv child;
    if (!ReadAt(parent.content + position, parent.length - position, &child, 1)) return false;
    children->push_back(child);
    position += child.size;
  }
  return true;
}

bool ReadOctets(const Tlv& element, Bytes* out) {
  // A universal tag must be OCTET STRING, 04 or 24. Other classes pass, so implicitly tagged
  // strings can be read too.
  if ((element.tag & 0xDF) != 0x04 && (element.tag & 0xC0) == 0) return false;
  if (!element.Constructed()) {
    out->insert(out->end(), element.content, element.content + element.length);
    return true;
  }
  std::vector<Tlv> parts;
  if (!ReadChildren(element, &parts)) return false;
  for (const Tlv& part : parts) {
    // The parts append to out, which is never cleared, so a failure can leave earlier parts in it.
    if ((part.tag & 0xDF) != 0x04 || !ReadOctets(part, out)) return false;
  }
  return true;
}

std::string ReadOid(const Tlv& element) {
  if (element.tag != 0x06) return {};
  char text[kDerOidTextSize * 2] = {};
  if (DerOidToText(element.start, element.size, text, sizeof text) != kDerOk) return {};
  return text;
}

bool ReadSmallInteger(const Tlv& element, long* value) {
  if (element.tag != 0x02 || element.length == 0 || element.length > 4) return false;
  // With at most four bytes and the sign bit clear, the value fits a 32-bit long.
  if ((element.content[0] & 0x80) != 0) return false;
  long v = 0;
  for (size_t i = 0; i < element.length; ++i) v = (v << 8) | element.content[i];
  *value = v;
  return true;
}

Bytes EncodeTlv(uint8_t tag, const uint8_t* content, size_t length) {
  Bytes out;
  out.reserve(length + 6);
  out.push_back(tag);
  PutLength(&out, length);
  if (length > 0) out.insert(out.end(), content, content + length);
  return out;
}

Bytes EncodeTlv(uint8_t tag, const Bytes& content) { return EncodeTlv(tag, content.data(), content.size()); }

Bytes EncodeOid(const char* dotted) {
  uint8_t buffer[64];
  size_t length = sizeof buffer;
  // A failed conversion gives an empty vector, which Concat would join without any sign of the
  // error.
  if (DerTextToOid(dotted, buffer, &length) != kDerOk) return {};
  return Bytes(buffer, buffer + length);
}

Bytes EncodeSmallInteger(long value) {
  Bytes content;
  for (long v = value; v != 0; v >>= 8) content.insert(content.begin(), static_cast<uint8_t>(v));
  // Zero still needs one content byte, and a leading 00 keeps a set top bit from reading as a
  // sign: 128 becomes 02 02 00 80.
  if (content.empty() || (content[0] & 0x80) != 0) content.insert(content.begin(), 0);
  return EncodeTlv(0x02, content);
}

Bytes Concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Takes the elements by value because it sorts them; duplicates are kept.
Bytes EncodeSetOf(std::vector<Bytes> elements) {
  std::sort(elements.begin(), elements.end());
  Bytes content;
  for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
  return EncodeTlv(0x31, content);
}

}  // namespace capi
