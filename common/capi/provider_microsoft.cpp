/*
 * Answers parameter queries as two providers without keys, each described by a fixed algorithm
 * table. MicrosoftProviderFind picks the name and table, Acquire hands both to a new context, and
 * GetParam prepares a reply that Answer copies out under the interface's size rules. The only
 * state that changes is a context's place in the enumeration, so separate contexts enumerate
 * independently; no lock guards it, so threads must not enumerate on one context together. Tables
 * and names are static data, so the spans and pointers to them stay valid.
 */
#include "common/capi/provider_microsoft.h"

#include <strings.h>

#include <cstring>
#include <span>
#include <string>

#include "common/capi/capi_error.h"
#include "common/capi/cryptoapi_types.h"

namespace capi {
namespace {

// The protocol bits of an algorithm in PP_ENUMALGS_EX.
constexpr DWORD kProtocolPct1 = 0x1;
constexpr DWORD kProtocolSsl2 = 0x2;
constexpr DWORD kProtocolSsl3 = 0x4;
constexpr DWORD kProtocolTls1 = 0x8;
constexpr DWORD kProtocolIpsec = 0x10;
constexpr DWORD kProtocolSigning = 0x20;
constexpr DWORD kProtocolsCipher = kProtocolPct1 | kProtocolSsl2 | kProtocolSsl3 | kProtocolTls1;
// The four cipher protocol bits make 0xF; with IPsec and signing the hash set is 0x3F.
constexpr DWORD kProtocolsHash = kProtocolsCipher | kProtocolIpsec | kProtocolSigning;

// One row of an enumeration reply, with sizes in bits. To be returned whole, name must stay below
// 20 characters and longName below 40, because StoreText cuts them to the reply's fields.
struct Algorithm {
  ALG_ID id;
  DWORD defaultBits;
  DWORD minimumBits;
  DWORD maximumBits;
  DWORD protocols;
  const char* name;
  const char* longName;
};

// The row order is the order in which callers see the algorithms, and a context's next_ is an
// index into it.
constexpr Algorithm kEnhanced[] = {
    {CALG_RC2, 128, 40, 128, kProtocolsCipher, "RC2", "RSA Data Security's RC2"},
    {CALG_RC4, 128, 40, 128, kProtocolsCipher, "RC4", "RSA Data Security's RC4"},
    {CALG_DES, 56, 56, 56, kProtocolsCipher | kProtocolIpsec, "DES", "Data Encryption Standard (DES)"},
    {CALG_3DES_112, 112, 112, 112, kProtocolIpsec, "3DES TWO KEY", "Two Key Triple DES"},
    {CALG_3DES, 168, 168, 168, kProtocolsCipher | kProtocolIpsec, "3DES", "Three Key Triple DES"},
    {CALG_SHA1, 160, 160, 160, kProtocolsHash, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD2, 128, 128, 128, kProtocolSigning, "MD2", "Message Digest 2 (MD2)"},
    {CALG_MD4, 128, 128, 128, kProtocolSigning, "MD4", "Message Digest 4 (MD4)"},
    {CALG_MD5, 128, 128, 128, kProtocolsHash, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SSL3_SHAMD5, 288, 288, 288, 0, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {CALG_MAC, 0, 0, 0, 0, "MAC", "Message Authentication Code"},
    {CALG_RSA_SIGN, 1024, 384, 16384, kProtocolsCipher | kProtocolIpsec | kProtocolSigning, "RSA_SIGN",
     "RSA Signature"},
    {CALG_RSA_KEYX, 1024, 384, 16384, kProtocolsCipher | kProtocolIpsec, "RSA_KEYX", "RSA Key Exchange"},
    {CALG_HMAC, 0, 0, 0, 0, "HMAC", "Hugo's MAC (HMAC)"},
};

// Unlike the enhanced table, this one has no triple DES rows, and its RC2, RC4 and RSA defaults
// are smaller. RC4, for instance, defaults to 40 bits and stops at 56, where the enhanced row has
// 128 for both.
constexpr Algorithm kBase[] = {
    {CALG_RC2, 40, 40, 56, kProtocolsCipher, "RC2", "RSA Data Security's RC2"},
    {CALG_RC4, 40, 40, 56, kProtocolsCipher, "RC4", "RSA Data Security's RC4"},
    {CALG_DES, 56, 56, 56, kProtocolsCipher | kProtocolIpsec, "DES", "Data Encryption Standard (DES)"},
    {CALG_SHA1, 160, 160, 160, kProtocolsHash, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD2, 128, 128, 128, kProtocolSigning, "MD2", "Message Digest 2 (MD2)"},
    {CALG_MD4, 128, 128, 128, kProtocolSigning, "MD4", "Message Digest 4 (MD4)"},
    {CALG_MD5, 128, 128, 128, kProtocolsHash, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SSL3_SHAMD5, 288, 288, 288, 0, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {CALG_MAC, 0, 0, 0, 0, "MAC", "Message Authentication Code"},
    {CALG_RSA_SIGN, 512, 384, 16384, kProtocolsCipher | kProtocolIpsec | kProtocolSigning, "RSA_SIGN",
     "RSA Signature"},
    {CALG_RSA_KEYX, 512, 384, 1024, kProtocolsCipher | kProtocolIpsec, "RSA_KEYX", "RSA Key Exchange"},
    {CALG_HMAC, 0, 0, 0, 0, "HMAC", "Hugo's MAC (HMAC)"},
};

constexpr DWORD kVersion = 0x0200;
constexpr DWORD kImplementationSoftware = 2;

// Least significant byte first, whatever the host's order: CALG_SHA1, 0x8004, is stored as 04 80
// 00 00.
void Store32(uint8_t* at, DWORD value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Text into a fixed field: cut to the field, NUL-terminated; the length
// counts the NUL.
DWORD StoreText(uint8_t* at, size_t field, const char* text) {
  // The NUL is counted but not written, so the field must already be zeroed. RC2 in a 20-byte
  // field copies 3 bytes and returns 4; a text of 25 characters would be cut to 19 and return 20.
  const size_t length = std::min(std::strlen(text), field - 1);
  std::memcpy(at, text, length);
  return static_cast<DWORD>(length + 1);
}

// For a four-byte value, a call without data succeeds and sets the length to 4. A two-byte buffer
// fails with the length set to 4 and nothing copied, and an eight-byte buffer gets the four bytes
// and the length 4.
bool Answer(const std::span<const uint8_t>& value, uint8_t* data, uint32_t* length) {
  if (length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(value.size());
  if (data == nullptr) {
    *length = size;
    return true;
  }
  if (*length < size) {
    *length = size;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(data, value.data(), value.size());
  *length = size;
  return true;
}

class CMicrosoftContext : public CProviderContext {
 public:
  CMicrosoftContext(const char* name, std::span<const Algorithm> table) : name_(name), table_(table) {}

  bool SetParam(uint32_t, const void*, size_t) override {
    SetLastError(NTE_BAD_TYPE);
    return false;
  }
  // With no key to use, the arguments are ignored and the output vector is left as it was.
  bool SignHash(uint32_t, const char*, const uint8_t*, size_t, std::vector<uint8_t>*) override {
    SetLastError(NTE_NO_KEY);
    return false;
  }
  bool DecryptKey(uint32_t, const uint8_t*, size_t, std::vector<uint8_t>*) override {
    SetLastError(NTE_NO_KEY);
    return false;
  }

  bool GetParam(uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags) override {
    // Sized for the extended record, the largest reply built here, and zeroed because StoreText
    // relies on that for the terminating NUL and the rest of a field.
    uint8_t value[sizeof(PROV_ENUMALGS_EX)] = {};
    switch (param) {
      case PP_ENUMALGS:
      case PP_ENUMALGS_EX: {
        // Both enumerations share next_, so switching between them without CRYPT_FIRST goes on
        // from the same row. The flag takes effect on a size query too.
        if ((flags & CRYPT_FIRST) != 0) next_ = 0;
        const bool extended = param == PP_ENUMALGS_EX;
        const size_t size = extended ? sizeof(PROV_ENUMALGS_EX) : sizeof(PROV_ENUMALGS);
        // Comes before the end check, so a size query succeeds even after the last row, and it
        // does not move the enumeration.
        if (data == nullptr) return Answer({value, size}, nullptr, length);
        // next_ stays at the table's size once the rows are used up, so further reads keep failing
        // until CRYPT_FIRST starts over. That is after 14 rows of the enhanced table or 12 of the
        // base one.
        if (next_ >= table_.size()) {
          SetLastError(ERROR_NO_MORE_ITEMS);
          return false;
        }
        const Algorithm& a = table_[next_];
        Store32(value, a.id);
        if (extended) {
          Store32(value + 4, a.defaultBits);
          Store32(value + 8, a.minimumBits);
          Store32(value + 12, a.maximumBits);
          Store32(value + 16, a.protocols);
          // The inner call puts the name at 24 and its result, the length with the NUL, goes in
          // front of it at 20. The long name does the same at 48 and 44, so the record ends at
          // byte 88.
          Store32(value + 20, StoreText(value + 24, 20, a.name));
          Store32(value + 44, StoreText(value + 48, 40, a.longName));
        } else {
          Store32(value + 4, a.defaultBits);
          Store32(value + 8, StoreText(value + 12, 20, a.name));
        }
        // A short buffer does not move the enumeration on.
        if (!Answer({value, size}, data, length)) return false;
        ++next_;
        return true;
      }
      case PP_NAME:
        // One more than the text's size, so the NUL is copied and counted.
        return Answer({reinterpret_cast<const uint8_t*>(name_.c_str()), name_.size() + 1}, data, length);
      case PP_PROVTYPE:
      case PP_IMPTYPE:
      case PP_VERSION:
        Store32(value, param == PP_PROVTYPE  ? PROV_RSA_FULL
                       : param == PP_IMPTYPE ? kImplementationSoftware
                                             : kVersion);
        return Answer({value, 4}, data, length);
      default:
        SetLastError(NTE_BAD_TYPE);
        return false;
    }
  }

 private:
  std::string name_;
  std::span<const Algorithm> table_;
  size_t next_ = 0;
};

class CMicrosoftProvider : public CProvider {
 public:
  CMicrosoftProvider(const char* name, std::span<const Algorithm> table) : name_(name), table_(table) {}
  std::unique_ptr<CProviderContext> Acquire(const char* container, uint32_t type, uint32_t flags) override {
    // Only verification contexts: these stand-ins hold no keys.
    if (type != PROV_RSA_FULL || (flags & CRYPT_VERIFYCONTEXT) == 0 ||
        (container != nullptr && container[0] != 0)) {
      // A wrong type is reported first: with both a wrong type and a named container, the error is
      // NTE_BAD_PROV_TYPE.
      SetLastError(type != PROV_RSA_FULL ? NTE_BAD_PROV_TYPE : NTE_BAD_KEYSET);
      return nullptr;
    }
    return std::make_unique<CMicrosoftContext>(name_, table_);
  }

 private:
  const char* name_;
  std::span<const Algorithm> table_;
};

}  // namespace

// Sets no last error for an unknown name, because AcquireContext then goes on to
// ProviderLibraryFind, which sets it if that fails too.
std::shared_ptr<CProvider> MicrosoftProviderFind(const char* name) {
  if (name == nullptr) return nullptr;
  if (strcasecmp(name, kMicrosoftEnhancedProvider) == 0)
    return std::make_shared<CMicrosoftProvider>(kMicrosoftEnhancedProvider, kEnhanced);
  if (strcasecmp(name, kMicrosoftBaseProvider) == 0)
    return std::make_shared<CMicrosoftProvider>(kMicrosoftBaseProvider, kBase);
  return nullptr;
}

}  // namespace capi
