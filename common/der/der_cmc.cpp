/*
 * Builds the request from the inside out: each level writes its parts at the start of the buffer
 * it is given, then has a head put in front of them. Encode calls EncodeSignedData, which calls
 * EncodeContent, which calls EncodePkiData, and that writes the requests and the password message.
 * Throughout, a length argument is the room available on entry and the bytes written on success.
 * Requests and password are held by the object and must be set before Encode. An error ends the
 * encoding and is passed up, with the levels on the way tracing their own part.
 */
#include "common/der/der_cmc.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "common/base/trace.h"
#include "common/der/der_cursor.h"

namespace {

constexpr const char* kSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kPkiData = "1.3.6.1.5.5.7.5.2";
constexpr const char* kOneTimePassword = "1.2.752.36.4.1.1";
// Part ids must differ within one message. The password has the id just below the first request's,
// and requests count upwards from there, so adding requests never reaches it.
constexpr uint32_t kPasswordPartId = 0x01000001;
constexpr uint32_t kFirstRequestPartId = 0x01000002;
constexpr uint8_t kIa5String = 0x16;

using Cursor = DerCursor;

DerResult PutOid(const char* oid, uint8_t* out, size_t* length) { return DerTextToOid(oid, out, length); }

DerResult PutEmptySet(uint8_t* out, size_t* length) {
  if (*length < 2) return kDerBufferTooSmall;
  out[0] = kDerSet;
  out[1] = 0;
  *length = 2;
  return kDerOk;
}

// Runs an encoder and puts a head around what it wrote; traces `failure`
// when the head does not fit.
template <typename F>
DerResult Wrapped(uint8_t tag, const char* failure, F encode, uint8_t* out, size_t* length) {
  // Saved first, because encode overwrites *length with the size it wrote, and DerPutHead needs
  // both numbers.
  size_t capacity = *length;
  DerResult result = encode(out, length);
  if (result != kDerOk) return result;
  result = DerPutHead(tag, out, length, capacity);
  if (result != kDerOk) Trace("DerCMC - %s", failure);
  return result;
}

}  // namespace

CDerCMC::~CDerCMC() { WipePassword(); }

void CDerCMC::WipePassword() {
  // The bytes are cleared while size() still covers them, since clear() only forgets them and
  // keeps the storage. Unlike a plain memset, explicit_bzero is not optimized away when the memory
  // is not read again.
  if (!password_.empty()) explicit_bzero(password_.data(), password_.size());
  password_.clear();
}

// The bytes are not parsed, so the caller answers for their being one DER request. Zero length is
// accepted and still takes a place in the list, and with it a part id. If memory runs out, the
// list stays as it was.
DerResult CDerCMC::AddRequest(const uint8_t* der, size_t length) {
  if (der == nullptr && length > 0) return kDerFailed;
  std::vector<uint8_t> copy;
  try {
    copy.assign(der, der + length);
    requests_.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return kDerNoMemory;
  }
  return kDerOk;
}

DerResult CDerCMC::SetOneTimePassword(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr && length > 0) return kDerFailed;
  // Wiped before the assignment, which may move to new storage and release the old bytes
  // uncleared. If the assignment then fails, no password is set.
  WipePassword();
  try {
    password_.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return kDerNoMemory;
  }
  return kDerOk;
}

// Writes the outer ContentInfo: the content type's OID, then the SignedData inside an explicit
// [0]. *length changes only on success, but the buffer may hold partial output after a failure.
DerResult CDerCMC::Encode(uint8_t* out, size_t* length) {
  Cursor cursor{"DerCMC", out, *length};
  DerResult result =
      cursor.Put("Failed to encode oid", [](uint8_t* o, size_t* n) { return PutOid(kSignedData, o, n); });
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode info", [this](uint8_t* o, size_t* n) {
      return Wrapped(
          0xA0, "Failed to encode info top", [this](uint8_t* p, size_t* m) { return EncodeSignedData(p, m); },
          o, n);
    });
  }
  // The head comes last, because its length field, and so its own size, depends on what it
  // encloses.
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode content top sequence");
  if (result == kDerOk) *length = cursor.used;
  return result;
}

DerResult CDerCMC::EncodeSignedData(uint8_t* out, size_t* length) {
  // Set before anything is encoded, so Version() and HasVersion() report it even when the encoding
  // fails.
  version_ = 1;
  versionPresent_ = true;
  Cursor cursor{"DerCMC", out, *length};
  DerResult result = cursor.Put("Failed to encode version", [this](uint8_t* o, size_t* n) {
    return DerEncodeInteger(kDerInteger, version_, o, n);
  });
  // The digest algorithms, empty because nothing is signed. The SET is still required, since
  // SignedData has a fixed order of fields.
  if (result == kDerOk) result = cursor.Put("Failed to encode empty set", PutEmptySet);
  if (result == kDerOk) {
    result =
        cursor.Put("Failed to encode data", [this](uint8_t* o, size_t* n) { return EncodeContent(o, n); });
  }
  // The signer infos; being empty, they make this a SignedData without signatures.
  if (result == kDerOk) result = cursor.Put("Failed to encode empty set", PutEmptySet);
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode info top sequence");
  if (result == kDerOk) *length = cursor.used;
  return result;
}

DerResult CDerCMC::EncodeContent(uint8_t* out, size_t* length) {
  Cursor cursor{"DerCMC", out, *length};
  DerResult result =
      cursor.Put("Failed to encode oid", [](uint8_t* o, size_t* n) { return PutOid(kPkiData, o, n); });
  if (result == kDerOk) {
    // The PKIData stands directly in the [0], without an OCTET STRING.
    result = cursor.Put("Failed to encode data", [this](uint8_t* o, size_t* n) {
      return Wrapped(
          0xA0, "Failed to encode data top", [this](uint8_t* p, size_t* m) { return EncodePkiData(p, m); }, o,
          n);
    });
  }
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode content top sequence");
  if (result == kDerOk) *length = cursor.used;
  return result;
}

// PKIData is four sequences that a reader tells apart by position alone: controls, requests, CMS
// contents, other messages. The unused ones must therefore be written as 30 00 and cannot be left
// out.
DerResult CDerCMC::EncodePkiData(uint8_t* out, size_t* length) {
  Cursor cursor{"DerCMC", out, *length};
  auto empty = [this](uint8_t* o, size_t* n) { return EncodeEmptySequence(o, n); };
  DerResult result = cursor.Put("Failed to encode control sequence", empty);
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode request sequence",
                        [this](uint8_t* o, size_t* n) { return EncodeRequests(o, n); });
  }
  if (result == kDerOk) result = cursor.Put("Failed to encode CMS sequence", empty);
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode other sequence",
                        [this](uint8_t* o, size_t* n) { return EncodeOtherMessages(o, n); });
  }
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode data top sequence");
  if (result == kDerOk) *length = cursor.used;
  return result;
}

DerResult CDerCMC::EncodeEmptySequence(uint8_t* out, size_t* length) {
  if (*length < 2) return kDerBufferTooSmall;
  out[0] = kDerSequence;
  out[1] = 0;
  *length = 2;
  return kDerOk;
}

// Puts the tagged requests one after another and a single SEQUENCE around them; without requests
// the SEQUENCE is still written, empty.
DerResult CDerCMC::EncodeRequests(uint8_t* out, size_t* length) {
  Cursor cursor{"DerCMC", out, *length};
  for (size_t i = 0; i < requests_.size(); ++i) {
    DerResult result = cursor.Put("Failed to encode request",
                                  [this, i](uint8_t* o, size_t* n) { return EncodeTaggedRequest(i, o, n); });
    if (result != kDerOk) return result;
  }
  DerResult result = cursor.Wrap(kDerSequence, "Failed to encode attribute top sequence");
  if (result == kDerOk) *length = cursor.used;
  return result;
}

// Writes the request's part id and its raw bytes under the tag A0, which stands in place of a
// SEQUENCE tag. Index 2 gets the id 0x01000002 + 2 = 0x01000004.
DerResult CDerCMC::EncodeTaggedRequest(size_t index, uint8_t* out, size_t* length) {
  if (index >= requests_.size()) {
    *length = 0;
    return kDerOk;
  }
  const std::vector<uint8_t>& request = requests_[index];
  Cursor cursor{"DerCMC", out, *length};
  DerResult result = cursor.Put("Failed to encode pkcs10 part id", [this, index](uint8_t* o, size_t* n) {
    return EncodeBodyPartId(kFirstRequestPartId + static_cast<uint32_t>(index), o, n);
  });
  if (result != kDerOk) return result;
  // The request is copied directly and not through Put, so the room is checked and the cursor
  // advanced by hand. Wrap encloses only what `used` covers.
  if (request.size() > cursor.Left()) {
    Trace("DerCMC - Buffer too small");
    return kDerBufferTooSmall;
  }
  if (!request.empty()) std::memcpy(cursor.Next(), request.data(), request.size());
  cursor.used += request.size();
  result = cursor.Wrap(0xA0, "Failed to encode pkcs10 top sequence");
  if (result == kDerOk) *length = cursor.used;
  return result;
}

// Writes a single message of part id, OID and password. It does not check that a password has been
// set.
DerResult CDerCMC::EncodeOtherMessages(uint8_t* out, size_t* length) {
  Cursor cursor{"DerCMC", out, *length};
  DerResult result = cursor.Put("Failed to encode part id", [this](uint8_t* o, size_t* n) {
    return EncodeBodyPartId(kPasswordPartId, o, n);
  });
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode oid",
                        [](uint8_t* o, size_t* n) { return PutOid(kOneTimePassword, o, n); });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode one time password", [this](uint8_t* o, size_t* n) {
      return DerEncodePrimitive(kIa5String, password_.data(), password_.size(), o, n);
    });
  }
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode attribute top sequence");
  // The first head closes the message itself, this one the sequence of messages that holds it.
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode attribute top sequence");
  if (result == kDerOk) *length = cursor.used;
  return result;
}

// 0x01000002 becomes 02 04 01 00 00 02.
DerResult CDerCMC::EncodeBodyPartId(uint32_t value, uint8_t* out, size_t* length) {
  DerResult result = DerEncodeInteger(kDerInteger, value, out, length);
  if (result != kDerOk) Trace("DerCMC - Failed to encode part id");
  return result;
}
