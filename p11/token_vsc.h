// The soft token: its objects live in one file, held whole in memory as an
// image and rewritten whole after every change. The sensitive values of
// private objects are enciphered in the file under a key derived from the
// PIN; the PIN itself is checked against a check value in the header.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/pkcs11/vsc.h"
#include "p11/cryptoki.h"
#include "p11/token.h"
#include "p11/token_vsc_file.h"
#include "platform/files.h"

class CObject;

class CTokenVSC : public CToken {
 public:
  CTokenVSC(CCryptoKi& events, std::string path);
  ~CTokenVSC() override;

  // The file is read here; a file that cannot be served makes the token
  // write-protected, never a failure. Without a file there is no token
  // until one is there.
  CK_RV Initialize(CK_SLOT_ID slot) override;
  bool IsTokenPresent() override;
  bool IsLoggedIn(CK_USER_TYPE user) override;
  bool LogoutAfterSign() override;
  CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
  CK_RV Logout() override;
  CK_RV SetPin(const CBuffer& oldPin, const CBuffer& newPin) override;
  CK_RV CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                     ObjectOrigin origin = ObjectOrigin::kCreated) override;
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CAttributes& attributes) override;
  CK_RV SeedRandom(const CBuffer& seed) override;
  CK_RV GenerateRandom(CBuffer& out) override;
  CK_RV LoadObjects() override;

  CK_RV CheckNewPin(const CBuffer& pin);

 private:
  // The value key derived from the PIN and the check value: the first 8
  // bytes of HMAC-SHA1 over the salt, keyed with the check key derived from
  // the PIN. Both derivations run side by side.
  CK_RV DeriveKeys(const CBuffer& pin, unsigned char value[kVscKeyLength],
                   unsigned char check[kVscCheckLength]);
  // Reads the file into the image and the token information.
  void LoadFileLocked();
  CK_RV ReadFileLocked();
  // Re-reads the file when another process changed it since it was read.
  CK_RV SyncLocked();
  CK_RV ReloadLocked(CVscImage& fresh);
  // Enciphers a copy of the image and replaces the file with it.
  CK_RV WriteFileLocked();
  CK_RV LoadObjectsLocked();
  CK_RV LoadObjectAt(size_t position, size_t offset, size_t length, CK_OBJECT_HANDLE* handle);
  // create: a missing info object is made (only under the file lock).
  CK_RV LoadInfoObject(bool create);
  // The side lock of the file, held from the re-read to the write, so no
  // process writes from a stale image.
  bool LockFile(platform::CFileLock& lock);
  // Write protection, the file lock and the re-read before a change; with
  // an object asked for, the object held (released by the caller).
  CK_RV BeginChange(platform::CFileLock& lock, CK_OBJECT_HANDLE handle, CObject** object);
  CK_RV SetPinLocked(const CBuffer& oldPin, const CBuffer& newPin);
  void SetOrganisationLabel();
  void UpdateFlagsLocked();
  CK_RV AddAttributeRecord(CBuffer& record, CK_ATTRIBUTE_TYPE type, CK_ULONG flags, const void* value,
                           CK_ULONG length);
  CK_RV CreateObjectLocked(const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                           ObjectOrigin origin = ObjectOrigin::kCreated);
  CK_RV IsKeyIdUsed(CK_OBJECT_CLASS objectClass, const void* id, CK_ULONG length, CK_OBJECT_HANDLE self);
  bool GetPosition(CK_OBJECT_HANDLE handle, size_t* position);
  bool IsInfoObject(const CObject& object) const;
  CK_RV CheckInfoChange(const CObject& object, const CAttributes& changes);
  void LogoutLocked();
  void ContentsChanged();
  bool IsLoggedInLocked() const { return loggedIn_; }

  CCryptoKi& events_;
  CVscFile file_;
  CVscImage image_;
  VscFileStamp stamp_;
  // The image holds the sensitive values of private objects enciphered;
  // in clear only while a user is logged in.
  bool enciphered_ = true;
  bool loggedIn_ = false;
  bool publicLoaded_ = false;
  bool privateLoaded_ = false;
  bool usable_ = false;
  bool missing_ = false;
  unsigned char valueKey_[kVscKeyLength] = {};
  SoftTokenInfoValue settings_;
};

// Reads [Soft Tokens] and inserts a slot for each token file listed there.
void SoftTokensInsert(CCryptoKi& cryptoki);
