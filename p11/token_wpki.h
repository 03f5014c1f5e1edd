// The remote token: keys held by a remote signing service, reached through
// an outside library named in [Loaded Tokens]. Its certificates become
// objects; signatures and decryptions with their keys go to the library.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "p11/remote_library_interface.h"
#include "p11/token.h"

class CCryptoKi;

// A [Loaded Tokens] value: "<library>;<server>;<user id>".
struct LoadedTokenEntry {
  std::string library;
  std::string server;
  std::string userId;
};
inline constexpr size_t kLoadedLibraryMax = 259;
inline constexpr size_t kLoadedServerMax = 63;
inline constexpr size_t kLoadedUserIdMax = 16;
// False unless the value has exactly two ';' and parts within their lengths.
bool ParseLoadedTokenEntry(const char* value, LoadedTokenEntry* entry);

class CTokenWPKI : public CToken {
 public:
  static constexpr size_t kComputerIdLength = 8;
  static constexpr size_t kCertificateCapacity = 16384;
  // RSA blocks of up to 4096 bits.
  static constexpr size_t kCacheBlockMax = 512;
  static constexpr size_t kCacheEntries = 8;

  explicit CTokenWPKI(std::string value);
  ~CTokenWPKI() override;

  // Every failure leaves the token not present and answers CKR_OK.
  CK_RV Initialize(CK_SLOT_ID slot) override;
  CEngine* CreateEngine(CK_MECHANISM_TYPE type, CSession* session) override;
  bool IsTokenPresent() override { return present_.load(); }
  CK_RV LoadObjects() override;

  using CToken::Decrypt;
  using CToken::Sign;
  // out's length is its capacity on entry and the result's on return.
  CK_RV Decrypt(uint8_t keyNumber, const CBuffer& in, CBuffer& out);
  CK_RV Sign(uint8_t keyNumber, const CBuffer& in, CBuffer& out);
  CK_RV AddCertificateObjects(uint8_t keyNumber, const uint8_t* certificate, size_t length);

 private:
  struct CacheEntry {
    uint8_t keyNumber = 0;
    CBuffer in;
    CBuffer out;
  };

  CK_RV InitializeLocked(CK_SLOT_ID slot);
  void ReadComputerId();
  bool LoadLibrary(const std::string& name);
  CK_RV AddObject(const CAttributes& attributes, const char* failure);
  void FreeLibrary();

  std::string value_;
  std::atomic<bool> present_{true};
  bool loaded_ = false;
  char computerId_[kComputerIdLength + 1] = {};
  std::string userId_;
  std::string server_;
  std::deque<std::unique_ptr<CacheEntry>> cache_;
  void* library_ = nullptr;
  RemoteInitFunction init_ = nullptr;
  RemoteEnumCertFunction enumCert_ = nullptr;
  RemoteDecryptFunction decrypt_ = nullptr;
  RemoteSignFunction sign_ = nullptr;
};

// Inserts the [Loaded Tokens] slots (500 and on), read from the machine
// file only: the value names a library to load.
void RemoteTokensInsert(CCryptoKi& cryptoki);
