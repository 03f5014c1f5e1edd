#include "p11/token_wpki.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/crypto/random.h"
#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"
#include "common/signature/signature.h"
#include "p11/attributes.h"
#include "p11/cryptoki.h"
#include "p11/engine_rsa_wpki.h"
#include "p11/object.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/library.h"

namespace {

constexpr size_t kEntryValueSize = 256;
constexpr size_t kLabelMax = 255;
constexpr unsigned char kSignUsage = 0xC0;         // digitalSignature, nonRepudiation
constexpr unsigned char kKeyEncipherment = 0x20;   // wrap and unwrap
constexpr unsigned char kDataEncipherment = 0x10;  // encrypt and decrypt

// The token's texts: blank-padded, without a terminator.
void PadField(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

bool IsComputerId(const char* text) {
  if (std::strlen(text) != CTokenWPKI::kComputerIdLength) return false;
  return std::all_of(text, text + CTokenWPKI::kComputerIdLength, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ParseLoadedTokenEntry(const char* value, LoadedTokenEntry* entry) {
  if (value == nullptr) return false;
  const std::string text(value);
  const size_t first = text.find(';');
  const size_t second = first == std::string::npos ? first : text.find(';', first + 1);
  if (second == std::string::npos || text.find(';', second + 1) != std::string::npos) return false;
  LoadedTokenEntry parsed{text.substr(0, first), text.substr(first + 1, second - first - 1),
                          text.substr(second + 1)};
  if (parsed.library.empty() || parsed.library.size() > kLoadedLibraryMax ||
      parsed.server.size() > kLoadedServerMax || parsed.userId.size() > kLoadedUserIdMax)
    return false;
  *entry = std::move(parsed);
  return true;
}

CTokenWPKI::CTokenWPKI(std::string value) : value_(std::move(value)) {}

CTokenWPKI::~CTokenWPKI() {
  // Cache entries wipe their bytes as they go.
  cache_.clear();
  FreeLibrary();
}

void CTokenWPKI::FreeLibrary() {
  init_ = nullptr;
  enumCert_ = nullptr;
  decrypt_ = nullptr;
  sign_ = nullptr;
  if (library_ != nullptr) platform::LibraryFree(library_);
  library_ = nullptr;
}

CK_RV CTokenWPKI::Initialize(CK_SLOT_ID slot) {
  CCriticalGuard guard(lock_);
  if (InitializeLocked(slot) != CKR_OK) {
    present_ = false;
    FreeLibrary();
  }
  return CKR_OK;
}

CK_RV CTokenWPKI::InitializeLocked(CK_SLOT_ID slot) {
  LoadedTokenEntry entry;
  if (!ParseLoadedTokenEntry(value_.c_str(), &entry)) {
    Trace("TokenWKPI - Bad format: \"<server addr>:<server port>;<userid>\"");
    return CKR_GENERAL_ERROR;
  }
  userId_ = entry.userId;
  server_ = entry.server;
  PadField(info_.label, sizeof info_.label, userId_);
  PadField(info_.serialNumber, sizeof info_.serialNumber, userId_);
  PadField(info_.manufacturerID, sizeof info_.manufacturerID, Brand().companyName + " ");
  PadField(info_.model, sizeof info_.model, "WPKI Token");
  ReadComputerId();
  CK_RV rv = CToken::Initialize(slot);
  if (rv != CKR_OK) {
    Trace("TokenWKPI - Generic initialization failed");
    return rv;
  }
  if (!LoadLibrary(entry.library)) {
    Trace("TokenWKPI - Failed to load %s", entry.library.c_str());
    return CKR_GENERAL_ERROR;
  }
  init_ = reinterpret_cast<RemoteInitFunction>(platform::LibrarySymbol(library_, REMOTE_LIBRARY_INIT));
  enumCert_ =
      reinterpret_cast<RemoteEnumCertFunction>(platform::LibrarySymbol(library_, REMOTE_LIBRARY_ENUM_CERT));
  decrypt_ =
      reinterpret_cast<RemoteDecryptFunction>(platform::LibrarySymbol(library_, REMOTE_LIBRARY_DECRYPT));
  sign_ = reinterpret_cast<RemoteSignFunction>(platform::LibrarySymbol(library_, REMOTE_LIBRARY_SIGN));
  if (init_ == nullptr || enumCert_ == nullptr || decrypt_ == nullptr || sign_ == nullptr) {
    Trace("TokenWKPI - Failed to load procedure address");
    return CKR_GENERAL_ERROR;
  }
  char path[kHelperPathSize] = {};
  std::string folder;
  if (ConfigGetPath(ConfigFile::User, path, sizeof path) == kConfigOk) folder = platform::FolderOf(path);
  if (init_(slot, computerId_, userId_.c_str(), server_.c_str(), folder.c_str()) != 0) {
    Trace("TokenWKPI - Failed to initialize library");
    return CKR_GENERAL_ERROR;
  }
  // A token with its library bound is set up, whatever it holds.
  info_.flags |= CKF_TOKEN_INITIALIZED;
  return LoadObjects();
}

void CTokenWPKI::ReadComputerId() {
  char value[32] = {};
  if (ConfigGetString("Loaded Tokens", "ComputerID", value, sizeof value) == kConfigOk &&
      IsComputerId(value)) {
    std::memcpy(computerId_, value, kComputerIdLength + 1);
    return;
  }
  size_t n = 0;
  unsigned char bytes[16];
  while (n < kComputerIdLength) {
    if (RandomGetBytes(bytes, sizeof bytes) != 0) return;
    for (unsigned char b : bytes) {
      if (n < kComputerIdLength && b >= '0' && b <= '9') computerId_[n++] = static_cast<char>(b);
    }
  }
  computerId_[kComputerIdLength] = '\0';
  (void)ConfigSetString("Loaded Tokens", "ComputerID", computerId_);
}

// A bare file name, found beside the module or in the install folder, and
// loaded only when its signature verifies: the descriptor checked is the
// file mapped.
bool CTokenWPKI::LoadLibrary(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    Trace("TokenWKPI - Library name is not a plain file name");
    return false;
  }
  const std::string path = HelperSiblingPath(name.c_str());
  if (path.empty()) return false;
  platform::CFd file(SignatureOpenLibrary(path.c_str()));
  if (!file.Valid()) return false;
  if (SignatureVerifyDescriptor(file.get(), path.c_str()) != CKR_OK) {
    Trace("TokenWKPI - Invalid signature on library");
    return false;
  }
  library_ = platform::LibraryLoadDescriptor(file.get());
  return library_ != nullptr;
}

CK_RV CTokenWPKI::LoadObjects() {
  CCriticalGuard guard(lock_);
  if (loaded_ || enumCert_ == nullptr) return CKR_OK;
  loaded_ = true;
  CBuffer certificate;
  CK_RV rv = certificate.SetLength(kCertificateCapacity);
  if (rv != CKR_OK) return rv;
  unsigned char keyNumber = 0;
  unsigned char state = 0;
  for (;;) {
    unsigned long length = kCertificateCapacity;
    if (enumCert_(&keyNumber, certificate.GetData(), &length, &state) != 0) break;
    // The library's length is not trusted beyond the buffer it was given.
    if (length > kCertificateCapacity) {
      Trace("Token - Failed to decode certificate and/or key");
      continue;
    }
    (void)AddCertificateObjects(keyNumber, certificate.GetData(), length);
  }
  return CKR_OK;
}

CK_RV CTokenWPKI::AddObject(const CAttributes& attributes, const char* failure) {
  auto object = std::unique_ptr<CObject>(new (std::nothrow) CObject());
  if (object == nullptr) return CKR_HOST_MEMORY;
  CK_RV rv = object->CreateFromTemplate(attributes);
  CK_ULONG handle = 0;
  if (rv == CKR_OK) rv = objects_.Add(object.get(), &handle);
  if (rv != CKR_OK) {
    Trace("%s", failure);
    return rv;
  }
  object.release();
  return CKR_OK;
}

CK_RV CTokenWPKI::AddCertificateObjects(uint8_t keyNumber, const uint8_t* data, size_t length) {
  CCriticalGuard guard(lock_);
  CDerCertificate certificate;
  CDerKeyPair pair;
  if (data == nullptr || certificate.Decode(data, length) != kDerOk ||
      pair.Decode(certificate.PublicKey().data, certificate.PublicKey().length) != kDerOk ||
      pair.values[kRsaModulus].length == 0 || pair.values[kRsaPublicExponent].length == 0) {
    Trace("Token - Failed to decode certificate and/or key");
    return CKR_DEVICE_ERROR;
  }
  char label[kLabelMax + 1] = {};
  if (certificate.GetNameAttribute(kDerSubject, "2.5.4.3=", label, sizeof label) != kDerOk) label[0] = '\0';
  const CK_ULONG labelLength = static_cast<CK_ULONG>(std::strlen(label));
  const DerValue& serial = certificate.SerialNumber();
  const DerValue& modulus = pair.values[kRsaModulus];
  const DerValue& exponent = pair.values[kRsaPublicExponent];

  CAttributes cert;
  CK_RV rv = cert.SetULong(CKA_CLASS, CKO_CERTIFICATE);
  if (rv == CKR_OK) rv = cert.SetULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  if (rv == CKR_OK) rv = cert.SetValue(CKA_ID, &keyNumber, 1);
  if (rv == CKR_OK) rv = cert.SetBool(CKA_TOKEN, CK_TRUE);
  if (rv == CKR_OK) rv = cert.SetValue(CKA_LABEL, label, labelLength);
  if (rv == CKR_OK) rv = cert.SetBool(CKA_PRIVATE, CK_FALSE);
  if (rv == CKR_OK) rv = cert.SetBool(CKA_MODIFIABLE, CK_FALSE);
  // The serial number as its DER INTEGER.
  if (rv == CKR_OK) rv = cert.SetValue(CKA_SERIAL_NUMBER, serial.data, static_cast<CK_ULONG>(serial.length));
  if (rv == CKR_OK) rv = cert.SetValue(CKA_VALUE, data, static_cast<CK_ULONG>(length));
  if (rv == CKR_OK) rv = AddObject(cert, "Token - Failed to initialize certificate object");
  if (rv != CKR_OK || certificate.IsCA()) return rv;

  // Without a key-usage extension every use; with one, signing from
  // digitalSignature or nonRepudiation, wrapping from keyEncipherment and
  // encryption from dataEncipherment, as the card layer reads them.
  const DerValue& usage = certificate.KeyUsage();
  const bool all = usage.data == nullptr || usage.length == 0;
  const unsigned char bits = all ? 0xFF : usage.data[0];
  const CK_BBOOL sign = (all || (bits & kSignUsage) != 0) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL wrap = (all || (bits & kKeyEncipherment) != 0) ? CK_TRUE : CK_FALSE;
  const CK_BBOOL encrypt = (all || (bits & kDataEncipherment) != 0) ? CK_TRUE : CK_FALSE;

  auto common = [&](CAttributes& key, CK_OBJECT_CLASS objectClass) {
    CK_RV r = key.SetULong(CKA_CLASS, objectClass);
    if (r == CKR_OK) r = key.SetULong(CKA_KEY_TYPE, CKK_RSA);
    if (r == CKR_OK) r = key.SetValue(CKA_ID, &keyNumber, 1);
    if (r == CKR_OK) r = key.SetBool(CKA_TOKEN, CK_TRUE);
    if (r == CKR_OK) r = key.SetValue(CKA_LABEL, label, labelLength);
    if (r == CKR_OK) r = key.SetBool(CKA_PRIVATE, CK_FALSE);
    if (r == CKR_OK) r = key.SetBool(CKA_LOCAL, CK_FALSE);
    if (r == CKR_OK)
      r = key.SetValue(CKA_PUBLIC_EXPONENT, exponent.data, static_cast<CK_ULONG>(exponent.length));
    if (r == CKR_OK) r = key.SetValue(CKA_MODULUS, modulus.data, static_cast<CK_ULONG>(modulus.length));
    return r;
  };
  CAttributes publicKey;
  rv = common(publicKey, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = publicKey.SetBool(CKA_TRUSTED, CK_FALSE);
  if (rv == CKR_OK) rv = publicKey.SetULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(8 * modulus.length));
  if (rv == CKR_OK) rv = publicKey.SetBool(CKA_VERIFY, sign);
  if (rv == CKR_OK) rv = publicKey.SetBool(CKA_VERIFY_RECOVER, sign);
  if (rv == CKR_OK) rv = publicKey.SetBool(CKA_WRAP, wrap);
  if (rv == CKR_OK) rv = publicKey.SetBool(CKA_ENCRYPT, encrypt);
  if (rv == CKR_OK) rv = AddObject(publicKey, "Token - Failed to initialize public key object");
  if (rv != CKR_OK) return rv;

  CAttributes privateKey;
  rv = common(privateKey, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_EXTRACTABLE, CK_FALSE);
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_SIGN, sign);
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_SIGN_RECOVER, sign);
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_UNWRAP, wrap);
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_DECRYPT, encrypt);
  if (rv == CKR_OK) rv = AddObject(privateKey, "Token - Failed to initialize private key object");
  return rv;
}

CEngine* CTokenWPKI::CreateEngine(CK_MECHANISM_TYPE type, CSession* session) {
  switch (type) {
    case CKM_RSA_PKCS:
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
      return CreateEngineWPKIRSA(session, type, RsaPadding::kPkcs1, this);
    case CKM_RSA_X_509:
      return CreateEngineWPKIRSA(session, type, RsaPadding::kRaw, this);
    default:
      return CToken::CreateEngine(type, session);
  }
}

CK_RV CTokenWPKI::Sign(uint8_t keyNumber, const CBuffer& in, CBuffer& out) {
  CCriticalGuard guard(lock_);
  if (sign_ == nullptr) {
    Trace("TokenWKPI - No sign procedure");
    return CKR_GENERAL_ERROR;
  }
  const size_t capacity = out.GetLength();
  unsigned long length = capacity;
  const unsigned long rv = sign_(keyNumber, in.GetData(), in.GetLength(), out.GetData(), &length);
  if (rv != 0) {
    Trace("TokenWKPI - Failed to sign (%lu)", rv);
    return rv;
  }
  if (length > capacity) {
    Trace("TokenWKPI - Failed to sign, result longer than its buffer");
    return CKR_DEVICE_ERROR;
  }
  return out.SetLength(length);
}

CK_RV CTokenWPKI::Decrypt(uint8_t keyNumber, const CBuffer& in, CBuffer& out) {
  CCriticalGuard guard(lock_);
  if (decrypt_ == nullptr) {
    Trace("TokenWKPI - No decrypt procedure");
    return CKR_GENERAL_ERROR;
  }
  if (out.GetLength() < in.GetLength()) {
    Trace("TokenWKPI - Out buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  for (const auto& entry : cache_) {
    if (entry->keyNumber == keyNumber && entry->in.Compare(in) == 0) return out.SetFrom(entry->out);
  }
  unsigned long length = in.GetLength();
  const unsigned long rv = decrypt_(keyNumber, in.GetData(), in.GetLength(), out.GetData(), &length);
  if (rv != 0) {
    Trace("TokenWKPI - Failed to decrypt (%lu)", rv);
    return rv;
  }
  if (length > in.GetLength()) {
    Trace("TokenWKPI - Failed to decrypt, result longer than its buffer");
    return CKR_DEVICE_ERROR;
  }
  CK_RV set = out.SetLength(length);
  if (set != CKR_OK) return set;
  // Each result is kept with its own length; the oldest goes (wiped) when
  // the cache is full.
  if (in.GetLength() <= kCacheBlockMax) {
    auto entry = std::unique_ptr<CacheEntry>(new (std::nothrow) CacheEntry());
    if (entry != nullptr && entry->in.SetFrom(in) == CKR_OK && entry->out.SetFrom(out) == CKR_OK) {
      entry->keyNumber = keyNumber;
      if (cache_.size() >= kCacheEntries) cache_.pop_front();
      cache_.push_back(std::move(entry));
    }
  }
  return CKR_OK;
}

// ---- slots -----------------------------------------------------------------------

namespace {

std::unique_ptr<CToken> MakeRemoteToken(CCryptoKi&, const char* value) {
  return std::unique_ptr<CToken>(new (std::nothrow) CTokenWPKI(value));
}

}  // namespace

void RemoteTokensInsert(CCryptoKi& cryptoki) {
  static const CCryptoKi::ConfiguredSlots kLoadedTokens = {
      "Loaded Tokens",
      kFirstRemoteSlot,
      kEntryValueSize,
      "WPKI Slot",
      "loaded tokens",
      "CryptoKi - Failed to initialize loaded token (%lu, '%s')",
      "CryptoKi - Failed to initialize loaded slot",
      true,
      MakeRemoteToken,
      true};
  cryptoki.InsertConfiguredSlots(kLoadedTokens);
}
