/*
 * Converts RSA keys between DER and a table of integers. Decode lets CDer take the input, then
 * walks the kept copy: an optional version, the algorithm, the key. DecodeAlgorithm has to come
 * before DecodeKey, which reads the algorithm to decide whether it can handle the key;
 * DecodeRsaKey then fills rsaKey, tlvs and values with pointers, not copies. Encode works from
 * values alone and writes the algorithm, the key and the head around both. Whether a private
 * exponent is present decides how many integers go out.
 */
#include "common/der/der_key_pair.h"

#include <cstring>

#include "common/base/strings.h"
#include "common/base/trace.h"

namespace {

constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";

constexpr uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                     0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// Names of the integers in decoding traces, and in encoding traces.
constexpr const char* kPartNames[kRsaValueCount] = {"modulus", "publicExp", "privateExp", "prime1",
                                                   "prime2",  "exponent1", "exponent2",  "coefficient"};
// Both name tables are indexed by the same counter as tlvs and values, so their order must follow
// the order of the integers in the key.
constexpr const char* kEncodeNames[kRsaValueCount] = {"modulus",    "public exponent", "private exponent",
                                                     "prime 1",    "prime 2",         "exponent 1",
                                                     "exponent 2", "coefficient"};

}  // namespace

// Leaves the algorithm alone, because DecodeRsaKey also calls this when the algorithm has just
// been decoded; Decode resets that itself.
void CDerKeyPair::ForgetKey() {
  rsaKey = {};
  for (int i = 0; i < kRsaValueCount; ++i) {
    tlvs[i] = {};
    values[i] = {};
  }
}

DerResult CDerKeyPair::Decode(const uint8_t* data, size_t length) {
  // Done before anything can fail, so a failed Decode does not leave the parts of an earlier key
  // behind.
  ForgetKey();
  algorithm = {};
  DerResult result = CDer::Decode(data, length);
  if (result != kDerOk) {
    Trace("DerKeyPair - Generic decoding failed");
    return result;
  }
  const uint8_t* content = nullptr;
  size_t left = 0;
  // The length is tested before the first byte is read. From here on parsing uses work_, not the
  // caller's data, so the stored pointers do not depend on the caller's buffer.
  result = workLength_ < 1 || work_[0] != kDerSequence
               ? kDerWrongTag
               : DerGetValue(work_.get(), workLength_, &content, &left, nullptr);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to decode top sequence");
    return result;
  }
  DerValue element;
  // A PrivateKeyInfo starts with its version; a SubjectPublicKeyInfo does not.
  if (left > 0 && content[0] == kDerInteger) {
    // The version is only stepped over; its value is not looked at, and `element` is reused for
    // the algorithm.
    result = DerNextElement(&content, &left, &element);
    if (result != kDerOk) {
      Trace("DerKeyPair - Failed to get %s", "algorithm");
      return result;
    }
  }
  result = DerNextElement(&content, &left, &element);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to get %s", "algorithm");
    return result;
  }
  result = DecodeAlgorithm(element.data, element.length);
  if (result != kDerOk) return result;
  result = DerNextElement(&content, &left, &element);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to get %s", "key");
    return result;
  }
  result = DecodeKey(element.data, element.length);
  if (result != kDerOk) return result;
  // Further elements are tolerated, such as the optional attributes at the end of a
  // PrivateKeyInfo.
  if (left > 0) Trace("DerKeyPair - %d bytes ignored at end", static_cast<int>(left));
  return kDerOk;
}

// Algorithm and key are written side by side from the start of the buffer, and the head is added
// in front afterwards, when their joint length is known. *length changes only on success.
DerResult CDerKeyPair::Encode(uint8_t* out, size_t* length) {
  size_t capacity = *length;
  size_t algorithmLength = capacity;
  DerResult result = EncodeAlgorithm(out, &algorithmLength);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to encode algorithm");
    return result;
  }
  size_t keyLength = capacity - algorithmLength;
  result = EncodeKey(out + algorithmLength, &keyLength);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to encode key pair");
    return result;
  }
  // The whole capacity on entry to DerAddHead, the full encoded length afterwards.
  size_t total = capacity;
  result = DerAddHead(kDerSequence, algorithmLength + keyLength, out, &total);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to encode key pair top sequence");
    return result;
  }
  *length = total;
  return kDerOk;
}

// Goes by the private exponent alone, so an object without any values also counts as public.
bool CDerKeyPair::IsPublic() const { return values[kRsaPrivateExponent].data == nullptr; }

DerResult CDerKeyPair::DecodeAlgorithm(const uint8_t* tlv, size_t length) {
  return DerDecodeAlgorithm(tlv, length, &algorithm);
}

DerResult CDerKeyPair::EncodeAlgorithm(uint8_t* out, size_t* length) {
  if (*length < sizeof(kRsaAlgorithm)) return kDerBufferTooSmall;
  std::memcpy(out, kRsaAlgorithm, sizeof(kRsaAlgorithm));
  *length = sizeof(kRsaAlgorithm);
  return kDerOk;
}

// Relies on algorithm.text, so DecodeAlgorithm must have run on the same key.
DerResult CDerKeyPair::DecodeKey(const uint8_t* tlv, size_t length) {
  if (StringCompare(algorithm.text, kRsaEncryption) != 0) {
    Trace("DerKeyPair - Key type %s not supported", algorithm.text);
    return kDerNotSupported;
  }
  return DecodeRsaKey(tlv, length);
}

DerResult CDerKeyPair::EncodeKey(uint8_t* out, size_t* length) { return EncodeRsaKey(out, length); }

// The outer tag tells the two forms apart: a BIT STRING holds a public key, an OCTET STRING a
// private one. Earlier key parts are dropped first, so a failure midway leaves only integers of
// this key.
DerResult CDerKeyPair::DecodeRsaKey(const uint8_t* tlv, size_t length) {
  ForgetKey();
  if (length < 2 || (tlv[0] != kDerBitString && tlv[0] != kDerOctetString)) {
    Trace("DerKeyPair - Bad rsa key (no bit string)");
    return kDerWrongTag;
  }
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = DerGetValue(tlv, length, &content, &contentLength, nullptr);
  if (result != kDerOk) {
    Trace("DerKeyPair - Bad rsa key");
    return result;
  }
  bool isPrivateKeyInfo = tlv[0] == kDerOctetString;
  if (!isPrivateKeyInfo) {
    // The first content byte of a BIT STRING counts its unused bits. It must be 0, since the DER
    // inside is made of whole bytes, and is stepped over so that both forms continue at the inner
    // SEQUENCE.
    if (contentLength < 2 || content[0] != 0 || content[1] != kDerSequence) {
      Trace("DerKeyPair - Bad rsa key (first byte not zero)");
      return kDerWrongTag;
    }
    ++content;
    --contentLength;
  } else if (contentLength < 2 || content[0] != kDerSequence) {
    Trace("DerKeyPair - Bad rsa key");
    return kDerWrongTag;
  }
  const uint8_t* position = nullptr;
  size_t left = 0;
  size_t head = 0;
  result = DerGetValue(content, contentLength, &position, &left, &head);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to decode rsa top sequence");
    return result;
  }
  // Covers the inner SEQUENCE with its head. It has to be taken here, because `left` shrinks as
  // the integers are read.
  rsaKey = {content, head + left};
  if (isPrivateKeyInfo) {
    // The RSAPrivateKey's version, 02 01 v.
    if (left < 3 || position[0] != kDerInteger || position[1] != 1) {
      Trace("DerKeyPair - Bad rsa key");
      return kDerWrongTag;
    }
    position += 3;
    left -= 3;
  }
  for (int i = 0; i < kRsaValueCount; ++i) {
    // The list may end only here, after modulus and public exponent. Running out at index 3, for
    // instance, is an error that reports prime1 as missing.
    if (i == kRsaPrivateExponent && left == 0) break;
    if (left == 0) {
      Trace("DerKeyPair - Bad rsa key (no %s)", kPartNames[i]);
      return kDerBadEncoding;
    }
    if (left < 2 || position[0] != kDerInteger) {
      Trace("DerKeyPair - Bad rsa key (%s not integer)", kPartNames[i]);
      return kDerWrongTag;
    }
    DerValue element;
    result = DerNextElement(&position, &left, &element);
    if (result != kDerOk) {
      Trace("DerKeyPair - Bad rsa key (no %s)", kPartNames[i]);
      return result;
    }
    tlvs[i] = element;
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    DerGetValue(element.data, element.length, &value, &valueLength, nullptr);
    // DER puts a 00 before a positive integer whose top bit is set. values leaves it out while
    // tlvs keeps the full element: 02 02 00 80 gives the single byte 80. The integer zero, 02 01
    // 00, becomes a value of length 0.
    if (valueLength > 0 && value[0] == 0) {
      ++value;
      --valueLength;
    }
    values[i] = {value, valueLength};
  }
  // The early end above has nothing left over, so these are bytes that follow all eight integers.
  if (left > 0) Trace("DerKeyPair - %d bytes ignored at end of rsa key", static_cast<int>(left));
  return kDerOk;
}

DerResult CDerKeyPair::EncodeRsaKey(uint8_t* out, size_t* length) {
  size_t capacity = *length;
  size_t used = 0;
  int parts = IsPublic() ? kRsaPrivateExponent : kRsaValueCount;
  for (int i = 0; i < parts; ++i) {
    // Room left on entry, size of this integer afterwards. The values carry no sign byte, hence
    // the encoder for unsigned integers.
    size_t part = capacity - used;
    DerResult result =
        DerEncodeUnsignedInteger(kDerInteger, values[i].data, values[i].length, out + used, &part);
    if (result != kDerOk) {
      Trace("DerKeyPair - Failed to encode %s", kEncodeNames[i]);
      return result;
    }
    used += part;
  }
  DerResult result = DerPutHead(kDerSequence, out, &used, capacity);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to encode rsa top sequence");
    return result;
  }
  // Source and target are the same buffer: the SEQUENCE just built at its start becomes the
  // content of the BIT STRING. `capacity` goes in as the size of the buffer and comes back as the
  // encoded length.
  result = DerEncodeBitStringAligned(kDerBitString, out, used, out, &capacity);
  if (result != kDerOk) {
    Trace("DerKeyPair - Failed to encode rsa top bit string");
    return result;
  }
  *length = capacity;
  return kDerOk;
}
