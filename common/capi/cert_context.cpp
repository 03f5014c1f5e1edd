/*
 * Turns DER bytes into shared certificate objects and checks RSA signatures between them. Create
 * copies and decodes the bytes, then works out the key identifiers and the SHA-1 once, so the
 * later const calls only read finished state. SignedBy hashes the signed part of one certificate
 * and hands the digest, with the other's public key, to RsaVerify. That opens the signature block
 * and compares it with a DigestInfo rebuilt from the digest. Names, dates and CA flags play no
 * part in that check.
 */
#include "common/capi/cert_context.h"

#include <cstring>

#include "common/capi/capi_asn1.h"
#include "common/crypto/md5.h"
#include "common/crypto/rsa.h"
#include "common/crypto/sha1.h"
#include "common/der/der_key_pair.h"

namespace capi {
namespace {

constexpr const char* kSubjectKeyIdentifier = "2.5.29.14";
constexpr const char* kAuthorityKeyIdentifier = "2.5.29.35";
constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kMd5 = "1.2.840.113549.2.5";
constexpr const char* kSha1WithRsa = "1.2.840.113549.1.1.5";
constexpr const char* kMd5WithRsa = "1.2.840.113549.1.1.4";

// The bytes of the OCTET STRING inside an extension's OCTET STRING TLV.
void ReadSubjectKeyId(const CDerCertificate& certificate, std::vector<uint8_t>* out) {
  // The value arrives as an OCTET STRING that wraps a second one. With 04 16 04 14 and 20 bytes,
  // the first read strips 04 16, the second strips 04 14, and 20 bytes remain. Any mismatch leaves
  // out untouched.
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (certificate.GetExtension(kSubjectKeyIdentifier, &value, &length) != kDerOk) return;
  Tlv outer, inner;
  if (!ReadTlv(value, length, &outer) || outer.tag != 0x04) return;
  if (!ReadTlv(outer.content, outer.length, &inner) || inner.tag != 0x04) return;
  out->assign(inner.content, inner.content + inner.length);
}

void ReadAuthorityKeyId(const CDerCertificate& certificate, std::vector<uint8_t>* out) {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (certificate.GetExtension(kAuthorityKeyIdentifier, &value, &length) != kDerOk) return;
  Tlv outer, sequence;
  std::vector<Tlv> parts;
  if (!ReadTlv(value, length, &outer) || outer.tag != 0x04) return;
  if (!ReadTlv(outer.content, outer.length, &sequence) || sequence.tag != 0x30) return;
  if (!ReadChildren(sequence, &parts)) return;
  // Tag 0x80 is context tag [0], the keyIdentifier; the sequence may also carry an issuer name and
  // serial number, which are passed over. Without a [0] part out stays empty.
  for (const Tlv& part : parts) {
    if (part.tag == 0x80) out->assign(part.content, part.content + part.length);
  }
}

}  // namespace

CertContextPtr CCertContext::Create(const uint8_t* der, size_t length, const CertProperties& properties) {
  if (der == nullptr || length == 0) return nullptr;
  Tlv whole;
  // The outer SEQUENCE must fill the buffer exactly: a 500-byte certificate in a 502-byte buffer
  // gives null.
  if (!ReadTlv(der, length, &whole) || whole.size != length || whole.tag != 0x30) return nullptr;
  std::shared_ptr<CCertContext> context(new (std::nothrow) CCertContext());
  if (!context) return nullptr;
  // Decoding runs on the context's own copy, because the decoded values point into it. der_ must
  // not be changed or reallocated afterwards, and the caller may release its buffer.
  context->der_.assign(der, der + length);
  context->decoded_ = std::make_unique<CDerCertificate>();
  // Issuer and serial number are demanded here because CompareCertificate identifies a certificate
  // by them.
  if (context->decoded_->Decode(context->der_.data(), length) != kDerOk || !context->decoded_->IsDecoded() ||
      context->decoded_->Issuer().data == nullptr || context->decoded_->SerialNumber().data == nullptr) {
    return nullptr;
  }
  // A missing or malformed key identifier is no failure; the vector just stays empty.
  ReadSubjectKeyId(*context->decoded_, &context->subjectKeyId_);
  ReadAuthorityKeyId(*context->decoded_, &context->authorityKeyId_);
  Sha1Context sha;
  Sha1Init(&sha);
  Sha1Update(&sha, der, length);
  Sha1Final(&sha, context->sha1_);
  context->properties_ = properties;
  return context;
}

std::string CCertContext::Thumbprint() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : sha1_) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Compares the two encoded names only; no signature is checked, so a certificate can be
// self-issued without being signed by its own key.
bool CCertContext::IsSelfIssued() const { return SameBytes(Issuer(), Subject()); }

bool CCertContext::RsaPublicKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent) const {
  const DerValue& key = decoded_->PublicKey();
  if (key.data == nullptr) return false;
  CDerKeyPair pair;
  // The key must decode as a public key pair with both numbers present. The outputs are assigned
  // only after these tests, so a false return leaves them as they were.
  if (pair.Decode(key.data, key.length) != kDerOk || !pair.IsPublic()) return false;
  const DerValue& n = pair.values[kRsaModulus];
  const DerValue& e = pair.values[kRsaPublicExponent];
  if (n.data == nullptr || e.data == nullptr || n.length == 0 || e.length == 0) return false;
  modulus->assign(n.data, n.data + n.length);
  exponent->assign(e.data, e.data + e.length);
  return true;
}

bool CCertContext::SignedBy(const CCertContext& issuer) const {
  const char* algorithm = decoded_->SignatureAlgorithm().text;
  const char* hash = std::strcmp(algorithm, kSha1WithRsa) == 0  ? kSha1
                     : std::strcmp(algorithm, kMd5WithRsa) == 0 ? kMd5
                                                                : nullptr;
  if (hash == nullptr) return false;
  std::vector<uint8_t> modulus, exponent;
  if (!issuer.RsaPublicKey(&modulus, &exponent)) return false;
  // The signed part is the first element of the certificate.
  Tlv whole, tbs;
  // The signature covers the whole first element, header included, so the hash below runs over
  // tbs.start and tbs.size, not over its content alone.
  if (!ReadTlv(der_.data(), der_.size(), &whole) || !ReadTlv(whole.content, whole.length, &tbs)) return false;
  uint8_t digest[20];
  size_t digestLength = 0;
  // Comparing pointers is enough, since hash was set above to one of these two constants.
  if (hash == kSha1) {
    Sha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, tbs.start, tbs.size);
    Sha1Final(&sha, digest);
    digestLength = kSha1DigestLength;
  } else {
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, tbs.start, tbs.size);
    Md5Final(&md5, digest);
    digestLength = kMd5DigestLength;
  }
  const DerValue& signature = decoded_->Signature();
  Tlv bits;
  // The first content byte of a BIT STRING counts its unused bits and must be 0 here. A content of
  // 257 bytes thus gives a 256-byte signature.
  if (!ReadTlv(signature.data, signature.length, &bits) || bits.length < 2 || bits.content[0] != 0) return false;
  return RsaVerify(modulus, exponent, hash, digest, digestLength, bits.content + 1, bits.length - 1);
}

// Two absent values are not equal: a null pointer on either side gives false.
bool SameBytes(const DerValue& a, const DerValue& b) {
  return a.data != nullptr && b.data != nullptr && a.length == b.length &&
         std::memcmp(a.data, b.data, a.length) == 0;
}

bool SameBytes(const DerValue& a, const uint8_t* data, size_t length) {
  return SameBytes(a, DerValue{data, length});
}

bool CompareCertificate(const CCertContext& a, const CCertContext& b) {
  return SameBytes(a.Issuer(), b.Issuer()) && SameBytes(a.SerialNumber(), b.SerialNumber());
}

bool Pkcs1DigestInfo(const char* hashOid, const uint8_t* digest, size_t length, std::vector<uint8_t>* out) {
  Bytes oid = EncodeOid(hashOid);
  if (oid.empty()) return false;
  const Bytes null = {0x05, 0x00};
  // Builds SEQUENCE { SEQUENCE { oid, NULL }, OCTET STRING digest }. For SHA-1 the parts take 11
  // and 22 bytes, which makes 35 with the outer header.
  Bytes algorithm = EncodeTlv(0x30, Concat({&oid, &null}));
  Bytes octets = EncodeTlv(0x04, digest, length);
  *out = EncodeTlv(0x30, Concat({&algorithm, &octets}));
  return true;
}

bool Pkcs1VerifyBlock(const uint8_t* block, size_t length, const std::vector<uint8_t>& digestInfo) {
  // 00 01 FF..FF 00 DigestInfo with at least eight FF bytes.
  if (length < digestInfo.size() + 11 || block[0] != 0x00 || block[1] != 0x01) return false;
  // The DigestInfo must end exactly where the block ends. With 256 bytes and a 35-byte DigestInfo,
  // padEnd is 220: FF fills 2 to 219, 00 stands at 220 and the DigestInfo runs from 221 to 255.
  const size_t padEnd = length - digestInfo.size() - 1;
  for (size_t i = 2; i < padEnd; ++i) {
    if (block[i] != 0xFF) return false;
  }
  return block[padEnd] == 0x00 && std::memcmp(block + padEnd + 1, digestInfo.data(), digestInfo.size()) == 0;
}

bool RsaVerify(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent, const char* hashOid,
               const uint8_t* digest, size_t digestLength, const uint8_t* signature, size_t signatureLength) {
  size_t modulusLength = modulus.size();
  // Leading zero bytes of the modulus are dropped, so that the block length matches the number
  // itself.
  size_t skip = 0;
  while (skip < modulusLength && modulus[skip] == 0) ++skip;
  modulusLength -= skip;
  if (modulusLength == 0 || signatureLength > modulusLength + 1) return false;
  std::vector<uint8_t> block(modulusLength, 0);
  // A signature may come with fewer bytes than the modulus.
  size_t take = signatureLength;
  const uint8_t* from = signature;
  // One extra byte is accepted only as a leading zero, which is then dropped.
  if (take == modulusLength + 1) {
    if (signature[0] != 0) return false;
    ++from;
    --take;
  }
  // The signature is a big-endian number, so a short one is right-aligned: 254 bytes under a
  // 256-byte modulus go to offset 2, behind two zero bytes.
  std::memcpy(block.data() + modulusLength - take, from, take);
  // Works in place: block goes in as the signature and comes out as the padded block checked
  // below.
  if (RsaCryptWithKey(modulus.data() + skip, modulusLength, exponent.data(), exponent.size(), block.data(),
                      block.size()) != CKR_OK) {
    return false;
  }
  std::vector<uint8_t> info;
  return Pkcs1DigestInfo(hashOid, digest, digestLength, &info) && Pkcs1VerifyBlock(block.data(), block.size(), info);
}

}  // namespace capi
