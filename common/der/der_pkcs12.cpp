/*
 * Decodes PKCS #12 data layer by layer: a decoder walks one SEQUENCE with a CWalk and hands inner
 * elements to the decoder of the next layer. DerPkcs12DecodePfx comes first; the content it finds
 * goes to the table decoder for ContentInfos, and safe contents go to the one for bags. Nothing is
 * decrypted or checked against the MAC here; the records point at the salts, counts, digests and
 * ciphertext needed for that. Constructed OCTET STRINGs are joined over their own bytes, so
 * decoding the same buffer a second time can give a different result.
 */
#include "common/der/der_pkcs12.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/base/trace.h"

namespace {

constexpr uint8_t kContext0 = 0xA0;
constexpr uint8_t kContextPrimitive0 = 0x80;
// The tag bit that marks a value made of inner elements: with it 0x04 becomes 0x24 and 0x80
// becomes 0xA0.
constexpr uint8_t kConstructed = 0x20;

constexpr const char kOidData[] = "1.2.840.113549.1.7.1";
constexpr const char kOidEncryptedData[] = "1.2.840.113549.1.7.6";
// The trailing dot belongs to the prefix, because IsPkcs12Pbe reads the algorithm's digit right
// behind it.
constexpr const char kPbePrefix[] = "1.2.840.113549.1.12.1.";

struct BagKind {
  const char* oid;
  int kind;
};
constexpr BagKind kBagKinds[] = {
    {"1.2.840.113549.1.12.10.1.1", kPkcs12BagKey},    {"1.2.840.113549.1.12.10.1.2", kPkcs12BagShroudedKey},
    {"1.2.840.113549.1.12.10.1.3", kPkcs12BagCert},   {"1.2.840.113549.1.12.10.1.4", kPkcs12BagCrl},
    {"1.2.840.113549.1.12.10.1.5", kPkcs12BagSecret}, {"1.2.840.113549.1.12.10.1.6", kPkcs12BagSafeContents},
};

// pbeWithSHAAnd128BitRC4 (.1) to pbeWithSHAAnd40BitRC2-CBC (.6): the six
// algorithms whose parameters are a salt and an iteration count.
bool IsPkcs12Pbe(const char* text) {
  // The minus 1 leaves out the terminating zero. One digit from 1 to 6 and then the end of the
  // text must follow: a last arc of 3 matches, 7 and 13 do not. A text that ends at the prefix
  // fails on the digit test, before the byte after it is read.
  const size_t prefix = sizeof(kPbePrefix) - 1;
  return std::strncmp(text, kPbePrefix, prefix) == 0 && text[prefix] >= '1' && text[prefix] <= '6' &&
         text[prefix + 1] == '\0';
}

// One TLV seen two ways: tlv and length cover head and content, content and contentLength leave
// the head out. The pointers lead into the walked buffer, and nothing is owned.
struct Element {
  uint8_t* tlv = nullptr;
  size_t length = 0;
  uint8_t* content = nullptr;
  size_t contentLength = 0;
};

// The elements of one SEQUENCE, read in order. An element whose bytes have
// run out is missing; the end-of-contents bytes of an indefinite length
// read as an element of tag 0.
class CWalk {
 public:
  // Has to succeed before the walk yields anything; until then left_ is 0 and Next answers false.
  // Empty input is reported as a wrong tag, without its first byte being read.
  DerResult Open(uint8_t* tlv, size_t length) {
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    DerResult result = length < 1 || tlv[0] != kDerSequence
                           ? kDerWrongTag
                           : DerGetValue(tlv, length, &content, &contentLength, nullptr);
    if (result != kDerOk) {
      Trace("DerPkcs12 - Failed to get top sequence");
      return result;
    }
    // Dropping const is allowed because the buffer came in writable, and it is needed because
    // later steps join octet strings in place.
    position_ = const_cast<uint8_t*>(content);
    left_ = contentLength;
    return kDerOk;
  }

  size_t Left() const { return left_; }
  // Looks without moving. The test of left_ comes first, so position_ is not read at the end of
  // the walk.
  bool Next(uint8_t tag) const { return left_ > 0 && position_[0] == tag; }

  // Reads the next element; "Failed to get value" and -4 when it cannot
  // be read.
  DerResult Read(Element* element) {
    const uint8_t* content = nullptr;
    size_t contentLength = 0, head = 0;
    // DerGetValue's own result is replaced by kDerBadEncoding. The walk moves after success only,
    // so a failed read leaves it where it stood.
    if (DerGetValue(position_, left_, &content, &contentLength, &head) != kDerOk) {
      Trace("DerPkcs12 - Failed to get value");
      return kDerBadEncoding;
    }
    element->tlv = position_;
    // For 04 03 AA BB CC the head is 2 and the content 3, so the walk moves on by 5 bytes.
    element->length = head + contentLength;
    element->content = position_ + head;
    element->contentLength = contentLength;
    position_ += element->length;
    left_ -= element->length;
    return kDerOk;
  }

  // A required element of the tag: -3 with the `missing` trace when it is
  // absent or of another tag.
  DerResult Expect(uint8_t tag, const char* missing, Element* element) {
    if (left_ == 0) {
      Trace("DerPkcs12 - %s", missing);
      return kDerWrongTag;
    }
    // The element is consumed before its tag is compared, so after a wrong tag the walk already
    // stands behind it. For an optional element, ask Next first.
    DerResult result = Read(element);
    if (result != kDerOk) return result;
    if (element->tlv[0] != tag) {
      Trace("DerPkcs12 - %s", missing);
      return kDerWrongTag;
    }
    return kDerOk;
  }

  // Traces the elements that follow (up to an end-of-contents).
  void TraceIgnored() {
    Element element;
    // Ends at 00 00, at an unreadable element or when fewer than two bytes are left, since a TLV
    // needs a tag and a length. It returns nothing, so leftovers do not fail the caller's decode.
    while (left_ >= 2 && !(position_[0] == 0 && position_[1] == 0) && Read(&element) == kDerOk) {
      Trace("DerPkcs12 - Ignored der value (%d bytes)", static_cast<int>(element.length));
    }
  }

 private:
  uint8_t* position_ = nullptr;
  size_t left_ = 0;
};

// Leaves the TLV in `element`, the text form in `info` and the walk on whatever follows the
// identifier. Expect traces a missing identifier; a malformed one is traced here with the caller's
// text.
DerResult ReadOid(CWalk& walk, Element* element, DerOidInfo* info, const char* invalid) {
  DerResult result = walk.Expect(kDerOid, "Object identifier missing", element);
  if (result != kDerOk) return result;
  result = DerGetOidText(element->tlv, element->length, info);
  if (result != kDerOk) Trace("DerPkcs12 - %s", invalid);
  return result;
}

// An optional INTEGER; absent: `absent`, present.
DerResult ReadCount(CWalk& walk, DerInteger* count, const char* invalid) {
  // Another tag, or the end of the walk, counts as absent and stays unread. The count is then 1,
  // the default PKCS #12 gives the MAC iterations, and the PBE parameters get the same treatment.
  if (!walk.Next(kDerInteger)) {
    *count = {1, true};
    return kDerOk;
  }
  Element element;
  DerResult result = walk.Read(&element);
  if (result == kDerOk) result = DerGetInteger(element.tlv, element.length, count, kDerInteger);
  if (result != kDerOk) Trace("DerPkcs12 - %s", invalid);
  return result;
}

// The first TLV inside a content, without what follows it (the
// end-of-contents bytes of an indefinite length).
DerResult FirstElement(uint8_t* content, size_t length, DerValue* value) {
  size_t head = 0;
  // DerGetLength signals failure with a negative number, so the sign is tested before the cast to
  // size_t, which would turn it into a huge length. With a head of 2 and an inner length of 3, the
  // value spans 5 bytes.
  const int64_t inner = DerGetLength(content, length, &head);
  if (inner < 0) {
    Trace("DerPkcs12 - Failed to get value");
    return kDerBadEncoding;
  }
  *value = {content, head + static_cast<size_t>(inner)};
  return kDerOk;
}

// DerValue holds a const pointer, but the bag decoders take a writable one. This is valid because
// the values passed in point into the caller's writable buffer.
uint8_t* Writable(const DerValue& value) { return const_cast<uint8_t*>(value.data); }

// Walks one SEQUENCE and gives each element to `decode` together with the next free record.
// `count` brings the capacity in and is zeroed before anything can fail, so after an error it
// still tells how many records in front of the bad one are complete.
template <typename Record, typename Decode>
DerResult DecodeTable(uint8_t* tlv, size_t length, Record* table, size_t* count, Decode decode) {
  const size_t capacity = *count;
  *count = 0;
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  // Asking for three bytes keeps the two end-of-contents bytes of an indefinite length from being
  // read as an element. A full table also ends the loop with success: with room for 64, a 65th
  // element is not decoded.
  while (*count < capacity && walk.Left() >= 3) {
    Element element;
    if (walk.Read(&element) != kDerOk) {
      Trace("DerPkcs12 - Failed to get safe value");
      return kDerBadEncoding;
    }
    // One bad element ends the whole table. Its record may be partly written, but it is not
    // counted.
    result = decode(element.tlv, element.length, &table[*count]);
    if (result != kDerOk) {
      Trace("DerPkcs12 - Failed to decode safe value");
      return result;
    }
    ++*count;
  }
  return kDerOk;
}

// SEQUENCE { AlgorithmIdentifier, OCTET STRING }: a DigestInfo or an
// EncryptedPrivateKeyInfo, each with its own trace texts.
struct AlgorithmAndOctets {
  const char* algorithmMissing;
  const char* algorithmInvalid;
  const char* valueMissing;
};

// Both users share this shape: the algorithm is decoded, the octets are just pointed at. Leftover
// elements are traced and otherwise ignored.
DerResult DecodeAlgorithmAndOctets(uint8_t* tlv, size_t length, const AlgorithmAndOctets& texts,
                                   Pkcs12AlgorithmInfo* algorithm, DerValue* octets) {
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = walk.Expect(kDerSequence, texts.algorithmMissing, &element);
  if (result != kDerOk) return result;
  result = DerPkcs12DecodePbeAlgorithm(element.tlv, element.length, algorithm);
  if (result != kDerOk) {
    Trace("DerPkcs12 - %s", texts.algorithmInvalid);
    return result;
  }
  // The tag must match exactly, so a constructed string, which carries the 0x20 bit, counts as
  // missing here.
  result = walk.Expect(kDerOctetString, texts.valueMissing, &element);
  if (result != kDerOk) return result;
  *octets = {element.content, element.contentLength};
  walk.TraceIgnored();
  return kDerOk;
}

}  // namespace

// Keeps the pointer and not the bytes, so the value is good for as long as `data` is.
DerResult DerPkcs12SetValue(const uint8_t* data, size_t length, DerValue* value) {
  *value = {data, length};
  return kDerOk;
}

DerResult DerPkcs12JoinOctetStrings(const uint8_t* pieces, size_t length, uint8_t* out, size_t* outLength) {
  // The joined result is shorter than the input by the dropped heads, so this one test covers the
  // copies in the loop below. For 04 02 AA BB 04 01 CC, 7 bytes of room are asked for and 3 are
  // used.
  if (*outLength < length) return kDerBufferTooSmall;
  if (length == 0 || pieces[0] != kDerOctetString) {
    if (length > 0 && out != pieces) std::memmove(out, pieces, length);
    *outLength = length;
    return kDerOk;
  }
  size_t position = 0, written = 0;
  // Ends at the first byte that is not an OCTET STRING tag, such as the 00 00 of an indefinite
  // length, and succeeds with the pieces gathered so far.
  while (position < length && pieces[position] == kDerOctetString) {
    const uint8_t* content = nullptr;
    size_t contentLength = 0, head = 0;
    DerResult result = DerGetValue(pieces + position, length - position, &content, &contentLength, &head);
    if (result != kDerOk) return result;
    // The output never passes the piece being read, so it may be the input.
    std::memmove(out + written, content, contentLength);
    written += contentLength;
    position += head + contentLength;
  }
  *outLength = written;
  return kDerOk;
}

DerResult DerPkcs12DecodeOctetContent(uint8_t* tlv, size_t length, DerValue* content) {
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
  DerResult result = DerGetValue(tlv, length, &data, &dataLength, nullptr);
  if (result != kDerOk) {
    Trace("DerPkcs12 - Failed to get value");
    return result;
  }
  // A primitive value is pointed at where it stands. A constructed one is joined over its own
  // pieces: 24 07 04 02 AA BB 04 01 CC gives AA BB CC, starting where the first inner 04 stood.
  if ((tlv[0] & kConstructed) != 0) {
    uint8_t* joined = const_cast<uint8_t*>(data);
    // dataLength is passed twice, by value as the input length and by pointer as the capacity, and
    // comes back as the joined length.
    result = DerPkcs12JoinOctetStrings(data, dataLength, joined, &dataLength);
    if (result != kDerOk) return result;
  }
  *content = {data, dataLength};
  return kDerOk;
}

DerResult DerPkcs12DecodePbeParams(uint8_t* tlv, size_t length, Pkcs12AlgorithmInfo* algorithm) {
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element salt;
  result = walk.Expect(kDerOctetString, "Salt value missing", &salt);
  if (result != kDerOk) return result;
  // An empty salt (04 00) is treated like an absent one, with the same trace and result.
  if (salt.contentLength == 0) {
    Trace("DerPkcs12 - Salt value missing");
    return kDerWrongTag;
  }
  algorithm->salt = {salt.content, salt.contentLength};
  return ReadCount(walk, &algorithm->iterations, "Count invalid");
}

// Gives the OID and, where there is a SEQUENCE of parameters, its raw TLV. The record should
// arrive zeroed, because fields that do not apply are left untouched.
DerResult DerPkcs12DecodePbeAlgorithm(uint8_t* tlv, size_t length, Pkcs12AlgorithmInfo* algorithm) {
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = ReadOid(walk, &element, &algorithm->oid, "Object identifier invalid");
  // Absent parameters, or others such as the NULL (05 00) common with digest algorithms, are no
  // error: result is kDerOk at this point and is returned.
  if (result != kDerOk || !walk.Next(kDerSequence)) return result;
  result = walk.Read(&element);
  if (result != kDerOk) return result;
  algorithm->parameters = {element.tlv, element.length};
  // Salt and count are filled for the six PKCS #12 algorithms. For another one, PBES2 for example,
  // the caller has to open `parameters` itself.
  if (IsPkcs12Pbe(algorithm->oid.text)) {
    result = DerPkcs12DecodePbeParams(element.tlv, element.length, algorithm);
    if (result != kDerOk) Trace("DerPkcs12 - Parameter invalid");
  }
  return result;
}

DerResult DerPkcs12DecodeDigestInfo(uint8_t* tlv, size_t length, Pkcs12MacData* mac) {
  static constexpr AlgorithmAndOctets kDigestInfo = {"Algorithm missing", "Algorithm invalid",
                                                     "Digest value missing"};
  return DecodeAlgorithmAndOctets(tlv, length, kDigestInfo, &mac->algorithm, &mac->digest);
}

// Collects what a MAC check needs, in the order digest info, salt, count. The check itself is up
// to the caller.
DerResult DerPkcs12DecodeMacData(uint8_t* tlv, size_t length, Pkcs12MacData* mac) {
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = walk.Expect(kDerSequence, "Algorithm value missing", &element);
  if (result != kDerOk) return result;
  result = DerPkcs12DecodeDigestInfo(element.tlv, element.length, mac);
  if (result != kDerOk) {
    Trace("DerPkcs12 - Algorithm value invalid");
    return result;
  }
  result = walk.Expect(kDerOctetString, "Salt value missing", &element);
  if (result != kDerOk) return result;
  mac->salt = {element.content, element.contentLength};
  return ReadCount(walk, &mac->iterations, "Count value invalid");
}

DerResult DerPkcs12DecodeContentInfo(uint8_t* tlv, size_t length, Pkcs12ContentInfo* info) {
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = ReadOid(walk, &element, &info->type, "Object identifier invalid");
  if (result != kDerOk) return result;
  // The kind chooses how the [0] element is read below. Any type but these two ends in
  // kDerNotImplemented, and inside an authenticated safe that ends the decoding of the whole
  // table.
  info->kind = std::strcmp(info->type.text, kOidData) == 0            ? kPkcs12ContentData
               : std::strcmp(info->type.text, kOidEncryptedData) == 0 ? kPkcs12ContentEncrypted
                                                                      : kPkcs12ContentOther;
  result = walk.Expect(kContext0, "Content value missing", &element);
  if (result != kDerOk) return result;
  if (info->kind == kPkcs12ContentData) {
    // The content of [0] is a TLV of its own. In a PFX the bytes inside it are the authenticated
    // safe, ready for DerPkcs12DecodeAuthenticatedSafe.
    result = DerPkcs12DecodeOctetContent(element.content, element.contentLength, &info->content);
  } else if (info->kind == kPkcs12ContentEncrypted) {
    // Kept unopened, for DerPkcs12DecodeEncryptedData to decode later.
    info->content = {element.content, element.contentLength};
  } else {
    Trace("DerPkcs12 - Unsupported safe");
    return kDerNotImplemented;
  }
  if (result != kDerOk) Trace("DerPkcs12 - Failed to decode safe");
  return result;
}

DerResult DerPkcs12DecodePfx(uint8_t* tlv, size_t length, Pkcs12Pfx* pfx) {
  // Zeroing comes first because the decoders below skip fields that do not apply; those then read
  // as empty, and contentCount and bagCount as 0.
  std::memset(static_cast<void*>(pfx), 0, sizeof(*pfx));
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = walk.Expect(kDerInteger, "Version value missing", &element);
  if (result != kDerOk) return result;
  result = DerGetInteger(element.tlv, element.length, &pfx->version, kDerInteger);
  if (result != kDerOk) {
    Trace("DerPkcs12 - Version value invalid");
    return result;
  }
  result = walk.Expect(kDerSequence, "Content value missing", &element);
  if (result != kDerOk) return result;
  result = DerPkcs12DecodeContentInfo(element.tlv, element.length, &pfx->authSafe);
  if (result != kDerOk) {
    Trace("DerPkcs12 - Content value invalid");
    return result;
  }
  // The format lets a PFX do without a MAC, but here one is required: without it the result is
  // kDerWrongTag, and DerPkcs12Probe answers false.
  result = walk.Expect(kDerSequence, "Mac value missing", &element);
  if (result != kDerOk) return result;
  result = DerPkcs12DecodeMacData(element.tlv, element.length, &pfx->macData);
  if (result != kDerOk) Trace("DerPkcs12 - Mac value invalid");
  return result;
}

bool DerPkcs12Probe(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return false;
  // Decoding may join octet strings in place, and `data` is const, so the probe works on a copy.
  // The record points into that copy and is dropped with it.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  std::unique_ptr<Pkcs12Pfx> pfx(new (std::nothrow) Pkcs12Pfx);
  // Running out of memory looks the same to the caller as data that is no PFX.
  if (!copy || !pfx) return false;
  std::memcpy(copy.get(), data, length);
  // The answer is held in a variable so that the copy can be wiped before it is freed.
  // explicit_bzero is used because a plain memset ahead of a free may be optimized away.
  const bool isPfx = DerPkcs12DecodePfx(copy.get(), length, pfx.get()) == kDerOk;
  // An unprotected key bag may sit in the copy.
  explicit_bzero(copy.get(), length);
  return isPfx;
}

// Takes the content DerPkcs12DecodePfx left in authSafe and fills one record per ContentInfo.
DerResult DerPkcs12DecodeAuthenticatedSafe(uint8_t* tlv, size_t length, Pkcs12ContentInfo* table,
                                           size_t* count) {
  return DecodeTable(tlv, length, table, count, DerPkcs12DecodeContentInfo);
}

// Takes the content of a data part as it is; that of an encrypted part must have been decrypted
// first.
DerResult DerPkcs12DecodeSafeContents(uint8_t* tlv, size_t length, Pkcs12Bag* table, size_t* count) {
  return DecodeTable(tlv, length, table, count, DerPkcs12DecodeSafeBag);
}

DerResult DerPkcs12DecodeSafeBag(uint8_t* tlv, size_t length, Pkcs12Bag* bag) {
  // kPkcs12BagOther is 0, so zeroing also gives the right kind to a bag whose identifier is not in
  // kBagKinds.
  std::memset(static_cast<void*>(bag), 0, sizeof(*bag));
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = ReadOid(walk, &element, &bag->bagId, "Version value invalid");
  if (result != kDerOk) return result;
  for (const BagKind& kind : kBagKinds) {
    if (std::strcmp(bag->bagId.text, kind.oid) == 0) bag->kind = kind.kind;
  }
  result = walk.Expect(kContext0, "Content value missing", &element);
  if (result != kDerOk) return result;
  result = FirstElement(element.content, element.contentLength, &bag->value);
  if (result != kDerOk) return result;
  // These two kinds are opened further. Other bags succeed with just `value` set, and nested safe
  // contents are not followed. Attributes after the value are not read.
  if (bag->kind == kPkcs12BagShroudedKey) {
    result = DerPkcs12DecodeEncryptedPrivateKeyInfo(Writable(bag->value), bag->value.length, bag);
  } else if (bag->kind == kPkcs12BagCert) {
    result = DerPkcs12DecodeCertBag(Writable(bag->value), bag->value.length, bag);
  }
  if (result != kDerOk) Trace("DerPkcs12 - Failed to decode bag");
  return result;
}

DerResult DerPkcs12DecodeEncryptedPrivateKeyInfo(uint8_t* tlv, size_t length, Pkcs12Bag* bag) {
  static constexpr AlgorithmAndOctets kKeyInfo = {"Algorithm identifier missing",
                                                  "Algorithm identifier invalid", "Value missing"};
  return DecodeAlgorithmAndOctets(tlv, length, kKeyInfo, &bag->algorithm, &bag->encryptedData);
}

DerResult DerPkcs12DecodeCertBag(uint8_t* tlv, size_t length, Pkcs12Bag* bag) {
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = ReadOid(walk, &element, &bag->certId, "Object identifier invalid");
  if (result != kDerOk) return result;
  result = walk.Expect(kContext0, "Value missing", &element);
  if (result != kDerOk) return result;
  // Set for any certificate type. `certificate` stays empty unless the type is X.509, whose [0]
  // must hold an OCTET STRING around the DER.
  bag->certValue = {element.content, element.contentLength};
  if (std::strcmp(bag->certId.text, kPkcs12X509Certificate) == 0) {
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    result = element.contentLength > 0 && element.content[0] == kDerOctetString
                 ? DerGetValue(element.content, element.contentLength, &content, &contentLength, nullptr)
                 : kDerWrongTag;
    if (result != kDerOk) {
      Trace("DerPkcs12 - Failed to get x509 certificate");
      return result;
    }
    bag->certificate = {content, contentLength};
  }
  walk.TraceIgnored();
  return kDerOk;
}

DerResult DerPkcs12DecodeEncryptedContentInfo(uint8_t* tlv, size_t length, Pkcs12EncryptedData* data) {
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  result = ReadOid(walk, &element, &data->contentType, "Object identifier invalid");
  if (result != kDerOk) return result;
  result = walk.Expect(kDerSequence, "Algorithm missing", &element);
  if (result != kDerOk) return result;
  result = DerPkcs12DecodePbeAlgorithm(element.tlv, element.length, &data->algorithm);
  if (result != kDerOk) {
    Trace("DerPkcs12 - Algorithm invalid");
    return result;
  }
  // The content is an implicitly tagged OCTET STRING: 0x80 holds the ciphertext directly, 0xA0
  // holds it in pieces.
  if (!walk.Next(kContextPrimitive0) && !walk.Next(kContext0)) {
    Trace("DerPkcs12 - Value missing");
    return kDerWrongTag;
  }
  result = walk.Read(&element);
  if (result != kDerOk) return result;
  // Right as it is for the primitive form; for the constructed form it serves as the join's
  // capacity and comes back as the joined length.
  size_t contentLength = element.contentLength;
  if (element.tlv[0] == kContext0) {
    result =
        DerPkcs12JoinOctetStrings(element.content, element.contentLength, element.content, &contentLength);
    if (result != kDerOk) return result;
  }
  data->encryptedContent = {element.content, contentLength};
  walk.TraceIgnored();
  return kDerOk;
}

DerResult DerPkcs12DecodeEncryptedData(uint8_t* tlv, size_t length, Pkcs12EncryptedData* data) {
  std::memset(static_cast<void*>(data), 0, sizeof(*data));
  CWalk walk;
  DerResult result = walk.Open(tlv, length);
  if (result != kDerOk) return result;
  Element element;
  // Stays in place when no INTEGER leads the sequence, so a missing version is no error.
  data->version = {1, false};
  if (walk.Next(kDerInteger)) {
    result = walk.Read(&element);
    if (result == kDerOk) result = DerGetInteger(element.tlv, element.length, &data->version, kDerInteger);
    if (result != kDerOk) {
      Trace("DerPkcs12 - Version value invalid");
      return result;
    }
  }
  result = walk.Expect(kDerSequence, "Encrypted bag missing", &element);
  if (result != kDerOk) return result;
  result = DerPkcs12DecodeEncryptedContentInfo(element.tlv, element.length, data);
  if (result != kDerOk) {
    Trace("DerPkcs12 - Failed to decode encrypted bag");
    return result;
  }
  walk.TraceIgnored();
  return kDerOk;
}
