// The small ASN.1 reader and writer of the CryptoAPI layer's messages. The
// reader takes BER as peers write it (indefinite lengths, constructed
// strings) with a nesting limit; the writer produces DER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capi {

using Bytes = std::vector<uint8_t>;

struct Tlv {
  uint8_t tag = 0;
  const uint8_t* start = nullptr;    // the whole element
  size_t size = 0;                   // head, content and end-of-contents
  const uint8_t* content = nullptr;  // without end-of-contents
  size_t length = 0;
  bool Constructed() const { return (tag & 0x20) != 0; }
};

inline constexpr int kAsn1MaxDepth = 24;

// One element at data; false when it does not fit the bytes given, uses a
// high tag number, or nests deeper than the limit.
bool ReadTlv(const uint8_t* data, size_t available, Tlv* out);
// The elements inside a constructed one, in order.
bool ReadChildren(const Tlv& parent, std::vector<Tlv>* children);
// The bytes of an OCTET STRING, a constructed one joined.
bool ReadOctets(const Tlv& element, Bytes* out);
// Dotted text of an OBJECT IDENTIFIER element; empty when it is not one.
std::string ReadOid(const Tlv& element);
// A small INTEGER's value; false when negative or above 2^31.
bool ReadSmallInteger(const Tlv& element, long* value);

Bytes EncodeTlv(uint8_t tag, const uint8_t* content, size_t length);
Bytes EncodeTlv(uint8_t tag, const Bytes& content);
Bytes EncodeOid(const char* dotted);
Bytes EncodeSmallInteger(long value);
// Elements joined.
Bytes Concat(std::initializer_list<const Bytes*> parts);
// A DER SET OF: the elements sorted by their encodings.
Bytes EncodeSetOf(std::vector<Bytes> elements);

}  // namespace capi
