// A token kind for tests: token objects in memory, a user and a security
// officer PIN, and the content-change events a soft token raises. Only the
// test build of the module carries it.
#pragma once
#include <string>

#include "p11/cryptoki.h"
#include "p11/token.h"

// [Test Tokens] key n ("label,user PIN,SO PIN" and optionally ",seed" for a
// public and a private data object) is slot kFirstTestSlot+n-1.
inline constexpr CK_SLOT_ID kFirstTestSlot = 200;

class CTestToken : public CToken {
 public:
  CTestToken(CCryptoKi& events, std::string label, std::string userPin, std::string soPin);

  CK_RV Initialize(CK_SLOT_ID slot) override;
  bool IsLoggedIn(CK_USER_TYPE user) override;
  CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
  CK_RV Logout() override;
  CK_RV CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                     ObjectOrigin origin = ObjectOrigin::kCreated) override;
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) override;
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CAttributes& attributes) override;
  CK_RV FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count) override;
  CK_RV LoadObjects() override;
  // The two data objects, made at the first search.
  void SeedObjects();

 private:
  // Private objects are there only for a logged-in user.
  bool IsHiddenLocked(CK_OBJECT_HANDLE handle);
  void ContentsChanged();

  CCryptoKi& events_;
  std::string label_;
  std::string userPin_;
  std::string soPin_;
  bool loggedIn_ = false;
  bool seed_ = false;
};

// Reads [Test Tokens] and inserts a slot for each entry, as the soft tokens'
// scan does: the first missing or empty key ends it.
void TestTokensInsert(CCryptoKi& cryptoki);
