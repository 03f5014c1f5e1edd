// The card tool's way to its cards: the product line's own PKCS #11 module
// qirop11.so, loaded at run time, with its function list and two optional
// exports. Slots are addressed by their position in the module's slot list
// (0 to 9), objects by their 1-based position in the module's search order,
// never by a handle across calls. Results are the module's, passed on.
// Used from the dialog's thread only.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cardwatch {

// The module's own results besides the standard ones.
inline constexpr CK_RV kModuleBusy = 0xB4;              // ask again
inline constexpr CK_RV kCardUnusable = 0x80000005;      // the card can no longer be used
inline constexpr CK_RV kNoPkcs15 = 0x80000006;          // from C_OpenSession: no PKCS #15 template
inline constexpr CK_RV kInvalidParameter = 0x80100004;  // SCARD_E_INVALID_PARAMETER

// The optional exports: the name of the card's default key container into
// a buffer of *length bytes (64), and making the container of a label the
// default.
using ReadContainerNameFunction = CK_RV (*)(CK_SESSION_HANDLE session, CK_BYTE_PTR name, CK_ULONG_PTR length);
using UpdateContainerNameFunction = CK_RV (*)(CK_SESSION_HANDLE session, CK_BYTE_PTR label, CK_ULONG length);

inline constexpr const char* kModuleFileName = "qirop11.so";
inline constexpr const char* kProviderName = "QIRO Smart Card CSP v1.0";
inline constexpr int kSlotRecords = 10;
inline constexpr size_t kContainerNameSize = 64;

// Where the module is looked for, in order: an absolute path the machine
// registry names (HKLM SOFTWARE\Dravik\QIRO "Module", from a hive root
// owns), the program's own folder, the system's library folders; never the
// current folder.
struct CModuleSearch {
  std::string configured;
  std::string ownFolder;
  std::vector<std::string> systemFolders;

  static CModuleSearch ForThisProgram();
  // The first of the places that holds a regular file; empty when none.
  std::string Find() const;
};

// One object of a slot's list, for callers that want more than the text.
struct CObjectEntry {
  int position = 0;  // 1-based, in the module's search order
  CK_OBJECT_CLASS objectClass = CK_UNAVAILABLE_INFORMATION;
  std::string name;  // the label, else the class's fallback name
  bool isDefault = false;
};

class CPkcs11Access {
 public:
  CPkcs11Access() : CPkcs11Access(CModuleSearch::ForThisProgram()) {}
  explicit CPkcs11Access(CModuleSearch search);
  virtual ~CPkcs11Access();
  CPkcs11Access(const CPkcs11Access&) = delete;
  CPkcs11Access& operator=(const CPkcs11Access&) = delete;

  // (Re)loads the module and its slot list, resetting every slot record;
  // when no module file is found, says so and ends the program (status 1).
  void LoadModule();
  // Closes every session, finalises and unloads the module; removes the
  // certificate files shown.
  void Shutdown();

  // Description (64 characters as given) and "1" or "0" for a token, then
  // "|", per slot whose information can be read; each entry's position in
  // the slot list, when asked for.
  CK_RV GetSlotString(std::string* text, int* count, std::vector<int>* positions = nullptr);
  CK_RV FindSlotByReader(std::string_view description, int* position);
  // 0 when the token can be used and the slot's session is open.
  CK_RV GetTokenState(int slot);
  CK_RV GetTokenInfo(int slot, CK_TOKEN_INFO* info);
  CK_RV GetMechanismList(int slot, std::vector<CK_MECHANISM_TYPE>* mechanisms);
  // Label (or fallback name), "(***)" for the default certificate, "-" and
  // the class digit (classes 0 to 4), "|" per token object.
  CK_RV ListObjects(int slot, std::string* text, int* count, bool* loggedIn,
                    std::vector<CObjectEntry>* entries = nullptr);
  // "key=value|" per attribute of object n; its class.
  CK_RV GetObjectAttributes(int slot, int position, std::string* text, int* count,
                            CK_OBJECT_CLASS* objectClass);

  // Secrets are copied for the call and the copy wiped after it.
  CK_RV Login(int slot, const char* pin, size_t length, CK_USER_TYPE user);
  CK_RV Logout(int slot);
  CK_RV ChangePin(int slot, const char* oldPin, size_t oldLength, const char* newPin, size_t newLength);
  CK_RV ChangePuk(int slot, std::string_view oldPuk, std::string_view newPuk);
  CK_RV UnblockPin(int slot, const char* newPin, size_t length);
  CK_RV OpenSession(int slot);
  // Keeps a logged-in slot's session open.
  CK_RV CloseSession(int slot);

  CK_RV ExportObjectValue(int slot, int position, const std::string& path);
  // Writes the certificate into a private temporary file and opens the
  // viewer on it; the file goes when that viewer ends, else at Shutdown.
  CK_RV ShowCertificate(int slot, int position);
  // Into the user's MY store with the card's provider as key provider.
  CK_RV InstallCertificate(int slot, int position);
  // Asks first; 1 when the user declined, 5 for another class than expected.
  CK_RV DeleteObject(int slot, int position, CK_OBJECT_CLASS expected);
  CK_RV DeleteAllObjects(int slot);
  CK_RV MakeDefaultCertificate(int slot, int position);

  // The program that shows certificate files (a test seam): a program we
  // start ends with the viewer; the document opener hands the file on and
  // ends at once, so its files stay until Shutdown.
  void SetCertificateViewer(std::string program) { viewer_ = std::move(program); }
  bool Loaded() const { return functions_ != nullptr; }
  // What the slot's record says (false for a slot outside the records).
  bool LoggedIn(int slot) const { return InRecords(slot) && records_[slot].loggedIn; }
  bool HasPkcs15Template(int slot) const { return InRecords(slot) && records_[slot].pkcs15; }
  CK_RV LastResult() const { return lastResult_; }

 private:
  struct SlotRecord {
    CK_SLOT_ID slotId = static_cast<CK_SLOT_ID>(-1);
    bool loggedIn = false;
    bool sessionOpen = false;
    bool recognised = false;
    bool pkcs15 = false;
    CK_SESSION_HANDLE session = 0;
    CK_TOKEN_INFO tokenInfo{};
    bool tokenInfoRead = false;
  };
  struct CShownFile;

  bool InRecords(int slot) const { return slot >= 0 && slot < kSlotRecords; }
  SlotRecord* Record(int slot);
  void ResetRecords();
  void UnloadModule();
  CK_RV QuerySlots(std::vector<CK_SLOT_ID>* slotList);
  CK_RV FindObjectAt(SlotRecord& record, int position, CK_OBJECT_HANDLE* object);
  CK_RV ReadAttribute(const SlotRecord& record, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                      std::vector<uint8_t>* value);
  CK_OBJECT_CLASS ReadClass(const SlotRecord& record, CK_OBJECT_HANDLE object, CK_RV* rv);
  std::string DefaultContainer(const SlotRecord& record);
  CK_RV WriteValueFile(int slot, int position, const std::string& path);
  CK_RV AddCertificateToStore(const std::vector<uint8_t>& der, const std::string& friendlyName,
                              const std::string& container, const std::string& provider,
                              const std::string& store);
  void ReapShownFiles(bool all);

  CModuleSearch search_;
  std::vector<CK_SLOT_ID> slotIds_;
  CK_RV lastResult_ = CKR_OK;
  CK_FUNCTION_LIST_PTR functions_ = nullptr;
  void* module_ = nullptr;
  CK_C_GetFunctionList getFunctionList_ = nullptr;
  size_t slotCount_ = 20;
  std::vector<CK_MECHANISM_TYPE> mechanisms_;
  SlotRecord records_[kSlotRecords];
  std::string viewer_;
  std::vector<std::unique_ptr<CShownFile>> shown_;
};

// AT_KEYEXCHANGE (1) unless the certificate's key usage lacks both key and
// data encipherment (AT_SIGNATURE, 2); 0 for bytes that are no certificate.
uint32_t GetKeySpecFromUsage(const std::vector<uint8_t>& der);

}  // namespace cardwatch
