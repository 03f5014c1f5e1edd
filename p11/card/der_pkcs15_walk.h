// The two shapes every PKCS #15 record codec shares: the positional walk
// over a SEQUENCE's elements, driven by a table of fields, and the writer
// that appends fields into the caller's buffer and wraps them in a head.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/der/der.h"
#include "p11/card/der_pkcs15.h"

namespace pkcs15 {

// A field handler gets the element's whole TLV and its content.
using FieldDecoder = DerResult (*)(void* target, const uint8_t* tlv, size_t size, const uint8_t* content,
                                   size_t contentLength);

enum class Presence : uint8_t {
  kOptional,
  kRequired,  // absence fails with "wrong tag"
  kExpected,  // absence is traced, decoding goes on
};

struct Field {
  uint8_t tag;
  FieldDecoder decode;
  void* target;
  Presence presence;
  const char* missing;  // traced when a required or expected field is absent
  const char* invalid;  // traced when its decoder fails
};

// Walks the elements of `data` over the fields in order: an element goes to
// the first remaining field of its tag (the skipped ones count as absent);
// one that no remaining field takes is skipped and traced.
DerResult WalkFields(const uint8_t* data, size_t length, const Field* fields, size_t count);

// The content of a whole TLV; `failure` is traced when its head is bad.
DerResult Unwrap(const uint8_t* data, size_t length, const uint8_t** content, size_t* contentLength,
                 const char* failure);

// Field handlers.
DerResult TakeContent(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength);
DerResult TakeTlv(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t);
DerResult TakeInteger(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength);
DerResult TakeBitString(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength);
DerResult TakeOid(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t);
DerResult TakePath(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t);
DerResult TakeObjectValue(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t);
DerResult Skip(void*, const uint8_t*, size_t, const uint8_t*, size_t);

// Appends fields at the end of what is written so far; the first failure
// is kept (and traced with the field's text) and later calls do nothing.
class CFieldWriter {
 public:
  CFieldWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

  void Value(uint8_t tag, const DerValue& value, const char* failure);
  void Integer(uint8_t tag, uint32_t value, const char* failure);
  void BitString(uint8_t tag, const DerValue& bits, const char* failure);
  void Raw(uint8_t tag, const DerValue& value, const char* failure);
  void Bytes(const uint8_t* data, size_t length, const char* failure);
  // A nested encoder writing at the current end.
  template <typename Encode>
  void Nested(Encode&& encode, const char* failure) {
    if (result_ != kDerOk) return;
    size_t n = capacity_ - used_;
    DerResult result = encode(out_ + used_, &n);
    Check(result, n, failure);
  }
  // Puts a head around everything written so far.
  void Wrap(uint8_t tag, const char* failure);
  // The result, and the length written on success.
  DerResult Finish(size_t* length) const;
  DerResult result() const { return result_; }

 private:
  void Check(DerResult result, size_t written, const char* failure);

  uint8_t* out_;
  size_t capacity_;
  size_t used_ = 0;
  DerResult result_ = kDerOk;
};

}  // namespace pkcs15
