// The DER toolkit every ASN.1 codec of the suite builds on: tag-length-value
// heads, integers, object identifiers as dotted text, and the base class of
// the record codecs. Encoders write a structure's content at the start of
// the caller's buffer and then move it right to insert the head, so nested
// structures are written inside out in one buffer. Decoders never read past
// the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

using DerResult = int32_t;

constexpr DerResult kDerOk = 0;
constexpr DerResult kDerFailed = -1;
constexpr DerResult kDerNoMemory = -2;
constexpr DerResult kDerWrongTag = -3;
constexpr DerResult kDerBadEncoding = -4;
constexpr DerResult kDerBufferTooSmall = -5;
constexpr DerResult kDerNotSupported = -6;
constexpr DerResult kDerNotImplemented = -666;

// Nested indefinite lengths deeper than this are refused as bad encoding.
constexpr int kDerMaxIndefiniteDepth = 32;

constexpr uint8_t kDerBoolean = 0x01;
constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kDerBitString = 0x03;
constexpr uint8_t kDerOctetString = 0x04;
constexpr uint8_t kDerNull = 0x05;
constexpr uint8_t kDerOid = 0x06;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerSet = 0x31;

// One TLV (or one content) inside an encoding that some object keeps.
struct DerValue {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

constexpr size_t kDerOidTextSize = 32;

struct DerOidInfo {
  const uint8_t* tlv = nullptr;
  size_t length = 0;
  char text[kDerOidTextSize] = {};
};

// A decoded AlgorithmIdentifier; its parameters are not kept.
struct DerAlgorithmInfo {
  const uint8_t* tlv = nullptr;
  size_t length = 0;
  const uint8_t* oid = nullptr;
  size_t oidLength = 0;
  char text[kDerOidTextSize] = {};
};

struct DerInteger {
  uint32_t value = 0;
  bool present = false;
};

// Head writers. DerPutHead: `length` content bytes stand at the buffer's
// start; they move right behind the tag and length, and `length` becomes
// the whole TLV length.
DerResult DerPutHead(uint8_t tag, uint8_t* buffer, size_t* length, size_t capacity);
// The same insertion for callers that count with the capacity: `capacity`
// comes in and the TLV length goes out.
DerResult DerAddHead(uint8_t tag, size_t contentLength, uint8_t* buffer, size_t* capacity);
DerResult DerEncodeValue(uint8_t tag, const DerValue& value, uint8_t* buffer, size_t* capacity);
DerResult DerEncodeBuffer(uint8_t tag, const uint8_t* data, size_t length, uint8_t* buffer, size_t* capacity);
DerResult DerEncodePrimitive(uint8_t tag, const uint8_t* data, size_t length, uint8_t* out, size_t* capacity);
// A zero unused-bits byte, the data, then the head.
DerResult DerEncodeBitStringAligned(uint8_t tag, const uint8_t* data, size_t length, uint8_t* out,
                                    size_t* capacity);

// The content length of the TLV at `tlv`, or a negative DerResult. An
// indefinite length counts its end-of-contents bytes as content.
int64_t DerGetLength(const uint8_t* tlv, size_t available, size_t* headSize);
DerResult DerGetValue(const uint8_t* tlv, size_t available, const uint8_t** content, size_t* contentLength,
                      size_t* headSize);
// Takes the next TLV of a walk over a content and moves the position
// behind it.
DerResult DerNextElement(const uint8_t** position, size_t* left, DerValue* element);
// A short-form TLV's content; the result is left unchanged when the input
// is not such a TLV of the expected tag. Always 0: callers test the result.
DerResult DerGetContent(const uint8_t* tlv, size_t length, DerValue* result, uint8_t expectedTag);

DerResult DerGetInteger(const uint8_t* tlv, size_t length, DerInteger* result, uint8_t expectedTag);
// The value in its fewest big-endian bytes, without a sign byte: callers
// pass values whose top byte is below 0x80.
DerResult DerEncodeInteger(uint8_t tag, uint32_t value, uint8_t* out, size_t* capacity);
// Big-endian magnitude bytes; a zero byte goes in front of a set top bit.
DerResult DerEncodeUnsignedInteger(uint8_t tag, const uint8_t* data, size_t length, uint8_t* out,
                                   size_t* capacity);

DerResult DerOidToText(const uint8_t* tlv, size_t length, char* text, size_t capacity);
// Dotted text or an attribute alias ("cn", "SN", ...) to an OBJECT
// IDENTIFIER TLV. `length` carries the capacity in and the TLV length out.
DerResult DerTextToOid(const char* text, uint8_t* out, size_t* length);
DerResult DerGetOidText(const uint8_t* tlv, size_t length, DerOidInfo* info);
DerResult DerDecodeAlgorithm(const uint8_t* tlv, size_t length, DerAlgorithmInfo* info);
// The record's OID with NULL parameters.
DerResult DerEncodeAlgorithm(const DerAlgorithmInfo& info, uint8_t* out, size_t* length);

// An attribute name of a name filter ("cn", "e", "OID.2.5.4.3", "2.5.4.3")
// as dotted text, cut to capacity - 1 characters. Returns `text`.
char* GetObjectIdentifier(const char* name, char* text, size_t capacity);
// Attribute values compared without leading and trailing blanks; '?' on
// either side matches any character.
bool DerCompareValue(const char* a, const char* b);
// True when the name text holds an attribute of the same identifier as
// `name` whose value equals `value`.
bool DerMatchAttribute(const char* name, const char* value, const char* nameText);

// Base of the record codecs: two private copies of the last decoded input.
// The first is the answer of GetEncoding; derived decoders walk the second.
class CDer {
 public:
  CDer() = default;
  virtual ~CDer();
  CDer(const CDer&) = delete;
  CDer& operator=(const CDer&) = delete;

  virtual DerResult Decode(const uint8_t* data, size_t length);
  virtual DerResult Encode(uint8_t* out, size_t* length);
  virtual DerResult GetEncoding(const uint8_t** data, size_t* length) const;

 protected:
  // Both copies are wiped before they are freed: keys pass through here.
  void FreeCopies();

  std::unique_ptr<uint8_t[]> encoding_;
  size_t encodingLength_ = 0;
  std::unique_ptr<uint8_t[]> work_;
  size_t workLength_ = 0;

 private:
  size_t copySize_ = 0;
};
