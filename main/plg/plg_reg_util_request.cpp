// The enrollment part's requests: key pairs generated on the token, a
// PKCS #10 request signed there for each, and the package the page gets
// (the requests one after another, or a CMC full request with the
// one-time password).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/trace.h"
#include "common/der/der_cmc.h"
#include "common/der/der_pkcs10.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/plg/plg_codec.h"
#include "main/plg/plg_reg_util.h"

namespace {

constexpr int32_t kFailed = static_cast<int32_t>(CKR_FUNCTION_FAILED);
constexpr size_t kWorkSize = 16384;
constexpr size_t kMaxIdLength = 32;
// Bounds both the modulus read from the token and the signature buffer, since an RSA signature is
// as long as its modulus: 512 bytes are enough for 4096 bits.
constexpr size_t kMaxModulusLength = 512;
constexpr size_t kMaxExponentLength = 3;
constexpr CK_ULONG kDefaultBits = 1024;
constexpr char kSha1WithRsa[] = "1.2.840.113549.1.1.5";
// Every key gets 65537: with 3 lax verifiers accept forged PKCS #1
// signatures.
constexpr CK_BYTE kPublicExponent[] = {0x01, 0x00, 0x01};

// Reads one attribute in a single call: the buffer starts at the largest size expected, the token
// reports the real length in ulValueLen, and the vector is cut to it. A value longer than max
// comes back as an error, and on failure the vector is left empty.
CK_RV ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, size_t max,
                std::vector<uint8_t>* value) {
  value->assign(max, 0);
  CK_ATTRIBUTE attribute = {type, value->data(), static_cast<CK_ULONG>(value->size())};
  const CK_RV rv = WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1);
  // The length has to be checked even when the call succeeds: CK_UNAVAILABLE_INFORMATION is the
  // largest CK_ULONG, and the resize below would try to allocate it. The code given instead is one
  // GenerateKeyPair accepts for a missing CKA_ID.
  if (rv != CKR_OK || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    value->clear();
    return rv != CKR_OK ? rv : CKR_ATTRIBUTE_TYPE_INVALID;
  }
  value->resize(attribute.ulValueLen);
  return CKR_OK;
}

}  // namespace

int32_t CPlgRegUtil::CreateRequest() {
  if (!tokenLabel_.empty()) {
    if (MakeSoftToken(false) != CKR_OK) {
      Trace("PlgRegUtil - Failed to create token");
      return kFailed;
    }
  }
  // The session and its login go when the request is made.
  helperpkcs11::CSession session;
  CK_RV rv = session.Open(activeSlot_, true);
  if (rv != CKR_OK) {
    Trace("PlgRegUtil - Failed to open session");
    return static_cast<int32_t>(rv);
  }
  bool refused = false;
  // The login runs inside the host's step, which reports through two channels. A refusal is looked
  // at first and gives kFailed whatever rv holds; otherwise the login's own code goes back to the
  // page.
  rv = host_.LoginStep(
      activeSlot_, "CreateRequest",
      [&] { return HelperPkcs11EnsureLogin(Window(), session.get(), CKU_USER, Pin(), nullptr); }, &refused);
  if (refused) return kFailed;
  if (rv != CKR_OK) {
    Trace("PlgRegUtil - Failed to login session");
    return static_cast<int32_t>(rv);
  }
  if (keys_.empty()) {
    Trace("PlgRegUtil - No key specified");
    return kFailed;
  }
  for (KeySpec& key : keys_) {
    // The defaults are written into the key entry itself, so that GenerateKeyPair and CreatePkcs10
    // work from the same values. Usage 0xFF sets each of the bits tested there: 0xC0, 0x20 and
    // 0x10.
    if (key.bits == 0) key.bits = kDefaultBits;
    if (key.usage == 0) key.usage = 0xFF;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    rv = GenerateKeyPair(session.get(), key, &publicKey, &privateKey);
    // The request's own failures (a subject the codec cannot take among
    // them) are one answer to the page.
    if (rv == CKR_OK && CreatePkcs10(session.get(), publicKey, privateKey, key) != CKR_OK) rv = kFailed;
    if (rv != CKR_OK) {
      Trace("PlgRegUtil - Failed to generate key pair");
      return static_cast<int32_t>(rv);
    }
  }
  // Reached only when each entry in keys_ holds its signed request, which is what the package is
  // built from.
  const int32_t result = EncodeRequest();
  if (result != 0) Trace("PlgRegUtil - Failed to create request package");
  return result;
}

// Creates the pair on the token and sees to it that both halves carry a CKA_ID. The handles are
// usable only when CKR_OK is returned.
CK_RV CPlgRegUtil::GenerateKeyPair(CK_SESSION_HANDLE session, KeySpec& key, CK_OBJECT_HANDLE* publicKey,
                                   CK_OBJECT_HANDLE* privateKey) {
  CK_BBOOL yes = CK_TRUE;
  // The usage bits are those of the X.509 key usage byte, and they decide what each half may do.
  // Usage 0xA0, for example, allows signing (0x80) and wrapping (0x20) but leaves encryption
  // (0x10) off.
  CK_BBOOL sign = (key.usage & 0xC0) != 0 ? CK_TRUE : CK_FALSE;
  // The request is signed with the private key whatever its usage; it
  // loses what it was not asked for once the request is made.
  CK_BBOOL signRequest = CK_TRUE;
  CK_BBOOL wrap = (key.usage & 0x20) != 0 ? CK_TRUE : CK_FALSE;
  CK_BBOOL encrypt = (key.usage & 0x10) != 0 ? CK_TRUE : CK_FALSE;
  CK_BBOOL exportable = (flags_ & kRegUtilExportable) != 0 ? CK_TRUE : CK_FALSE;
  // Sensitive is the opposite of exportable: a sensitive key cannot be read out in plain form, so
  // both attributes have to change together.
  CK_BBOOL sensitive = exportable ? CK_FALSE : CK_TRUE;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_ULONG bits = key.bits;
  // An attribute takes a non-const pointer, so the constant is copied. The templates hold
  // addresses and not values: each variable they name must stay alive and unchanged until the
  // generate call returns.
  CK_BYTE exponent[sizeof kPublicExponent];
  std::memcpy(exponent, kPublicExponent, sizeof exponent);
  std::vector<CK_ATTRIBUTE> publicTemplate = {
      {CKA_CLASS, &publicClass, sizeof publicClass},
      {CKA_KEY_TYPE, &rsa, sizeof rsa},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_MODULUS_BITS, &bits, sizeof bits},
      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
      {CKA_VERIFY, &sign, sizeof sign},
      {CKA_WRAP, &wrap, sizeof wrap},
      {CKA_ENCRYPT, &encrypt, sizeof encrypt},
      {CKA_LABEL, key.label.data(), static_cast<CK_ULONG>(key.label.size())},
  };
  std::vector<CK_ATTRIBUTE> privateTemplate = {
      {CKA_CLASS, &privateClass, sizeof privateClass},
      {CKA_KEY_TYPE, &rsa, sizeof rsa},
      {CKA_SENSITIVE, &sensitive, sizeof sensitive},
      {CKA_EXTRACTABLE, &exportable, sizeof exportable},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_SIGN, &signRequest, sizeof signRequest},
      {CKA_UNWRAP, &wrap, sizeof wrap},
      {CKA_DECRYPT, &encrypt, sizeof encrypt},
      {CKA_LABEL, key.label.data(), static_cast<CK_ULONG>(key.label.size())},
  };
  // Both halves get the same identifier, which is how they are matched later. An empty one is left
  // out of the templates and settled after generation.
  if (!key.id.empty()) {
    const CK_ATTRIBUTE id = {CKA_ID, key.id.data(), static_cast<CK_ULONG>(key.id.size())};
    publicTemplate.push_back(id);
    privateTemplate.push_back(id);
  }
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_RV rv = wrapper.GenerateKeyPair(session, &mechanism, publicTemplate.data(),
                                     static_cast<CK_ULONG>(publicTemplate.size()), privateTemplate.data(),
                                     static_cast<CK_ULONG>(privateTemplate.size()), publicKey, privateKey);
  if (rv != CKR_OK) {
    Trace("PlgRegUtil - Failed to generate key pair");
    return rv;
  }
  std::vector<uint8_t> id;
  std::vector<uint8_t> modulus;
  // The identifier is read back even if one was given, because a token may assign its own. A token
  // that reports none, or an empty one, is no error here: the modulus is read next and its result
  // replaces rv.
  rv = ReadValue(session, *publicKey, CKA_ID, kMaxIdLength, &id);
  if (rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID)
    rv = ReadValue(session, *publicKey, CKA_MODULUS, kMaxModulusLength, &modulus);
  if (rv != CKR_OK || !id.empty()) return rv;
  // Without an identifier of its own the key is named by its modulus, as
  // the certificate written for it later is.
  uint8_t digest[kHelperKeyIdLength] = {};
  size_t room = sizeof digest;
  HelperPkcs11ComputeKeyId(modulus.data(), modulus.size(), digest, &room);
  CK_ATTRIBUTE newId = {CKA_ID, digest, static_cast<CK_ULONG>(room)};
  // The new identifier must reach both halves. If either call fails, both objects are destroyed,
  // so no pair with differing identifiers stays on the token, and the caller gets the code of the
  // failed call.
  rv = wrapper.SetAttributeValue(session, *publicKey, &newId, 1);
  if (rv == CKR_OK) rv = wrapper.SetAttributeValue(session, *privateKey, &newId, 1);
  if (rv != CKR_OK) {
    Trace("PlgRegUtil - Failed to set the new CKA_ID value");
    wrapper.DestroyObject(session, *publicKey);
    wrapper.DestroyObject(session, *privateKey);
  }
  return rv;
}

// Fills in the public key and subject, has the token sign the encoded info, then adds the
// signature and encodes the whole. The signature covers exactly the bytes GetInfo wrote, so
// nothing in the request may change between that call and Encode.
CK_RV CPlgRegUtil::CreatePkcs10(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                CK_OBJECT_HANDLE privateKey, KeySpec& key) {
  std::vector<uint8_t> work(kWorkSize);
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
  if (ReadValue(session, publicKey, CKA_MODULUS, kMaxModulusLength, &modulus) != CKR_OK ||
      ReadValue(session, publicKey, CKA_PUBLIC_EXPONENT, kMaxExponentLength, &exponent) != CKR_OK) {
    Trace("PlgRegUtil - Failed to get public key value");
    return CKR_FUNCTION_FAILED;
  }
  CDerPkcs10 request;
  request.SetKeyUsage(key.usage);
  if (request.SetPublicKey(modulus.data(), modulus.size(), exponent.data(), exponent.size()) != kDerOk) {
    Trace("PlgRegUtil - Failed to set public key");
    return CKR_FUNCTION_FAILED;
  }
  if (request.SetName(kDerSubject, subject_.c_str()) != kDerOk) {
    Trace("PlgRegUtil - Failed to set subject");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  size_t length = work.size();
  if (request.GetInfo(work.data(), &length) != kDerOk) {
    Trace("PlgRegUtil - Failed to get to be signed");
    return CKR_FUNCTION_FAILED;
  }
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  // This mechanism hashes and signs in one go, so the token gets the whole info and not a digest.
  // It must stay in step with kSha1WithRsa, which names the algorithm inside the request.
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  std::vector<uint8_t> signature(kMaxModulusLength);
  // Goes in as the room in the buffer and comes out as the real length, 128 bytes for a 1024-bit
  // key.
  CK_ULONG signatureLength = static_cast<CK_ULONG>(signature.size());
  CK_RV rv = wrapper.SignInit(session, &mechanism, privateKey);
  if (rv == CKR_OK)
    rv =
        wrapper.Sign(session, work.data(), static_cast<CK_ULONG>(length), signature.data(), &signatureLength);
  if (rv != CKR_OK) {
    Trace("PlgRegUtil - Failed to sign data");
    return rv;
  }
  if (request.SetSignature(kSha1WithRsa, signature.data(), signatureLength) != kDerOk) {
    Trace("PlgRegUtil - Failed to set signature");
    return CKR_FUNCTION_FAILED;
  }
  // GetInfo left the length of the info here; Encode needs the full room again, as it reuses the
  // same buffer.
  length = work.size();
  if (request.Encode(work.data(), &length) != kDerOk) {
    Trace("PlgRegUtil - Failed to get request");
    return CKR_FUNCTION_FAILED;
  }
  key.request.assign(work.begin(), work.begin() + static_cast<long>(length));
  // With usage 0x30, for example, neither signing bit is set, so CKA_SIGN is withdrawn. It can
  // only be done after the signature above, and a failure is just traced because the request is
  // already complete.
  if ((key.usage & 0xC0) == 0) {
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE sign = {CKA_SIGN, &no, sizeof no};
    if (wrapper.SetAttributeValue(session, privateKey, &sign, 1) != CKR_OK)
      Trace("PlgRegUtil - Failed to take the signing usage from the key");
  }
  return CKR_OK;
}

// Joins or wraps the requests as bytes first, then turns them into text by the flags and stores
// that in request_. Returns kFailed when no package can be made and 2 when the text comes out
// empty.
int32_t CPlgRegUtil::EncodeRequest() {
  std::vector<uint8_t> package;
  if (requestType_ == 0) {
    // No separator is needed between the requests: each is DER and carries its own length.
    for (const KeySpec& key : keys_) package.insert(package.end(), key.request.begin(), key.request.end());
  } else if (requestType_ == 1) {
    if (oneTimePassword_.empty()) {
      Trace("PlgRegUtil - One time password missing");
      return kFailed;
    }
    CDerCMC cmc;
    size_t total = 0;
    bool ok = true;
    for (const KeySpec& key : keys_) {
      // After one failure the rest are no longer added, and the check after the loop rejects the
      // package as a whole.
      ok = ok && cmc.AddRequest(key.request.data(), key.request.size()) == kDerOk;
      total += key.request.size();
    }
    ok = ok && cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>(oneTimePassword_.c_str()),
                                      oneTimePassword_.size()) == kDerOk;
    package.resize(total + 256);
    // The length goes in as the room, the sum of the requests plus 256 bytes for what CMC puts
    // around them. Requests of 400 and 410 bytes give 1066; the package is then cut to what Encode
    // used.
    size_t length = package.size();
    if (!ok || cmc.Encode(package.data(), &length) != kDerOk) {
      Trace("PlgRegUtil - Failed to encode CMC");
      return kFailed;
    }
    package.resize(length);
  } else {
    Trace("PlgRegUtil - Unknown request (%d)", static_cast<int>(requestType_));
    return kFailed;
  }
  if (TraceIsOn()) {
    std::string prefix = Brand().prefix;
    if (!prefix.empty() && prefix[0] >= 'a' && prefix[0] <= 'z')
      prefix[0] = static_cast<char>(prefix[0] - 32);
    TraceDump(("~" + prefix + "req.bin").c_str(), package.data(), package.size());
  }
  std::string text(package.begin(), package.end());
  bool ok = true;
  if ((flags_ & kRegUtilBase64) != 0) ok = PlgBase64Encode(package.data(), package.size(), &text);
  // Without Base64 the text is still raw DER, which can contain zero bytes and would end early at
  // c_str() below. URL encoding is therefore applied even when its flag is off, and is skipped
  // only for Base64 alone.
  if (ok && ((flags_ & kRegUtilUrlEncode) != 0 || (flags_ & kRegUtilBase64) == 0)) {
    std::string encoded;
    ok = PlgUrlEncode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded);
    text = std::move(encoded);
  }
  char* ansi = nullptr;
  const int n = ok ? Utf8ToAnsi(text.c_str(), &ansi) : 0;
  // A failed step leaves ok false or ansi null; either way request_ becomes empty, and that is
  // what the return value reports.
  request_.assign(ansi != nullptr ? ansi : "", n > 0 ? static_cast<size_t>(n) : 0);
  std::free(ansi);
  return request_.empty() ? 2 : 0;
}
