// The plug-in object's enrollment part: soft tokens made, added and deleted
// for a page, key pairs generated on the active token with a PKCS #10
// request or a CMC package for them, and certificates, PKCS #12 files and
// keys written to the token or removed from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "main/plg/plg_part.h"
#include "main/secret_text.h"

inline constexpr uint32_t kRegUtilBase64 = 0x2;
inline constexpr uint32_t kRegUtilUrlEncode = 0x4;
inline constexpr uint32_t kRegUtilExportable = 0x80;
inline constexpr uint32_t kRegUtilDefaultFlags = kRegUtilBase64 | kRegUtilExportable;
// Key positions run from 1 to this.
inline constexpr int kRegUtilMaxKeys = 64;

class CPlgRegUtil : public CPlgPart {
 public:
  // One key position of the page: what to generate and the request made
  // for it.
  struct KeySpec {
    std::vector<uint8_t> id;
    uint8_t usage = 0;
    CK_ULONG bits = 0;
    std::string label;
    std::vector<uint8_t> request;
  };

  explicit CPlgRegUtil(CPlgPartHost& host) : CPlgPart(host) {}
  ~CPlgRegUtil() override { Clear(); }

  void SetProperty(const char* name, const char* value) override;
  // "Request" (compared exactly): the encoded request.
  const char* GetProperty(const char* name) override;
  int32_t Invoke(const char* command) override;
  // Flags, request type, parent window, PIN limits (0 to 64, type 0) and
  // every text and key back to their defaults; the slot, the renew mode
  // and the file name stay.
  void Clear() override;

  void SetActiveSlot(CK_SLOT_ID slot) { activeSlot_ = slot; }
  CK_SLOT_ID ActiveSlot() const { return activeSlot_; }
  // "RenewMode": what "CreateToken" does with a token of the same label
  // (1 keep it, 2 keep a copy and replace it, 3 replace it). Clear keeps it.
  int32_t RenewMode() const { return renewMode_; }
  // "FileName" (also the target of "Export") and "TokenLabel" as given.
  const std::string& FileName() const { return fileName_; }
  const std::string& TokenLabelText() const { return tokenLabel_; }
  uint32_t Flags() const { return flags_; }
  uint32_t RequestType() const { return requestType_; }
  const std::vector<KeySpec>& Keys() const { return keys_; }
  int32_t PinMinimum() const { return pinMinimum_; }
  int32_t PinMaximum() const { return pinMaximum_; }
  int32_t PinType() const { return pinType_; }

  // The label given for a soft token, repaired; false for one that names
  // no file of the tokens folder.
  bool TokenLabel(std::string* label);

  int32_t ValidatePassword();
  int32_t CreateToken();
  int32_t DeleteToken();
  int32_t CreateRequest();
  int32_t WriteCertificate();
  int32_t WriteKey();
  int32_t DeleteCertificate();

 private:
  // The list index of a key position text (digits, none or 0 for the
  // first), the list grown to it; -1 for a position out of range.
  int GetKeyEntry(const char* position);
  bool SetKeyProperty(const char* name, const char* value);
  CK_RV MakeSoftToken(bool withData);
  CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, KeySpec& key, CK_OBJECT_HANDLE* publicKey,
                        CK_OBJECT_HANDLE* privateKey);
  CK_RV CreatePkcs10(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                     KeySpec& key);
  int32_t EncodeRequest();
  // The bytes of a certificate or key text: Base64 (PEM allowed) when it
  // begins with 'M' or '-', otherwise URL-decoded.
  static bool DecodeText(const char* text, std::vector<uint8_t>* out);
  // The bytes of the text handed to the operation; 6 (traced) when there
  // is no text or it does not decode.
  int32_t WithDecoded(const char* text, const char* missing, const char* bad,
                      int32_t (CPlgRegUtil::*use)(const uint8_t*, size_t));
  // For a refused page, the write only with a login the page may use; a
  // login the write made is the object's own.
  CK_RV WithLogin(CK_SLOT_ID slot, const char* command, const std::function<CK_RV()>& write);
  int32_t StoreCertificate(const uint8_t* der, size_t length);
  int32_t StorePkcs12(const uint8_t* der, size_t length);
  int32_t StoreKey(const uint8_t* der, size_t length);
  int32_t RemoveCertificate(const uint8_t* der, size_t length);
  // The file named by "FileName", Base64-encoded when it holds a zero byte.
  bool ReadTokenData(CSecretText* out);
  // The page's token PIN, when it may be used for a login.
  const char* Pin();
  void* Window() const { return reinterpret_cast<void*>(parent_); }

  CK_SLOT_ID activeSlot_ = 0;
  uint32_t flags_ = kRegUtilDefaultFlags;
  uint32_t requestType_ = 0;
  CSecretText oneTimePassword_;
  std::string tokenLabel_;
  int32_t renewMode_ = 1;
  std::string objectLabel_;
  std::string subject_;
  CSecretText password_;
  CSecretText importPassword_;
  std::string certificate_;
  std::string fileName_;
  int32_t pinMinimum_ = -1;
  int32_t pinMaximum_ = -1;
  int32_t pinType_ = -1;
  std::vector<KeySpec> keys_;
  std::string request_;
  CSecretText tokenData_;
};
