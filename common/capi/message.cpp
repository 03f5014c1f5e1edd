/*
 * Builds and parses PKCS #7 messages in DER: signed data, with or without its content, and
 * enveloped data encrypted for a list of recipients. The writers assemble nested TLVs from the
 * inside out, while the readers first check the outer wrapper in OpenContentInfo and then walk the
 * children by position. Signing and verifying share Digest, so both hash the same encodings;
 * encrypting and decrypting share a Cipher value and BlockCrypt. Digest, BlockCrypt and ReadCipher
 * just return false, and their callers choose the error code that Fail records. Provider failures
 * return false without a code being set here.
 */
#include "common/capi/message.h"

#include <strings.h>

#include <cstring>

#include "common/capi/capi_asn1.h"
#include "common/capi/capi_error.h"
#include "common/crypto/des.h"
#include "common/crypto/md5.h"
#include "common/crypto/random.h"
#include "common/crypto/rc2.h"
#include "common/crypto/rc4.h"
#include "common/crypto/rsa.h"
#include "common/crypto/sha1.h"

namespace capi {
namespace {

// The OIDs are kept in dotted form because ReadOid results are compared with them as text, while
// EncodeOid turns them into octets for output.
constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kOidRsa = "1.2.840.113549.1.1.1";
constexpr const char* kOidSha1Rsa = "1.2.840.113549.1.1.5";
constexpr const char* kOidMd5Rsa = "1.2.840.113549.1.1.4";
constexpr const char* kOidMd5 = "1.2.840.113549.2.5";
constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
// RC2's parameter version for 128 effective key bits.
constexpr long kRc2Version128 = 58;

// Returns false so that a caller can record the code and leave in one statement.
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// Copies the element with its tag and length octets, not just its content, so the caller gets a
// buffer whose tag it may change.
Bytes Whole(const Tlv& tlv) { return Bytes(tlv.start, tlv.start + tlv.size); }

Bytes AlgorithmWithNull(const char* oid) {
  Bytes id = EncodeOid(oid);
  const Bytes null = {0x05, 0x00};
  return EncodeTlv(0x30, Concat({&id, &null}));
}

// Handles SHA-1 and MD5 only. An unknown OID and a failing final step look the same to the caller,
// and no error code is set here.
bool Digest(const std::string& oid, const uint8_t* data, size_t length, Bytes* digest) {
  if (oid == kOidSha1) {
    digest->resize(kSha1DigestLength);
    Sha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, data, length);
    return Sha1Final(&sha, digest->data()) == 0;
  }
  if (oid == kOidMd5) {
    digest->resize(kMd5DigestLength);
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, data, length);
    return Md5Final(&md5, digest->data()) == 0;
  }
  return false;
}

// The content of a ContentInfo of the expected type.
bool OpenContentInfo(const uint8_t* message, size_t length, const char* type, Tlv* content) {
  Tlv info;
  std::vector<Tlv> parts;
  if (!ReadTlv(message, length, &info) || info.tag != 0x30 || !ReadChildren(info, &parts) || parts.size() < 2) {
    return Fail(kCryptEBadMsg);
  }
  // A well-formed message of another type gets its own code, which lets a caller tell it from a
  // malformed one.
  if (ReadOid(parts[0]) != type) return Fail(kCryptEInvalidMsgType);
  std::vector<Tlv> inner;
  // The content sits in an explicit [0] wrapper, which must hold exactly one element.
  if (parts[1].tag != 0xA0 || !ReadChildren(parts[1], &inner) || inner.size() != 1) return Fail(kCryptEBadMsg);
  *content = inner[0];
  return true;
}

// ---- signed data ----

struct SignedParts {
  Bytes content;
  // Tells a message that carries no content from one whose content is empty;
  // VerifyMessageSignature refuses the first.
  bool hasContent = false;
  std::string contentType;
  std::vector<CertContextPtr> certificates;
  // These entries point into the message buffer, so that buffer must outlive the SignedParts.
  std::vector<Tlv> signers;
};

bool ReadSignedData(const uint8_t* message, size_t length, SignedParts* parts) {
  Tlv signedData;
  if (!OpenContentInfo(message, length, kOidSignedData, &signedData)) return false;
  std::vector<Tlv> fields;
  // The four required fields are version, digest algorithms, content info and signer infos;
  // certificates and revocation lists may stand between the last two.
  if (signedData.tag != 0x30 || !ReadChildren(signedData, &fields) || fields.size() < 4) return Fail(kCryptEBadMsg);
  std::vector<Tlv> encapsulated;
  if (!ReadChildren(fields[2], &encapsulated) || encapsulated.empty()) return Fail(kCryptEBadMsg);
  parts->contentType = ReadOid(encapsulated[0]);
  if (encapsulated.size() > 1) {
    std::vector<Tlv> explicitContent;
    if (encapsulated[1].tag != 0xA0 || !ReadChildren(encapsulated[1], &explicitContent) ||
        explicitContent.size() != 1) {
      return Fail(kCryptEBadMsg);
    }
    const Tlv& inner = explicitContent[0];
    // Data is an OCTET STRING; other content types are signed as their
    // content octets.
    if ((inner.tag & 0xDF) == 0x04) {
      if (!ReadOctets(inner, &parts->content)) return Fail(kCryptEBadMsg);
    } else {
      parts->content.assign(inner.content, inner.content + inner.length);
    }
    parts->hasContent = true;
  }
  // Steps over the optional [0] certificates and [1] revocation lists to reach the signer SET.
  // With certificates only, next goes from 3 to 4; with neither, it stays at 3. The [1] element is
  // passed over unread.
  size_t next = 3;
  for (; next < fields.size() && (fields[next].tag == 0xA0 || fields[next].tag == 0xA1); ++next) {
    if (fields[next].tag != 0xA0) continue;
    std::vector<Tlv> certificates;
    if (!ReadChildren(fields[next], &certificates)) return Fail(kCryptEBadMsg);
    for (const Tlv& c : certificates) {
      // A certificate that yields no context is left out without failing the message. If a signer
      // needs it, VerifySigner later reports kCryptESignerNotFound.
      if (CertContextPtr context = CCertContext::Create(c.start, c.size)) parts->certificates.push_back(context);
    }
  }
  if (next >= fields.size() || fields[next].tag != 0x31 || !ReadChildren(fields[next], &parts->signers)) {
    return Fail(kCryptEBadMsg);
  }
  return true;
}

// Finds the certificate by either form of signer identifier: a SEQUENCE of issuer and serial
// number, or a [0] subject key identifier. Both are matched octet for octet on the encoded form,
// so an equal name that is encoded differently does not match. The first match in message order
// wins, and null means none was found.
CertContextPtr FindSigner(const Tlv& id, const std::vector<CertContextPtr>& certificates) {
  std::vector<Tlv> parts;
  if (id.tag == 0x30 && ReadChildren(id, &parts) && parts.size() == 2) {
    for (const CertContextPtr& c : certificates) {
      if (SameBytes(c->Issuer(), parts[0].start, parts[0].size) &&
          SameBytes(c->SerialNumber(), parts[1].start, parts[1].size)) {
        return c;
      }
    }
  } else if (id.tag == 0x80) {
    for (const CertContextPtr& c : certificates) {
      if (c->SubjectKeyId().size() == id.length && std::memcmp(c->SubjectKeyId().data(), id.content, id.length) == 0) {
        return c;
      }
    }
  }
  return nullptr;
}

// Checks one signer in two stages: the content is hashed and, if signed attributes are present,
// compared with the digest they carry; then the RSA signature is checked over either that content
// digest or the digest of the attributes. True means that the signature fits the key of the
// certificate found in the message. The certificate's dates and issuer chain are not looked at
// here.
bool VerifySigner(size_t index, const SignedParts& parts, const uint8_t* data, size_t dataLength,
                  CertContextPtr* signer) {
  if (index >= parts.signers.size()) return Fail(kCryptENoSigner);
  std::vector<Tlv> fields;
  if (!ReadChildren(parts.signers[index], &fields) || fields.size() < 5) return Fail(kCryptEBadMsg);
  CertContextPtr certificate = FindSigner(fields[1], parts.certificates);
  if (!certificate) return Fail(kCryptESignerNotFound);
  std::vector<Tlv> algorithm;
  if (!ReadChildren(fields[2], &algorithm) || algorithm.empty()) return Fail(kCryptEBadMsg);
  const std::string hashOid = ReadOid(algorithm[0]);
  Bytes digest;
  if (!Digest(hashOid, data, dataLength, &digest)) return Fail(kCryptEUnknownAlgorithm);
  size_t next = 3;
  // Without signed attributes the signature covers the content digest itself. With them, this is
  // replaced below by the digest of the attributes.
  Bytes signedBytes = digest;
  if (fields[3].tag == 0xA0) {
    std::vector<Tlv> attributes;
    if (!ReadChildren(fields[3], &attributes)) return Fail(kCryptEBadMsg);
    bool digestSeen = false;
    for (const Tlv& attribute : attributes) {
      std::vector<Tlv> pair, values;
      if (!ReadChildren(attribute, &pair) || pair.size() != 2 || !ReadChildren(pair[1], &values) ||
          values.size() != 1) {
        return Fail(kCryptEBadMsg);
      }
      const std::string oid = ReadOid(pair[0]);
      if (oid == kOidMessageDigest) {
        // The length is compared first, so memcmp stays within the attribute's value.
        if (values[0].tag != 0x04 || values[0].length != digest.size() ||
            std::memcmp(values[0].content, digest.data(), digest.size()) != 0) {
          return Fail(kCryptEHashValue);
        }
        digestSeen = true;
      } else if (oid == kOidContentType && ReadOid(values[0]) != parts.contentType) {
        return Fail(kCryptEHashValue);
      }
    }
    // With attributes present, the signature covers only them. The message digest attribute is the
    // one link to the content, so without it a valid signature would say nothing about the data.
    if (!digestSeen) return Fail(kCryptEHashValue);
    // The attributes are signed as a SET.
    Bytes set = Whole(fields[3]);
    // In the message the attributes carry tag 0xA0, but SignMessage hashes them while they still
    // start with 0x31. Only the copy is changed, and the length octets stay as they are.
    set[0] = 0x31;
    if (!Digest(hashOid, set.data(), set.size(), &signedBytes)) return Fail(kCryptEUnknownAlgorithm);
    next = 4;
  }
  // Makes sure that both the signature algorithm and the signature exist. The earlier check for
  // five fields is enough without attributes, but with them next is 4 and a sixth field is needed
  // at index 5.
  if (next + 1 >= fields.size()) return Fail(kCryptEBadMsg);
  std::vector<Tlv> signatureAlgorithm;
  if (!ReadChildren(fields[next], &signatureAlgorithm) || signatureAlgorithm.empty()) return Fail(kCryptEBadMsg);
  const std::string signatureOid = ReadOid(signatureAlgorithm[0]);
  if (signatureOid != kOidRsa && signatureOid != kOidSha1Rsa && signatureOid != kOidMd5Rsa) {
    return Fail(kCryptEUnknownAlgorithm);
  }
  Bytes signature;
  if (!ReadOctets(fields[next + 1], &signature)) return Fail(kCryptEBadMsg);
  std::vector<uint8_t> modulus, exponent;
  if (!certificate->RsaPublicKey(&modulus, &exponent)) return Fail(kNteBadKey);
  if (!RsaVerify(modulus, exponent, hashOid.c_str(), signedBytes.data(), signedBytes.size(), signature.data(),
                 signature.size())) {
    return Fail(kNteBadSignature);
  }
  // The output is written only once every check has passed; a caller that doesn't want the
  // certificate passes null.
  if (signer != nullptr) *signer = certificate;
  return true;
}

// ---- content encryption ----

struct Cipher {
  std::string oid;
  Bytes key;
  Bytes iv;
  // Effective key bits, read by BlockCrypt for RC2 alone; this is separate from the length of the
  // key in octets.
  long rc2Bits = 0;
};

// Gives the key size in octets that EncryptMessage generates. Zero doubles as the answer for an
// unsupported algorithm, so callers test for it before going on.
size_t KeyLength(const std::string& oid) {
  if (oid == kOidDes3) return 24;
  if (oid == kOidDes) return 8;
  if (oid == kOidRc2 || oid == kOidRc4) return 16;
  return 0;
}

// Runs RC4 as a plain stream, or DES, triple DES and RC2 in CBC mode with padding. The block loop
// is written once and reaches the chosen cipher through a lambda. RC4 output has the length of its
// input; the block modes add 1 to 8 octets when encrypting and remove them when decrypting.
bool BlockCrypt(const Cipher& cipher, bool encrypt, const Bytes& in, Bytes* out) {
  if (cipher.oid == kOidRc4) {
    Rc4State state;
    if (Rc4Init(&state, cipher.key.data(), cipher.key.size()) != 0) return false;
    out->resize(in.size());
    Rc4Crypt(&state, out->data(), in.data(), in.size());
    explicit_bzero(&state, sizeof state);
    return true;
  }
  // All three block ciphers work on 8 octets, and the copy into chain reads exactly that many.
  // ReadCipher doesn't check the IV length, so a wrong one from a message is stopped here.
  if (cipher.iv.size() != 8) return false;
  Des3Context des {};
  Rc2KeySchedule rc2 {};
  const bool isRc2 = cipher.oid == kOidRc2;
  if (isRc2) {
    // The bit count has to be in the schedule before the key is expanded.
    rc2.effectiveBits = static_cast<uint32_t>(cipher.rc2Bits);
    if (Rc2ExpandKey(&rc2, cipher.key.data(), cipher.key.size()) != 0) return false;
  } else if (Des3SetKey(&des, cipher.key.data(), cipher.key.size()) != 0) {
    return false;
  }
  // DES and triple DES are both keyed through Des3SetKey, so the difference between them is made
  // here, by the block function called.
  auto block = [&](bool forward, uint8_t* o, const uint8_t* i) {
    if (isRc2) {
      Rc2Crypt(&rc2, forward ? 0 : kRc2Decrypt, o, i);
    } else if (cipher.oid == kOidDes) {
      DesEcbBlock(&des, forward ? kDesEncrypt : kDesDecrypt, o, i);
    } else {
      Des3EcbBlock(&des, forward ? kDesEncrypt : kDesDecrypt, o, i);
    }
  };
  uint8_t chain[8];
  std::memcpy(chain, cipher.iv.data(), 8);
  bool ok = true;
  if (encrypt) {
    Bytes padded = in;
    // The pad is always 1 to 8 octets, each holding the pad length. Thirteen octets get three of
    // value 3; sixteen get a whole extra block of value 8, so that decryption can always read the
    // length from the last octet.
    const size_t pad = 8 - in.size() % 8;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    out->resize(padded.size());
    for (size_t at = 0; at < padded.size(); at += 8) {
      uint8_t x[8];
      for (int k = 0; k < 8; ++k) x[k] = padded[at + k] ^ chain[k];
      block(true, out->data() + at, x);
      std::memcpy(chain, out->data() + at, 8);
    }
    // This is a second copy of the plaintext, so it is cleared before its memory is released.
    explicit_bzero(padded.data(), padded.size());
  } else {
    // Padding makes even an empty plaintext one block long, so an empty ciphertext can't be valid.
    if (in.empty() || in.size() % 8 != 0) {
      ok = false;
    } else {
      out->resize(in.size());
      for (size_t at = 0; at < in.size(); at += 8) {
        uint8_t x[8];
        block(false, x, in.data() + at);
        for (int k = 0; k < 8; ++k) (*out)[at + k] = x[k] ^ chain[k];
        // CBC chains on ciphertext, so the next block needs the input octets, not the plaintext
        // just produced.
        std::memcpy(chain, in.data() + at, 8);
      }
      const uint8_t pad = out->back();
      // Differences are gathered in bad over a fixed eight rounds. For a last octet of 3, the
      // final three octets must all be 3; a value of 0 or above 8 is refused outright, and the
      // loop limit keeps such a value from reaching further back.
      unsigned bad = pad == 0 || pad > 8;
      for (size_t k = 0; k < 8; ++k) {
        if (k < pad && k < out->size()) bad |= (*out)[out->size() - 1 - k] ^ pad;
      }
      if (bad != 0) {
        // Clearing a vector only resets its size, so the rejected plaintext is overwritten first.
        explicit_bzero(out->data(), out->size());
        out->clear();
        ok = false;
      } else {
        out->resize(out->size() - pad);
      }
    }
  }
  explicit_bzero(&des, sizeof des);
  explicit_bzero(&rc2, sizeof rc2);
  return ok;
}

Bytes CipherParameters(const Cipher& cipher) {
  // RC4 has no IV: an empty one, as peers write and read it.
  if (cipher.oid == kOidRc4) return {0x04, 0x00};
  Bytes iv = EncodeTlv(0x04, cipher.iv);
  // DES and triple DES take the bare IV as their parameters. RC2 wraps it in a SEQUENCE after the
  // version, which is fixed at 128 bits and must agree with the rc2Bits that EncryptMessage sets.
  if (cipher.oid != kOidRc2) return iv;
  Bytes version = EncodeSmallInteger(kRc2Version128);
  return EncodeTlv(0x30, Concat({&version, &iv}));
}

// Maps the RC2 parameter version to effective key bits: 58 gives 128, while values from 256 up
// stand for themselves. Zero marks an unknown version, which ReadCipher refuses.
long Rc2BitsOfVersion(long version) {
  switch (version) {
    case 160: return 40;
    case 120: return 64;
    case 58: return 128;
    default: return version >= 256 ? version : 0;
  }
}

// Fills in the algorithm, IV and RC2 bits from an algorithm identifier; the key stays empty until
// DecryptMessage has it unwrapped. RC4 returns early, whatever its parameters are.
bool ReadCipher(const Tlv& algorithm, Cipher* cipher) {
  std::vector<Tlv> parts;
  if (!ReadChildren(algorithm, &parts) || parts.empty()) return false;
  cipher->oid = ReadOid(parts[0]);
  if (KeyLength(cipher->oid) == 0) return false;
  if (cipher->oid == kOidRc4) return true;
  if (parts.size() < 2) return false;
  if (parts[1].tag == 0x04) {
    if (!ReadOctets(parts[1], &cipher->iv)) return false;
    // A bare IV carries no version, so RC2 falls back to 32 effective bits. The other ciphers
    // ignore the value.
    cipher->rc2Bits = 32;
    return true;
  }
  std::vector<Tlv> rc2;
  long version = 0;
  if (cipher->oid != kOidRc2 || !ReadChildren(parts[1], &rc2) || rc2.size() != 2 ||
      !ReadSmallInteger(rc2[0], &version) || !ReadOctets(rc2[1], &cipher->iv)) {
    return false;
  }
  cipher->rc2Bits = Rc2BitsOfVersion(version);
  return cipher->rc2Bits != 0;
}

size_t ModulusBytes(const std::vector<uint8_t>& modulus) {
  // Leading zero octets don't count towards the length: a 1024-bit modulus stored as 129 octets
  // with a zero in front gives 128.
  size_t skip = 0;
  while (skip < modulus.size() && modulus[skip] == 0) ++skip;
  return modulus.size() - skip;
}

}  // namespace

// Produces a message with a single signer. Caller attributes decide what is signed: with none, the
// content digest; with at least one, the digest of a SET that also holds the content type and
// message digest. The message is assigned only at the end, so a failure leaves it untouched.
bool SignMessage(const SignPara& para, bool detached, const uint8_t* data, size_t length, Bytes* message) {
  if (!para.signer || para.provider == nullptr || (data == nullptr && length > 0)) {
    return Fail(kErrorInvalidParameter);
  }
  Bytes digest;
  if (!Digest(para.hashOid, data, length, &digest)) return Fail(kCryptEUnknownAlgorithm);
  const Bytes digestAlgorithm = AlgorithmWithNull(para.hashOid.c_str());
  const Bytes dataType = EncodeOid(kOidData);
  Bytes toSign = digest;
  Bytes signedAttributes;
  if (!para.attributes.empty()) {
    std::vector<Bytes> attributes;
    auto add = [&](const char* oid, const Bytes& value) {
      Bytes id = EncodeOid(oid);
      Bytes values = EncodeSetOf({value});
      attributes.push_back(EncodeTlv(0x30, Concat({&id, &values})));
    };
    add(kOidContentType, dataType);
    // VerifySigner rejects signed attributes that lack this entry.
    add(kOidMessageDigest, EncodeTlv(0x04, digest));
    for (const MessageAttribute& a : para.attributes) add(a.oid.c_str(), a.value);
    signedAttributes = EncodeSetOf(attributes);
    if (!Digest(para.hashOid, signedAttributes.data(), signedAttributes.size(), &toSign)) {
      return Fail(kCryptEUnknownAlgorithm);
    }
    // The tag changes only after hashing, since the signature is over the SET form while the
    // signer info stores the attributes under [0]. Swapping these steps would break verification.
    signedAttributes[0] = 0xA0;
  }
  Bytes signature;
  if (!para.provider->SignHash(para.keySpec, para.hashOid.c_str(), toSign.data(), toSign.size(), &signature)) {
    return false;
  }
  const Bytes version1 = EncodeSmallInteger(1);
  const Bytes issuer(para.signer->Issuer().data, para.signer->Issuer().data + para.signer->Issuer().length);
  const Bytes serial(para.signer->SerialNumber().data,
                     para.signer->SerialNumber().data + para.signer->SerialNumber().length);
  const Bytes issuerAndSerial = EncodeTlv(0x30, Concat({&issuer, &serial}));
  const Bytes rsa = AlgorithmWithNull(kOidRsa);
  const Bytes encryptedDigest = EncodeTlv(0x04, signature);
  // Without attributes, signedAttributes is empty and adds no octets, so the optional field simply
  // disappears.
  const Bytes signerInfo = EncodeTlv(
      0x30, Concat({&version1, &issuerAndSerial, &digestAlgorithm, &signedAttributes, &rsa, &encryptedDigest}));
  Bytes contentInfo = dataType;
  // A detached message keeps the content type but leaves out the content, which the verifier must
  // then supply.
  if (!detached) {
    const Bytes octets = EncodeTlv(0x04, data, length);
    const Bytes explicitContent = EncodeTlv(0xA0, octets);
    contentInfo = Concat({&dataType, &explicitContent});
  }
  contentInfo = EncodeTlv(0x30, contentInfo);
  // Only the certificates listed by the caller are embedded. The signer's own has to be among them
  // for VerifySigner to find it, as it searches nothing but the message.
  Bytes certificates;
  for (const CertContextPtr& c : para.certificates) certificates.insert(certificates.end(), c->Der().begin(), c->Der().end());
  const Bytes certificateSet = para.certificates.empty() ? Bytes{} : EncodeTlv(0xA0, certificates);
  const Bytes digestAlgorithms = EncodeTlv(0x31, digestAlgorithm);
  const Bytes signerInfos = EncodeTlv(0x31, signerInfo);
  const Bytes signedData = EncodeTlv(
      0x30, Concat({&version1, &digestAlgorithms, &contentInfo, &certificateSet, &signerInfos}));
  const Bytes type = EncodeOid(kOidSignedData);
  const Bytes explicitSigned = EncodeTlv(0xA0, signedData);
  *message = EncodeTlv(0x30, Concat({&type, &explicitSigned}));
  return true;
}

bool VerifyMessageSignature(size_t index, const uint8_t* message, size_t length, Bytes* content,
                            CertContextPtr* signer) {
  SignedParts parts;
  if (!ReadSignedData(message, length, &parts)) return false;
  if (!parts.hasContent) return Fail(kCryptEBadMsg);
  if (!VerifySigner(index, parts, parts.content.data(), parts.content.size(), signer)) return false;
  // Content is handed over only after the signature has passed, so a failed call leaves the
  // caller's buffer as it was.
  if (content != nullptr) *content = std::move(parts.content);
  return true;
}

// Hashes the caller's data, even if the message happens to carry content of its own.
bool VerifyDetachedMessageSignature(size_t index, const uint8_t* message, size_t length, const uint8_t* data,
                                    size_t dataLength, CertContextPtr* signer) {
  SignedParts parts;
  if (!ReadSignedData(message, length, &parts)) return false;
  return VerifySigner(index, parts, data, dataLength, signer);
}

// Encrypts the data once under a fresh random key and wraps that key separately for each
// recipient's RSA key. One recipient without a usable key fails the whole call.
bool EncryptMessage(const char* algorithmOid, const std::vector<CertContextPtr>& recipients, const uint8_t* data,
                    size_t length, Bytes* message) {
  if (recipients.empty() || algorithmOid == nullptr || (data == nullptr && length > 0)) {
    return Fail(kErrorInvalidParameter);
  }
  Cipher cipher;
  cipher.oid = algorithmOid;
  const size_t keyLength = KeyLength(cipher.oid);
  if (keyLength == 0) return Fail(kCryptEUnknownAlgorithm);
  cipher.key.resize(keyLength);
  if (cipher.oid != kOidRc4) cipher.iv.resize(8);
  cipher.rc2Bits = 128;
  if (RandomGetBytes(cipher.key.data(), cipher.key.size()) != 0 ||
      (!cipher.iv.empty() && RandomGetBytes(cipher.iv.data(), cipher.iv.size()) != 0)) {
    return Fail(kNteBadKey);
  }
  // Parity is set per 8-octet part, at offsets 0, 8 and 16 for triple DES. It comes before the
  // wrapping so that recipients get the same key octets that encrypt the data.
  if (cipher.oid == kOidDes || cipher.oid == kOidDes3) {
    for (size_t at = 0; at < keyLength; at += 8) DesSetParity(cipher.key.data() + at);
  }
  const Bytes version0 = EncodeSmallInteger(0);
  const Bytes rsa = AlgorithmWithNull(kOidRsa);
  std::vector<Bytes> recipientInfos;
  for (const CertContextPtr& recipient : recipients) {
    std::vector<uint8_t> modulus, exponent, block;
    if (!recipient || !recipient->RsaPublicKey(&modulus, &exponent)) return Fail(kNteBadKey);
    const size_t modulusLength = ModulusBytes(modulus);
    // The padded block is built to the modulus length without leading zeros, and the modulus
    // pointer skips the same zeros. The RSA step works in place, so block then holds the wrapped
    // key.
    if (!Pkcs1Type2Block(cipher.key.data(), cipher.key.size(), modulusLength, &block) ||
        RsaCryptWithKey(modulus.data() + modulus.size() - modulusLength, modulusLength, exponent.data(),
                        exponent.size(), block.data(), block.size()) != CKR_OK) {
      return Fail(kNteBadKey);
    }
    const Bytes issuer(recipient->Issuer().data, recipient->Issuer().data + recipient->Issuer().length);
    const Bytes serial(recipient->SerialNumber().data,
                       recipient->SerialNumber().data + recipient->SerialNumber().length);
    const Bytes issuerAndSerial = EncodeTlv(0x30, Concat({&issuer, &serial}));
    const Bytes encryptedKey = EncodeTlv(0x04, block);
    recipientInfos.push_back(EncodeTlv(0x30, Concat({&version0, &issuerAndSerial, &rsa, &encryptedKey})));
  }
  Bytes encrypted;
  Bytes plain(data, data + length);
  const bool ok = BlockCrypt(cipher, true, plain, &encrypted);
  explicit_bzero(plain.data(), plain.size());
  if (!ok) {
    explicit_bzero(cipher.key.data(), cipher.key.size());
    return Fail(kNteBadKey);
  }
  const Bytes dataType = EncodeOid(kOidData);
  const Bytes algorithmId = EncodeOid(algorithmOid);
  const Bytes parameters = CipherParameters(cipher);
  const Bytes algorithm = EncodeTlv(0x30, Concat({&algorithmId, &parameters}));
  const Bytes encryptedContent = EncodeTlv(0x80, encrypted);
  const Bytes encryptedContentInfo = EncodeTlv(0x30, Concat({&dataType, &algorithm, &encryptedContent}));
  Bytes recipientContent;
  for (const Bytes& r : recipientInfos) recipientContent.insert(recipientContent.end(), r.begin(), r.end());
  const Bytes recipientSet = EncodeTlv(0x31, recipientContent);
  const Bytes envelopedData = EncodeTlv(0x30, Concat({&version0, &recipientSet, &encryptedContentInfo}));
  const Bytes type = EncodeOid(kOidEnvelopedData);
  const Bytes explicitEnveloped = EncodeTlv(0xA0, envelopedData);
  *message = EncodeTlv(0x30, Concat({&type, &explicitEnveloped}));
  explicit_bzero(cipher.key.data(), cipher.key.size());
  return true;
}

// Looks for the first recipient whose certificate is in one of the stores with a key provider,
// unwraps the content key there and decrypts the body. The search stops at that match: if
// unwrapping or decrypting fails, later recipients aren't tried.
bool DecryptMessage(const std::vector<const CCertStore*>& stores, const uint8_t* message, size_t length,
                    Bytes* content, CProviderContext* provider) {
  Tlv enveloped;
  if (!OpenContentInfo(message, length, kOidEnvelopedData, &enveloped)) return false;
  std::vector<Tlv> fields;
  if (enveloped.tag != 0x30 || !ReadChildren(enveloped, &fields) || fields.size() < 3) return Fail(kCryptEBadMsg);
  size_t next = 1;
  if (fields[next].tag == 0xA0) ++next;  // originatorInfo
  // The recipient SET must be followed by the encrypted content: indexes 1 and 2, or 2 and 3 when
  // originator information is present.
  if (next + 1 >= fields.size() || fields[next].tag != 0x31) return Fail(kCryptEBadMsg);
  std::vector<Tlv> recipients;
  if (!ReadChildren(fields[next], &recipients)) return Fail(kCryptEBadMsg);
  // The recipient whose certificate a store holds with its key's provider.
  CertContextPtr certificate;
  Bytes encryptedKey;
  for (const Tlv& recipient : recipients) {
    std::vector<Tlv> parts, id;
    // An entry of another shape is skipped, so it doesn't hide a usable recipient after it.
    if (recipient.tag != 0x30 || !ReadChildren(recipient, &parts) || parts.size() != 4) continue;
    for (const CCertStore* store : stores) {
      CertContextPtr found;
      if (parts[1].tag == 0x30 && ReadChildren(parts[1], &id) && id.size() == 2) {
        found = store->FindByIssuerSerial(id[0].start, id[0].size, id[1].start, id[1].size);
      } else if (parts[1].tag == 0x80) {
        found = store->FindBySubjectKeyId(parts[1].content, parts[1].length);
      }
      // A certificate without key provider details can't lead to a private key, so the search goes
      // on to the next store.
      if (found && found->Properties().hasKeyProvInfo) {
        certificate = found;
        break;
      }
    }
    if (certificate) {
      if (!ReadOctets(parts[3], &encryptedKey)) return Fail(kCryptEBadMsg);
      break;
    }
  }
  if (!certificate) return Fail(kCryptENoDecryptCert);
  std::vector<Tlv> encryptedInfo;
  if (!ReadChildren(fields[next + 1], &encryptedInfo) || encryptedInfo.size() < 3) return Fail(kCryptEBadMsg);
  Cipher cipher;
  if (!ReadCipher(encryptedInfo[1], &cipher)) return Fail(kCryptEUnknownAlgorithm);
  Bytes encrypted;
  const Tlv& body = encryptedInfo[2];
  if (body.tag == 0x80) {
    encrypted.assign(body.content, body.content + body.length);
  } else if (body.tag == 0xA0) {
    Tlv asOctets = body;
    if (!ReadOctets(asOctets, &encrypted)) return Fail(kCryptEBadMsg);
  } else {
    return Fail(kCryptEBadMsg);
  }
  // Owns a context opened here and releases it on return; a provider passed in by the caller is
  // only borrowed.
  std::unique_ptr<CProviderContext> acquired;
  if (provider == nullptr) {
    const KeyProvInfo& info = certificate->Properties().keyProvInfo;
    acquired = AcquireContext(info.container.c_str(), info.provider.c_str(), info.providerType, 0);
    if (!acquired) return false;
    provider = acquired.get();
  }
  if (!provider->DecryptKey(certificate->Properties().keyProvInfo.keySpec, encryptedKey.data(), encryptedKey.size(),
                            &cipher.key)) {
    return false;
  }
  // DES and triple DES need their exact key size, whereas RC2 and RC4 keys may have other lengths,
  // such as 5 octets, and only have to be non-empty.
  const bool ok = cipher.key.size() == KeyLength(cipher.oid) || cipher.oid == kOidRc2 || cipher.oid == kOidRc4;
  const bool decrypted = ok && !cipher.key.empty() && BlockCrypt(cipher, false, encrypted, content);
  // Wiped before the result is tested, so success and failure both clear the key. A bad key size,
  // IV or padding all end in the same error code.
  explicit_bzero(cipher.key.data(), cipher.key.size());
  if (!decrypted) return Fail(kNteBadData);
  return true;
}

}  // namespace capi
