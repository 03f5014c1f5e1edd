// The plug-in object's data-object part: the attribute template from the
// "CKA_" properties and the object commands, on the active slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "main/plg/plg_part.h"
#include "main/secret_text.h"

// The part's flags ("Base64", "URLEncode").
inline constexpr uint32_t kPlgObjectBase64 = 0x2;
inline constexpr uint32_t kPlgObjectUrlEncode = 0x4;
// A missing object, one that is there already, or no value to set.
inline constexpr CK_RV kPlgObjectMissing = CKR_DEVICE_ERROR;

class CPlgObject : public CPlgPart {
 public:
  explicit CPlgObject(CPlgPartHost& host) : CPlgPart(host) {}
  ~CPlgObject() override { Clear(); }

  void SetActiveSlot(CK_SLOT_ID slot) { activeSlot_ = slot; }
  CK_SLOT_ID ActiveSlot() const { return activeSlot_; }
  CK_USER_TYPE UserType() const { return userType_; }

  void SetProperty(const char* name, const char* value) override;
  // "CKA_" + name: that attribute of the object the template finds.
  const char* GetProperty(const char* name) override;
  int32_t Invoke(const char* command) override;
  // The password, the template and the result go; the flags are reset.
  void Clear() override;

  CK_RV CreateObject();
  CK_RV DestroyObject();
  CK_RV UpdateObject();

  // Up to *count objects of the template (the part's own when none is
  // given): 0 with the read-only session left open when one was found; the
  // error, or CKR_FUNCTION_FAILED for none, with the session closed.
  CK_RV FindObjects(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* handles, CK_ULONG* count,
                    const CK_ATTRIBUTE* attributes = nullptr, CK_ULONG length = 0);
  // Exactly one object of the template's class, label, application and
  // private flag: 0 with the read/write session left open. *refused (when
  // given) tells a search or login the page may not make from a failure.
  CK_RV FindObject(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object, bool* refused = nullptr);
  CK_RV SetAttribute(CK_ATTRIBUTE_TYPE type, const uint8_t* bytes, size_t length);
  // buffer null asks for the length.
  CK_RV GetAttribute(CK_ATTRIBUTE_TYPE type, uint8_t* buffer, CK_ULONG* length);
  CK_RV Login(CK_SESSION_HANDLE session, bool* refused = nullptr);

  // The attribute bytes of a page's text: the ten-character numeric form
  // of the number types, "0x" hexadecimal, else the text URL-decoded and/or
  // Base64-decoded as the flags say, else its bytes.
  static std::vector<uint8_t> ParseAttributeValue(CK_ATTRIBUTE_TYPE type, const char* text, uint32_t flags);

 private:
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    std::vector<uint8_t> value;
  };

  const Entry* Find(CK_ATTRIBUTE_TYPE type) const;
  std::vector<CK_ATTRIBUTE> Template();
  // The page's password; none for a page the allowed-servers list refuses.
  const char* Password() const;
  // Key objects' values are not searched for such a page.
  bool KeysRefused(const CK_ATTRIBUTE* attributes, CK_ULONG length);
  void DropKeys(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles, CK_ULONG* count);
  void LogoutOfficer(CK_SESSION_HANDLE session);
  CK_RV ChangeAndClear(CK_SESSION_HANDLE handle, const std::function<CK_RV(CK_SESSION_HANDLE)>& change);
  void FreeResult();

  CK_SLOT_ID activeSlot_ = 0;
  uint32_t flags_ = 0;
  CSecretText password_;
  CK_USER_TYPE userType_ = CKU_USER;
  std::vector<Entry> template_;
  std::string result_;
  bool hasResult_ = false;
  // The command or property name the part works for, named in a question
  // about the token's login.
  std::string command_;
};
