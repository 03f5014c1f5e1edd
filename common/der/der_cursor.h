// Writes the parts of one DER structure one after another into a buffer,
// tracing a failing part under the codec's module word; the record codecs'
// encoders are built from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/trace.h"
#include "common/der/der.h"

struct DerCursor {
  const char* module;
  uint8_t* out;
  size_t capacity;
  size_t used = 0;

  uint8_t* Next() const { return out + used; }
  size_t Left() const { return capacity - used; }
  // Runs one part encoder at the cursor; traces `failure` when it fails.
  template <typename F>
  DerResult Put(const char* failure, F encode) {
    size_t length = Left();
    DerResult result = encode(Next(), &length);
    if (result != kDerOk) {
      Trace("%s - %s", module, failure);
      return result;
    }
    used += length;
    return kDerOk;
  }
  // Wraps everything written so far in a head.
  DerResult Wrap(uint8_t tag, const char* failure) {
    DerResult result = DerPutHead(tag, out, &used, capacity);
    if (result != kDerOk) Trace("%s - %s", module, failure);
    return result;
  }
  // The written length goes to the caller when all went well.
  DerResult Done(DerResult result, size_t* length) const {
    if (result == kDerOk) *length = used;
    return result;
  }
};
