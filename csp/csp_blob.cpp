// Key blobs: PUBLICKEYBLOB, PRIVATEKEYBLOB and SIMPLEBLOB out of and into
// the token. Every field is read and written byte by byte, least
// significant byte first; integers cross reversed.
#include "csp/csp_blob.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/crypto/sha1.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_container.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"
#include "csp/csp_pin.h"

using namespace capi;

namespace {

// The four characters RSA1 as a little-endian number: Put32 writes 0x31415352 as the bytes 52 53
// 41 31. The value below does the same for RSA2, which marks a blob with private values.
constexpr DWORD kMagicRsa1 = 0x31415352;
constexpr DWORD kMagicRsa2 = 0x32415352;
constexpr size_t kHeader = 8;
// The common header of 8 bytes, then three 4-byte fields: magic at 8, bit length at 12 and public
// exponent at 16. The modulus starts at 20.
constexpr size_t kRsaHeader = 20;
// The common header and the 4-byte algorithm of the wrapping key. The encrypted key starts at 12.
constexpr size_t kSimpleHeader = 12;
constexpr ALG_ID kAes128 = 0x660E, kAes192 = 0x660F, kAes256 = 0x6610, kAes = 0x6611;
constexpr DWORD kSignatureAlgorithmField = 2;

using Bytes = std::vector<uint8_t>;

// Wiped when it goes: private key values pass through these.
struct CSecretBytes {
  Bytes bytes;
  // The wipe covers only the buffer held at destruction, so bytes must not be grown or reassigned
  // once it holds a secret, or the old buffer is released unwiped.
  ~CSecretBytes() { HelperWipe(bytes.data(), bytes.size()); }
};

void Put32(uint8_t* at, DWORD value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
DWORD Get32(const uint8_t* at) {
  return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 | static_cast<DWORD>(at[2]) << 16 |
         static_cast<DWORD>(at[3]) << 24;
}

// Writes the 8 bytes that start each exported blob: type, version, two reserved zero bytes and the
// algorithm. CPImportKey checks the version at offset 1 and dispatches on the type at offset 0.
void PutHeader(uint8_t* blob, BYTE type, ALG_ID algorithm) {
  blob[0] = type;
  blob[1] = CUR_BLOB_VERSION;
  blob[2] = 0;
  blob[3] = 0;
  Put32(blob + 4, algorithm);
}

// A big-endian value written least significant byte first from the start
// of its place; the rest of the place stays zero.
void PutReversed(uint8_t* place, const Bytes& value) {
  // The value must not be longer than its place, which is not checked here: the exporters compare
  // the sizes first. The zeros that remain after a short value come from their memset.
  for (size_t i = 0; i < value.size(); ++i) place[i] = value[value.size() - 1 - i];
}

// The little-endian field of a blob as a big-endian value.
Bytes TakeReversed(const uint8_t* field, size_t length) {
  // Walks the field from its last byte to its first. The exponent field 01 00 01 00 becomes 00 01
  // 00 01, which StripLeadingZeros then cuts to 01 00 01.
  return Bytes(std::reverse_iterator(field + length), std::reverse_iterator(field));
}

// Keeps the last byte even when it is zero, so a value of zeros ends as one zero byte and an empty
// value stays empty.
void StripLeadingZeros(Bytes& value) {
  size_t zeros = 0;
  while (zeros + 1 < value.size() && value[zeros] == 0) ++zeros;
  value.erase(value.begin(), value.begin() + static_cast<ptrdiff_t>(zeros));
}

// A modulus and exponent no RSA key has (zero or even modulus, exponent 0
// or 1, a modulus shorter than the blob's bit length by more than the one
// leading zero byte a token may store): refused before the token sees them.
bool RsaValuesSound(const Bytes& modulus, const Bytes& exponent, DWORD bitlen) {
  const auto first = std::find_if(modulus.begin(), modulus.end(), [](uint8_t b) { return b != 0; });
  const size_t significant = static_cast<size_t>(modulus.end() - first);
  // The test for zero comes first because it also catches an empty modulus, on which back() would
  // be undefined.
  if (significant == 0 || (modulus.back() & 1) == 0) return false;
  // For 2048 bits the blob promises 256 bytes: 255 significant bytes pass, 254 are refused.
  if (significant + 1 < bitlen / 8) return false;
  // Expects an exponent already stripped of leading zeros. Otherwise 00 01 would pass as two bytes
  // although its value is 1.
  return exponent.size() > 1 || (!exponent.empty() && exponent[0] > 1);
}

// Reads an attribute of unknown length in two calls: the first, with a null pointer, yields the
// length, the second fills the buffer.
bool ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* value) {
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  CWrapperPkcs11& w = WrapperPkcs11();
  // The unavailable marker is the largest CK_ULONG, so it must be caught before it is used as a
  // size to allocate.
  if (w.GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return false;
  }
  value->assign(attribute.ulValueLen, 0);
  attribute.pValue = value->data();
  return w.GetAttributeValue(session, object, &attribute, 1) == CKR_OK;
}

// Leaves the caller's value untouched on failure, so the false that the exporters start with stays
// in place.
bool ReadBool(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool* value) {
  CK_BBOOL flag = CK_FALSE;
  CK_ATTRIBUTE attribute = {type, &flag, sizeof flag};
  if (WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return false;
  *value = flag != CK_FALSE;
  return true;
}

// The size rules of a blob; true when the caller's buffer takes it.
bool BlobFits(CCspCall& call, size_t size, BYTE* data, DWORD* length, bool* sized) {
  *sized = false;
  // A null buffer only asks for the size. The true result together with sized tells the exporter
  // to stop with success before it writes anything.
  if (data == nullptr) {
    *length = static_cast<DWORD>(size);
    *sized = true;
    return true;
  }
  if (*length < size) {
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(size));
    return call.Fail(ERROR_MORE_DATA);
  }
  return true;
}

// The key of the pair with the key's CKA_ID, after a logon when it is not
// found at first.
bool FindPairKey(CspContext& context, CK_OBJECT_HANDLE object, bool wantPrivate, uint32_t purpose,
                 DWORD keySpec, CK_OBJECT_HANDLE* found) {
  // The search runs first without a logon, so a key that is already visible causes none. PKCS #11
  // hides private objects until the user has logged in, hence the second search.
  if (HelperPkcs11FindKeyById(context.session, object, wantPrivate, found)) return true;
  return CspLogon(context, purpose, keySpec) &&
         HelperPkcs11FindKeyById(context.session, object, wantPrivate, found);
}

// RSA blobs leave unencrypted only, without flags.
bool PlainExport(CCspCall& call, HCRYPTKEY exportKey, DWORD flags) {
  // Shared by the public and private RSA exports. SIMPLEBLOB has the opposite rule and needs an
  // export key.
  if (exportKey != 0) {
    Trace("CSP - Only possible to export unencrypted");
    return call.Fail(NTE_BAD_KEY);
  }
  if (flags != 0) {
    Trace("CSP - Bad flags");
    return call.Fail(NTE_BAD_FLAGS);
  }
  return true;
}

// Reads modulus, exponent and usage from the token and lays them out as header, magic, bit length,
// exponent and modulus. The object is read before the buffer is looked at, because the size
// depends on the modulus.
bool ExportPublicKeyBlob(CCspCall& call, CspContext& context, CspKey& key, HCRYPTKEY exportKey, DWORD flags,
                         BYTE* data, DWORD* length) {
  CK_OBJECT_HANDLE object = 0;
  // The public object is tried without a logon. If there is none, the private key of the same
  // CKA_ID serves, since it can carry the modulus and public exponent too.
  if (!HelperPkcs11FindKeyById(context.session, key.object, false, &object) &&
      !FindPairKey(context, key.object, true, kCspPurposeExport, 0, &object)) {
    Trace("CSP - Failed to find public key");
    return call.Fail(NTE_BAD_KEY);
  }
  if (!PlainExport(call, exportKey, flags)) return false;
  Bytes exponent, modulus;
  bool verify = false, encrypt = false, wrap = false;
  const CK_SESSION_HANDLE session = context.session;
  if (!ReadValue(session, object, CKA_PUBLIC_EXPONENT, &exponent) ||
      !ReadValue(session, object, CKA_MODULUS, &modulus) || !ReadBool(session, object, CKA_VERIFY, &verify) ||
      !ReadBool(session, object, CKA_ENCRYPT, &encrypt) || !ReadBool(session, object, CKA_WRAP, &wrap)) {
    // A private key reads no CKA_VERIFY, CKA_ENCRYPT or CKA_WRAP: its usage
    // stands for them.
    if (exponent.empty() || modulus.empty() || !ReadBool(session, object, CKA_SIGN, &verify) ||
        !ReadBool(session, object, CKA_DECRYPT, &encrypt) || !ReadBool(session, object, CKA_UNWRAP, &wrap)) {
      Trace("CSP - Failed to get public key attributes");
      return call.Fail(NTE_BAD_KEY_STATE);
    }
  }
  // A token may store the exponent with leading zero bytes. They are removed before the length
  // test, so that 00 00 01 00 01 still counts as three bytes.
  StripLeadingZeros(exponent);
  // The blob has four bytes for the exponent, and PutReversed would run into the modulus with a
  // longer one.
  if (exponent.size() > 4) {
    Trace("CSP - Public exponent too big");
    return call.Fail(NTE_FAIL);
  }
  // A 2048-bit modulus of 256 bytes gives 20 + 256 = 276 bytes.
  const size_t size = kRsaHeader + modulus.size();
  bool sized = false;
  if (!BlobFits(call, size, data, length, &sized)) return false;
  if (sized) return true;
  std::memset(data, 0, size);
  // Only a key that verifies and neither encrypts nor wraps is marked as a signature key. With any
  // other combination it is marked for key exchange.
  PutHeader(data, PUBLICKEYBLOB, verify && !encrypt && !wrap ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  Put32(data + 8, kMagicRsa1);
  Put32(data + 12, static_cast<DWORD>(modulus.size() * 8));
  PutReversed(data + 16, exponent);
  PutReversed(data + kRsaHeader, modulus);
  *length = static_cast<DWORD>(size);
  return true;
}

// Finds the private key of the pair, checks that it may leave the token, reads its seven values
// and writes them in the fixed order of the blob. The copies read here sit in CSecretBytes and are
// wiped on each return path.
bool ExportPrivateKeyBlob(CCspCall& call, CspContext& context, CspKey& key, HCRYPTKEY exportKey, DWORD flags,
                          BYTE* data, DWORD* length) {
  CK_OBJECT_HANDLE object = 0;
  if (!FindPairKey(context, key.object, true, kCspPurposeExport, 0, &object)) {
    Trace("CSP - Failed to find private key");
    return call.Fail(NTE_BAD_KEY);
  }
  if (!PlainExport(call, exportKey, flags)) return false;
  // The order is that of the blob and must agree with places below: values[0] has to be the
  // modulus, because the sizes of all places derive from it.
  constexpr CK_ATTRIBUTE_TYPE kValues[] = {CKA_MODULUS,         CKA_PRIME_1,    CKA_PRIME_2,
                                           CKA_EXPONENT_1,      CKA_EXPONENT_2, CKA_COEFFICIENT,
                                           CKA_PRIVATE_EXPONENT};
  CSecretBytes values[std::size(kValues)];
  Bytes exponent;
  bool sign = false, decrypt = false, unwrap = false, extractable = false;
  const CK_SESSION_HANDLE session = context.session;
  bool read = ReadBool(session, object, CKA_EXTRACTABLE, &extractable) &&
              ReadBool(session, object, CKA_SIGN, &sign) &&
              ReadBool(session, object, CKA_DECRYPT, &decrypt) &&
              ReadBool(session, object, CKA_UNWRAP, &unwrap);
  // Asked before any secret value is read. It counts only when the flags could be read, since
  // extractable also stays false after a failed read.
  if (read && !extractable) {
    Trace("CSP - Key not exportable");
    return call.Fail(NTE_BAD_KEY_STATE);
  }
  read = read && ReadValue(session, object, CKA_PUBLIC_EXPONENT, &exponent);
  // Stops at the first value that cannot be read. A key that lacks one of them, such as a prime,
  // cannot be exported.
  for (size_t i = 0; read && i < std::size(kValues); ++i)
    read = ReadValue(session, object, kValues[i], &values[i].bytes);
  if (!read) {
    Trace("CSP - Failed to get private key attributes");
    return call.Fail(NTE_BAD_KEY_STATE);
  }
  StripLeadingZeros(exponent);
  if (exponent.size() > 4) {
    Trace("CSP - Public exponent too big");
    return call.Fail(NTE_FAIL);
  }
  // Tokens may store a leading zero byte. Without this a modulus of 257 stored bytes would give an
  // odd n and be refused below.
  for (CSecretBytes& value : values) StripLeadingZeros(value.bytes);
  // The layout: the modulus, then five values of half its length and the
  // private exponent of its length.
  const size_t n = values[0].bytes.size();
  // The primes, the two exponents and the coefficient each take half the modulus: 128 bytes when n
  // is 256.
  const size_t half = n / 2;
  const size_t places[std::size(kValues)] = {n, half, half, half, half, half, n};
  // For a 2048-bit key: 20 + 256 + 5 * 128 + 256 = 1172 bytes, the length ImportPrivateKeyBlob
  // expects for that bit length.
  const size_t size = kRsaHeader + n + 5 * half + n;
  for (size_t i = 0; i < std::size(kValues); ++i) {
    // A value longer than its place would overwrite the next one, and an odd n has no whole half.
    // A key with primes of unequal length fails here.
    if (values[i].bytes.size() > places[i] || (n % 2) != 0) {
      Trace("CSP - Failed to get key attributes");
      return call.Fail(NTE_BAD_KEY_STATE);
    }
  }
  bool sized = false;
  if (!BlobFits(call, size, data, length, &sized)) return false;
  if (sized) return true;
  // Only now is the buffer known to be large enough. The zeros fill the reserved bytes and the
  // upper end of every value shorter than its place.
  std::memset(data, 0, size);
  PutHeader(data, PRIVATEKEYBLOB, sign && !decrypt && !unwrap ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  Put32(data + 8, kMagicRsa2);
  Put32(data + 12, static_cast<DWORD>(n * 8));
  PutReversed(data + 16, exponent);
  size_t at = kRsaHeader;
  for (size_t i = 0; i < std::size(kValues); ++i) {
    PutReversed(data + at, values[i].bytes);
    // Advances by the place, not by the length of the value. A prime of 127 bytes still takes 128,
    // with its zero byte last, which is the most significant position.
    at += places[i];
  }
  *length = static_cast<DWORD>(size);
  return true;
}

ALG_ID AlgorithmOfKeyType(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_RC2:
      return CALG_RC2;
    case CKK_RC4:
      return CALG_RC4;
    case CKK_DES:
      return CALG_DES;
    case CKK_DES3:
      return CALG_3DES;
    default:
      return 0;
  }
}

// Encrypts a session key with the RSA key behind exportKey and writes the result after a 12-byte
// header. The token does the wrapping, so the plain key never passes through this code.
bool ExportSimpleBlob(CCspCall& call, CspContext& context, CspKey& key, HCRYPTKEY exportKey, DWORD flags,
                      BYTE* data, DWORD* length) {
  const CspKeyRef wrapping = exportKey != 0 ? CspGetKeyHandleOf(exportKey, context) : nullptr;
  if (!wrapping) {
    Trace("CSP - Only possible to export encrypted");
    return call.Fail(NTE_NO_KEY);
  }
  if (flags != 0) {
    Trace("CSP - Bad flags");
    return call.Fail(NTE_BAD_FLAGS);
  }
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_ULONG bits = 0;
  CK_BBOOL wrap = CK_FALSE;
  // The modulus length and the right to wrap are read in one call. The modulus length sets the
  // size of the blob, since an RSA result is as long as the modulus.
  CK_ATTRIBUTE wrappingAttributes[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                       {CKA_WRAP, &wrap, sizeof wrap}};
  if (w.GetAttributeValue(context.session, wrapping->object, wrappingAttributes, 2) != CKR_OK) {
    Trace("CSP - Failed to get public key attributes");
    return call.Fail(NTE_BAD_KEY);
  }
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE typeAttribute = {CKA_KEY_TYPE, &type, sizeof type};
  if (w.GetAttributeValue(context.session, key.object, &typeAttribute, 1) != CKR_OK) {
    Trace("CSP - Failed to get key type");
    return call.Fail(NTE_BAD_KEY);
  }
  if (wrap == CK_FALSE) {
    Trace("CSP - Public key may not be used for wrapping");
    return call.Fail(NTE_BAD_KEY);
  }
  // A 2048-bit wrapping key gives 12 + 256 = 268 bytes, whatever the length of the session key.
  const size_t size = kSimpleHeader + bits / 8;
  bool sized = false;
  if (!BlobFits(call, size, data, length, &sized)) return false;
  if (sized) return true;
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  // On entry this is the room behind the header, on return the length the token wrote.
  CK_ULONG wrapped = bits / 8;
  if (w.WrapKey(context.session, &rsa, wrapping->object, key.object, data + kSimpleHeader, &wrapped) !=
      CKR_OK) {
    Trace("CSP - Failed to wrap key");
    return call.Fail(NTE_BAD_KEY);
  }
  // The token delivers the RSA result most significant byte first, the blob holds it the other way
  // round. ImportSimpleBlob reverses it back before unwrapping.
  CspReverseBytes(data + kSimpleHeader, wrapped);
  PutHeader(data, SIMPLEBLOB, AlgorithmOfKeyType(type));
  // Names the algorithm of the wrapping key, while the header names that of the wrapped one.
  // ImportSimpleBlob refuses any other value here.
  Put32(data + 8, CALG_RSA_KEYX);
  *length = static_cast<DWORD>(size);
  return true;
}

// Builds a public key object from the blob after checking its length, magic and values. The new
// object's handle goes into key.object.
bool ImportPublicKeyBlob(CCspCall& call, CspContext& context, const BYTE* blob, DWORD length, CspKey& key) {
  // The first test keeps Get32 inside the blob and asks for at least one modulus byte. The second
  // ties the total to the bit length: 2048 bits need exactly 276 bytes.
  if (length < kRsaHeader + 1 || length != Get32(blob + 12) / 8 + kRsaHeader) {
    Trace("CSP - Bad data");
    return call.Fail(NTE_BAD_DATA);
  }
  if (Get32(blob + 8) != kMagicRsa1) {
    Trace("CSP - Bad data, magic number not RSA1");
    return call.Fail(NTE_BAD_DATA);
  }
  Bytes exponent = TakeReversed(blob + 16, 4);
  StripLeadingZeros(exponent);
  Bytes modulus = TakeReversed(blob + kRsaHeader, length - kRsaHeader);
  if (!RsaValuesSound(modulus, exponent, Get32(blob + 12))) {
    Trace("CSP - Bad data");
    return call.Fail(NTE_BAD_DATA);
  }
  uint8_t id[kSha1DigestLength];
  size_t idLength = sizeof id;
  // Hashes the modulus as it stands in the blob, at full field length, so equal blobs get the same
  // CKA_ID.
  CspComputeKeyId(id, &idLength, modulus.data(), modulus.size());
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // CKA_TOKEN false makes this a session object that goes when the session closes. As it is not
  // private either, no logon is needed, unlike the private import.
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                {CKA_ID, id, idLength},
                                {CKA_TOKEN, &no, sizeof no},
                                {CKA_PRIVATE, &no, sizeof no},
                                {CKA_VERIFY, &yes, sizeof yes},
                                {CKA_VERIFY_RECOVER, &yes, sizeof yes},
                                {CKA_WRAP, &yes, sizeof yes},
                                {CKA_ENCRYPT, &yes, sizeof yes},
                                {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                {CKA_MODULUS, modulus.data(), modulus.size()}};
  if (WrapperPkcs11().CreateObject(context.session, keyTemplate, std::size(keyTemplate), &key.object) !=
      CKR_OK) {
    Trace("CSP - Failed to create public key");
    return call.Fail(NTE_FAIL);
  }
  return true;
}

// Stores both halves of a key pair as token objects under one CKA_ID, which is how FindPairKey
// gets from one half to the other. The handle in key.object ends up naming the public half.
bool ImportPrivateKeyBlob(CCspCall& call, CspContext& context, const BYTE* blob, DWORD length, DWORD flags,
                          CspKey& key) {
  // Zero when the blob is too short to hold the field, so nothing is read past its end. The length
  // test below then refuses it.
  const DWORD bitlen = length >= kRsaHeader ? Get32(blob + 12) : 0;
  // A multiple of 16 bits gives an even byte count, so the halves are whole. The parts add up to
  // 9/16 of the bit length in bytes: 2048 bits give 1152, or 1172 with the header. The 64-bit
  // product keeps a huge bit length from wrapping round to a matching size.
  if (length < kRsaHeader + 1 || bitlen % 16 != 0 ||
      length != (static_cast<uint64_t>(bitlen) * 9) / 16 + kRsaHeader) {
    Trace("CSP - Bad data");
    return call.Fail(NTE_BAD_DATA);
  }
  // The key is always private on the token, so the user logs in first.
  if (!CspLogon(context, kCspPurposeImport, 0)) {
    Trace("CSP - Failed to logon");
    return call.Fail(NTE_FAIL);
  }
  if (Get32(blob + 8) != kMagicRsa2) {
    Trace("CSP - Bad data, magic number not RSA2");
    return call.Fail(NTE_BAD_DATA);
  }
  const size_t n = bitlen / 8, half = bitlen / 16;
  // The same order and sizes as in ExportPrivateKeyBlob. The length test above guarantees that
  // they fill the blob exactly.
  const size_t places[] = {n, half, half, half, half, half, n};
  CSecretBytes values[std::size(places)];
  size_t at = kRsaHeader;
  for (size_t i = 0; i < std::size(places); ++i) {
    values[i].bytes = TakeReversed(blob + at, places[i]);
    at += places[i];
  }
  Bytes exponent = TakeReversed(blob + 16, 4);
  StripLeadingZeros(exponent);
  // A reference, not a copy: the templates below point into these buffers, which must therefore
  // stay alive and unchanged until both objects are created.
  Bytes& modulus = values[0].bytes;
  if (!RsaValuesSound(modulus, exponent, bitlen)) {
    Trace("CSP - Bad data");
    return call.Fail(NTE_BAD_DATA);
  }
  Bytes id;
  const std::string name = context.containerName.value_or("");
  // With a container name that starts with a backslash, the text after its last backslash becomes
  // the CKA_ID, cut to kCspIdLength: \Card\key1 gives key1. This matches the names
  // CspEnumContainers builds from label and id. Otherwise the id is the SHA-1 of the modulus.
  if (!name.empty() && name[0] == '\\') {
    const std::string text = name.substr(name.rfind('\\') + 1, kCspIdLength);
    id.assign(text.begin(), text.end());
  } else {
    id.resize(kSha1DigestLength);
    size_t idLength = id.size();
    CspComputeKeyId(id.data(), &idLength, modulus.data(), modulus.size());
  }
  const CK_BBOOL x = Get32(blob + 4) != kSignatureAlgorithmField ? CK_TRUE : CK_FALSE;
  const bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE, xValue = x;
  // The two are always opposite. PKCS #11 reveals private values only of a key that is extractable
  // and not sensitive, so ExportPrivateKeyBlob depends on both.
  CK_BBOOL extractable = exportable ? CK_TRUE : CK_FALSE, sensitive = exportable ? CK_FALSE : CK_TRUE;
  CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                    {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    {CKA_ID, id.data(), id.size()},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_PRIVATE, &yes, sizeof yes},
                                    {CKA_SIGN, &yes, sizeof yes},
                                    {CKA_SIGN_RECOVER, &yes, sizeof yes},
                                    {CKA_UNWRAP, &xValue, sizeof xValue},
                                    {CKA_DECRYPT, &xValue, sizeof xValue},
                                    {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                    {CKA_MODULUS, modulus.data(), modulus.size()},
                                    {CKA_PRIME_1, values[1].bytes.data(), values[1].bytes.size()},
                                    {CKA_PRIME_2, values[2].bytes.data(), values[2].bytes.size()},
                                    {CKA_EXPONENT_1, values[3].bytes.data(), values[3].bytes.size()},
                                    {CKA_EXPONENT_2, values[4].bytes.data(), values[4].bytes.size()},
                                    {CKA_COEFFICIENT, values[5].bytes.data(), values[5].bytes.size()},
                                    {CKA_PRIVATE_EXPONENT, values[6].bytes.data(), values[6].bytes.size()},
                                    {CKA_EXTRACTABLE, &extractable, sizeof extractable},
                                    {CKA_SENSITIVE, &sensitive, sizeof sensitive}};
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_OBJECT_HANDLE privateKey = 0;
  // The private half is created first, with its handle in a local variable, so that it can be
  // removed again if the public half fails.
  if (w.CreateObject(context.session, privateTemplate, std::size(privateTemplate), &privateKey) != CKR_OK) {
    Trace("CSP - Failed to create private key");
    return call.Fail(NTE_FAIL);
  }
  CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                   {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   {CKA_ID, id.data(), id.size()},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &no, sizeof no},
                                   {CKA_VERIFY, &yes, sizeof yes},
                                   {CKA_VERIFY_RECOVER, &yes, sizeof yes},
                                   {CKA_WRAP, &xValue, sizeof xValue},
                                   {CKA_ENCRYPT, &xValue, sizeof xValue},
                                   {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                   {CKA_MODULUS, modulus.data(), modulus.size()}};
  if (w.CreateObject(context.session, publicTemplate, std::size(publicTemplate), &key.object) != CKR_OK) {
    // Takes back the private half, so that a failed import does not leave a key on the token
    // without its partner.
    w.DestroyObject(context.session, privateKey);
    Trace("CSP - Failed to create public key");
    return call.Fail(NTE_FAIL);
  }
  return true;
}

// Decrypts a session key on the token with the private half of unwrapKey. The checks run in a
// fixed order that decides which error the caller sees: length, key handle, wrapping algorithm,
// private key, then key type.
bool ImportSimpleBlob(CCspCall& call, CspContext& context, const BYTE* blob, DWORD length,
                      HCRYPTKEY unwrapKey, CspKey& key) {
  if (length < kSimpleHeader) {
    Trace("CSP - Bad data");
    return call.Fail(NTE_BAD_DATA);
  }
  const CspKeyRef unwrapping = unwrapKey != 0 ? CspGetKeyHandleOf(unwrapKey, context) : nullptr;
  if (!unwrapping) {
    Trace("CSP - Invalid public key handle");
    return call.Fail(NTE_BAD_KEY);
  }
  if (Get32(blob + 8) != CALG_RSA_KEYX) {
    Trace("CSP - Bad algorithm");
    return call.Fail(NTE_BAD_ALGID);
  }
  CSecretBytes wrapped;
  wrapped.bytes = TakeReversed(blob + kSimpleHeader, length - kSimpleHeader);
  // Zero is the value of CKK_RSA, which no case below assigns, so it can stand for an unsupported
  // algorithm.
  CK_KEY_TYPE type = 0;
  switch (Get32(blob + 4)) {
    case CALG_DES:
      type = CKK_DES;
      break;
    case CALG_RC2:
      type = CKK_RC2;
      break;
    case CALG_3DES:
      type = CKK_DES3;
      break;
    case CALG_RC4:
      type = CKK_RC4;
      break;
    // The AES identifiers all lead to one PKCS #11 key type, which does not include the key size.
    case kAes128:
    case kAes192:
    case kAes256:
    case kAes:
      type = CKK_AES;
      break;
    default:
      break;
  }
  CK_OBJECT_HANDLE privateKey = 0;
  // The caller's handle may name the public half, which cannot unwrap. The private key with the
  // same CKA_ID is looked up instead, with a logon if it is not visible yet.
  if (!FindPairKey(context, unwrapping->object, true, kCspPurposeImport, AT_KEYEXCHANGE, &privateKey)) {
    Trace("CSP - Failed to find private key");
    return call.Fail(NTE_BAD_KEY);
  }
  if (type == 0) {
    Trace("CSP - Unsupported key type");
    return call.Fail(NTE_BAD_TYPE);
  }
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  // Only class and type are given. CKA_TOKEN is left out and defaults to false, so the unwrapped
  // key is a session object.
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &type, sizeof type}};
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  if (WrapperPkcs11().UnwrapKey(context.session, &rsa, privateKey, wrapped.bytes.data(), wrapped.bytes.size(),
                                keyTemplate, std::size(keyTemplate), &key.object) != CKR_OK) {
    Trace("CSP - Failed to unwrap key");
    return call.Fail(NTE_FAIL);
  }
  return true;
}

}  // namespace

// The buffer at id must have room for 20 bytes. On entry length is not consulted, it is only set.
void CspComputeKeyId(uint8_t* id, size_t* length, const uint8_t* modulus, size_t modulusLength) {
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, modulus, modulusLength);
  Sha1Final(&context, id);
  *length = kSha1DigestLength;
}

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                 BYTE* pbData, DWORD* pdwDataLen) {
  CCspCall call(CspFunction::kExportKey);
  CspContext* context = call.Context(hProv);
  CspKey* key = nullptr;
  // The key is looked up only once the context is known to be valid.
  if (context == nullptr || (key = call.Key(hKey)) == nullptr) return call.Result(false);
  // The length is needed even for a size query, since BlobFits reports the size through it.
  if (pdwDataLen == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  switch (dwBlobType) {
    case PUBLICKEYBLOB:
      return call.Result(ExportPublicKeyBlob(call, *context, *key, hPubKey, dwFlags, pbData, pdwDataLen));
    case PRIVATEKEYBLOB:
      return call.Result(ExportPrivateKeyBlob(call, *context, *key, hPubKey, dwFlags, pbData, pdwDataLen));
    case SIMPLEBLOB:
      return call.Result(ExportSimpleBlob(call, *context, *key, hPubKey, dwFlags, pbData, pdwDataLen));
    default:
      Trace("CSP - Type not supported by export");
      return call.Result(call.Fail(NTE_BAD_TYPE));
  }
}

// Checks the common header, makes the key record and lets the importer for the blob type fill in
// its object handle. The importers rely on the 8 header bytes having been checked here and test
// the rest of the length themselves.
BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                 HCRYPTKEY* phKey) {
  CCspCall call(CspFunction::kImportKey);
  // A failed import leaves no handle behind, also when it fails before the
  // key record is made.
  if (phKey != nullptr) *phKey = 0;
  CspContext* context = call.Context(hProv);
  if (context == nullptr) return call.Result(false);
  // Null data with length 0 passes here and is refused by the header test that follows.
  if (phKey == nullptr || (pbData == nullptr && dwDataLen != 0))
    return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  if (dwDataLen < kHeader) {
    Trace("CSP - Bad size of data");
    return call.Result(call.Fail(NTE_BAD_TYPE));
  }
  if (pbData[1] != CUR_BLOB_VERSION) {
    Trace("CSP - Bad blob version");
    return call.Result(call.Fail(NTE_BAD_VER));
  }
  // The record is made before the import because the importers write the new object's handle into
  // it. From here on a failure has to remove it again.
  CspKeyRef key = CspNewKeyHandle(phKey, call.context());
  if (!key) {
    Trace("CSP - Failed to create key");
    return call.Result(call.Fail(NTE_FAIL));
  }
  bool ok = false;
  switch (pbData[0]) {
    case SIMPLEBLOB:
      ok = ImportSimpleBlob(call, *context, pbData, dwDataLen, hPubKey, *key);
      break;
    case PUBLICKEYBLOB:
      ok = ImportPublicKeyBlob(call, *context, pbData, dwDataLen, *key);
      break;
    case PRIVATEKEYBLOB:
      ok = ImportPrivateKeyBlob(call, *context, pbData, dwDataLen, dwFlags, *key);
      break;
    default:
      Trace("CSP - Unsupported type (%d)", pbData[0]);
      call.Fail(ERROR_CALL_NOT_IMPLEMENTED);
      break;
  }
  // Also reached for an unsupported blob type, where ok keeps its initial false.
  if (!ok) {
    CspDeleteKeyHandle(key);
    *phKey = 0;
  }
  return call.Result(ok);
}
