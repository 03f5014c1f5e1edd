/*
 * Drives a card's PKCS#11 module: it finds and loads the library, keeps a record for each slot,
 * and lists, exports, shows, installs and deletes the objects on a token. LoadModule has to
 * succeed first, because Record refuses every slot until the function list and the slot ids are
 * there. A slot is named by its index in slotIds_, an object by its place, counted from 1, in the
 * module's search. GetTokenState opens the session that the PIN and object calls then use through
 * the record; CloseSession keeps it while someone is logged in. Results mix PKCS#11 codes with the
 * tool's own and Windows codes.
 */
#include "cardwatch/pkcs11_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "cardwatch/cp1254.h"
#include "cardwatch/der_reader.h"
#include "cardwatch/pin_policy.h"
#include "platform/cert_store_files.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui.h"

#ifndef CARDWATCH_LIBRARY_ARCHITECTURE
#define CARDWATCH_LIBRARY_ARCHITECTURE "x86_64-linux-gnu"
#endif

namespace cardwatch {
namespace {

// Both the size of the first query and the most slots QuerySlots ever hands back.
constexpr CK_ULONG kSlotQueryCapacity = 20;
// The largest slot count the second query of QuerySlots accepts; above it the whole query fails.
constexpr size_t kSlotIdCapacity = 64;
// A module that keeps answering that it is busy is given about a second.
constexpr int kBusyTries = 20;
// Twenty tries have nineteen pauses between them, 950 ms in sum, on top of the time the calls
// themselves take.
constexpr auto kBusyPause = std::chrono::milliseconds(50);
// No attribute the tool reads is anywhere near this.
constexpr CK_ULONG kMaxAttributeSize = 1 << 20;
// The most objects one DeleteAllObjects call removes.
constexpr CK_ULONG kDeleteAllBatch = 100;
constexpr const char* kModuleValue = "Module";
constexpr const char* kTempFolderPrefix = "cardwatch";
constexpr const char* kCertificateViewer = "/usr/bin/gcr-viewer";
constexpr const char* kStoreName = "MY";
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;
// Windows errors of the certificate store, as its callers expect them.
constexpr CK_RV kErrorAccessDenied = 5;
constexpr CK_RV kErrorInvalidParameter = 87;
constexpr CK_RV kAsn1BadTag = 0x8009310B;
// These small numbers overlap: 5 is also kErrorAccessDenied and CKR_GENERAL_ERROR, and 1 serves
// both a declined deletion and an absent viewer. A caller can tell them apart only by the method
// that returned them.
constexpr CK_RV kClassMismatch = 5;
constexpr CK_RV kDeclined = 1;
constexpr CK_RV kNoViewer = 1;

// What the tool says of each object class.
struct ClassTexts {
  CK_OBJECT_CLASS objectClass;
  // Ends an object's entry in the ListObjects text, after a hyphen.
  char digit;
  // The name ListObjects gives an object of this class whose label is empty or cannot be read.
  const char* fallback;
  const char* labelKey;  // attribute text
  // Null for data objects: GetObjectAttributes reads their value instead of an ID, so the null is
  // not used there.
  const char* idKey;
  const char* deleteLine;  // confirmation
};
constexpr ClassTexts kClassTexts[] = {
    {CKO_DATA, '0', "Data Object", "Dosya Adi=", nullptr, "Dosya Adi: "},
    {CKO_CERTIFICATE, '1', "Certificate Object", "Sertifika Sahibi=", "Sertifika ID=", "Sertifika Adi: "},
    {CKO_PUBLIC_KEY, '2', "Public Key Object", "Açık Anahtar Adı=", "ID=", "Açık Anahtar Adi: "},
    {CKO_PRIVATE_KEY, '3', "Private Key Object", "Özel Anahtar Adı=", "ID=", "Özel AnahtarAdi: "},
    {CKO_SECRET_KEY, '4', "Secret Key Object", "Simetrik Anahtar Adı=", "ID=", "Gizli Anahtar Adi: "},
};

// Null for a class outside the table, which includes the CK_UNAVAILABLE_INFORMATION that ReadClass
// gives for an unreadable one. Callers must test for it.
const ClassTexts* TextsOf(CK_OBJECT_CLASS objectClass) {
  for (const ClassTexts& texts : kClassTexts) {
    if (texts.objectClass == objectClass) return &texts;
  }
  return nullptr;
}

// Repeats the call while it answers kModuleBusy and returns the first other answer, or kModuleBusy
// itself after the last try. The call is run again from its start, so it must bear repeating.
template <typename Call>
CK_RV WhileBusy(Call call) {
  for (int tries = 1;; ++tries) {
    const CK_RV rv = call();
    if (rv != kModuleBusy || tries >= kBusyTries) return rv;
    std::this_thread::sleep_for(kBusyPause);
  }
}

// A PIN's copy for one module call, wiped when the call is done.
class CSecret {
 public:
  explicit CSecret(std::string_view text) : bytes_(text.begin(), text.end()) {}
  // explicit_bzero is not optimised away, as a plain memset on memory about to be freed may be.
  // The vector never grows after construction, so no earlier buffer is left unwiped; the caller's
  // own text is not touched.
  ~CSecret() { explicit_bzero(bytes_.data(), bytes_.size()); }
  CSecret(const CSecret&) = delete;
  CSecret& operator=(const CSecret&) = delete;
  CK_UTF8CHAR_PTR data() { return reinterpret_cast<CK_UTF8CHAR_PTR>(bytes_.data()); }
  CK_ULONG size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// A null pointer gives an empty view whatever the length says, as a string_view over null with a
// length would be read out of bounds.
std::string_view View(const char* text, size_t length) {
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

// Two digits for each byte, leading zeros kept: 0A F3 gives "0AF3" or "0af3".
std::string Hex(const std::vector<uint8_t>& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Keeps zero bytes inside the value, where AsText stops at the first.
std::string Bytes(const std::vector<uint8_t>& value) { return std::string(value.begin(), value.end()); }

// A value read "as text": up to its first zero byte.
std::string AsText(const std::vector<uint8_t>& value) {
  return std::string(value.begin(), std::find(value.begin(), value.end(), 0));
}

void ErrorBox(const char* text) { platform::Ui().MessageBox(nullptr, text, "HATA", MB_OK | MB_ICONERROR); }

bool WriteBytes(int fd, const std::vector<uint8_t>& bytes) {
  return platform::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// ------------------------------------------------------------- the module

CModuleSearch CModuleSearch::ForThisProgram() {
  CModuleSearch search;
  std::vector<uint8_t> value;
  const platform::CRegistry registry(platform::kSharedPrefix, true);
  // A failed read leaves the setting empty, and Find goes on to the folders.
  if (registry.QueryValue(platform::RegistryRoot::LocalMachine, kPolicyKey, kModuleValue, nullptr, &value) ==
      platform::kRegistryOk) {
    search.configured.assign(value.begin(), std::find(value.begin(), value.end(), 0));
  }
  search.ownFolder = platform::FolderOf(platform::ProgramFilePath());
  const std::string arch = CARDWATCH_LIBRARY_ARCHITECTURE;
  // Find takes the first hit, so the order is the precedence: a module under /usr/local/lib/ wins
  // over one in the distribution's folders.
  search.systemFolders = {"/usr/local/lib/",
                          "/usr/lib/" + arch + "/pkcs11/",
                          "/usr/lib/" + arch + "/",
                          "/usr/lib/pkcs11/",
                          "/usr/lib/",
                          "/lib/" + arch + "/",
                          "/lib/"};
  return search;
}

std::string CModuleSearch::Find() const {
  const auto isFile = [](const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as the file.
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  // A relative setting would be taken from the current folder: ignored.
  if (isFile(configured)) return configured;
  std::vector<std::string> folders;
  // The program's own folder comes before the system's, so a module installed beside the program
  // is preferred.
  if (!ownFolder.empty()) folders.push_back(ownFolder);
  folders.insert(folders.end(), systemFolders.begin(), systemFolders.end());
  for (const std::string& folder : folders) {
    const std::string candidate = platform::WithSeparator(folder) + kModuleFileName;
    if (isFile(candidate)) return candidate;
  }
  return {};
}

// A certificate file handed to a viewer, and the thread that removes it
// when the viewer ends.
struct CPkcs11Access::CShownFile {
  std::string path;
  platform::CProcess viewer;
  // Set when the viewer's end means the file is no longer needed; otherwise the file stays until
  // the record is destroyed.
  bool removeWhenViewerEnds = false;
  std::atomic<bool> stop{false};
  // Written by the watcher thread and read by ReapShownFiles on the caller's, hence atomic.
  std::atomic<bool> removed{false};
  std::thread watcher;

  void Remove() {
    // Both the watcher and the destructor come here. The exchange lets only the first one unlink,
    // so a later file of the same name is not deleted by the second.
    if (!removed.exchange(true)) unlink(path.c_str());
  }
  void Watch() {
    // The thread holds this object's address, so the record must not move; it lives behind a
    // unique_ptr for that reason. Waiting in short turns lets it notice stop between them.
    watcher = std::thread([this] {
      while (!stop.load()) {
        if (viewer.Wait(100)) {
          Remove();
          return;
        }
      }
    });
  }
  ~CShownFile() {
    // The watcher uses viewer and path, so it is stopped and joined before either goes away.
    // Destroying a std::thread that is still joinable would end the whole program.
    stop = true;
    if (watcher.joinable()) watcher.join();
    viewer.Release();
    Remove();
  }
};

CPkcs11Access::CPkcs11Access(CModuleSearch search) : search_(std::move(search)) {
  // Chosen once, at construction. ShowCertificate compares viewer_ with the document opener to
  // decide when the file may be removed.
  viewer_ = access(kCertificateViewer, X_OK) == 0 ? kCertificateViewer : platform::kDocumentOpener;
}

CPkcs11Access::~CPkcs11Access() { Shutdown(); }

void CPkcs11Access::ResetRecords() {
  for (SlotRecord& record : records_) record = SlotRecord{};
}

// The gate for slot numbers coming from callers. With two slot ids loaded, 0 and 1 give a record
// and 2 gives null; before LoadModule has succeeded every number gives null. Methods that index
// records_ directly rely on an earlier test here.
CPkcs11Access::SlotRecord* CPkcs11Access::Record(int slot) {
  // A selection of no known slot (-1) or beyond the records touches nothing.
  if (functions_ == nullptr || slot < 0 || slot >= kSlotRecords ||
      static_cast<size_t>(slot) >= slotIds_.size()) {
    return nullptr;
  }
  return &records_[slot];
}

void CPkcs11Access::LoadModule() {
  ResetRecords();
  slotIds_.clear();
  if (module_ != nullptr) UnloadModule();
  const std::string path = search_.Find();
  module_ = path.empty() ? nullptr : platform::LibraryLoad(path);
  if (module_ == nullptr) {
    ErrorBox("qirop11.dll bulunamadı.");
    // Without a library the process ends here with status 1. The later failures only show a box
    // and leave Record refusing every slot.
    std::exit(1);
  }
  getFunctionList_ =
      reinterpret_cast<CK_C_GetFunctionList>(platform::LibrarySymbol(module_, "C_GetFunctionList"));
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (getFunctionList_ != nullptr) rv = getFunctionList_(&list);
  // A module may report success and still give no list; this turns that into a failure before the
  // list is used.
  if (rv == CKR_OK && list == nullptr) rv = CKR_GENERAL_ERROR;
  if (rv == CKR_OK) {
    rv = list->C_Initialize(nullptr);
    // Set only after C_Initialize succeeded, so UnloadModule never finalizes a module that was not
    // initialised.
    if (rv == CKR_OK) functions_ = list;
  }
  if (rv == CKR_OK) rv = QuerySlots(&slotIds_);
  if (rv == CKR_OK) slotCount_ = slotIds_.size();
  if (rv != CKR_OK) ErrorBox("Oturum açılırken hata oluştu.");
}

CK_RV CPkcs11Access::QuerySlots(std::vector<CK_SLOT_ID>* slotList) {
  slotList->clear();
  if (functions_ == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<CK_SLOT_ID> ids(kSlotQueryCapacity);
  CK_ULONG count = kSlotQueryCapacity;
  // CK_FALSE asks for readers without a card as well, so a slot keeps its entry while it is empty.
  CK_RV rv = functions_->C_GetSlotList(CK_FALSE, ids.data(), &count);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // More slots than asked for: the first ones are taken, read whole.
    count = 0;
    rv = functions_->C_GetSlotList(CK_FALSE, nullptr, &count);
    // The count is bounded before it sizes the buffer. With 30 slots, all 30 ids are read and the
    // first 20 kept; with 65 the answer is CKR_GENERAL_ERROR.
    if (rv == CKR_OK && count <= kSlotIdCapacity) {
      ids.resize(count);
      rv = functions_->C_GetSlotList(CK_FALSE, ids.data(), &count);
    } else if (rv == CKR_OK) {
      rv = CKR_GENERAL_ERROR;
    }
  }
  if (rv != CKR_OK) return rv;
  // The module's count may be smaller than the buffer, for instance when a reader went away
  // between the two calls, so the smallest of the three limits is used.
  ids.resize(std::min<CK_ULONG>({count, ids.size(), kSlotQueryCapacity}));
  *slotList = std::move(ids);
  return CKR_OK;
}

// May run more than once, since the destructor calls it too: a second run finds no shown files and
// null pointers.
void CPkcs11Access::Shutdown() {
  ReapShownFiles(true);
  UnloadModule();
}

// The order matters: sessions are closed and the module finalized while its code is still loaded,
// and the library is freed last because the function list points into it. The records go too, as
// their session handles mean nothing to a module loaded later.
void CPkcs11Access::UnloadModule() {
  if (functions_ != nullptr) {
    for (size_t i = 0; i < slotIds_.size() && i < static_cast<size_t>(kSlotRecords); ++i) {
      functions_->C_CloseAllSessions(slotIds_[i]);
    }
    functions_->C_Finalize(nullptr);
  }
  functions_ = nullptr;
  getFunctionList_ = nullptr;
  if (module_ != nullptr) platform::LibraryFree(module_);
  module_ = nullptr;
  ResetRecords();
}

// ---------------------------------------------------------- slots, tokens

CK_RV CPkcs11Access::GetSlotString(std::string* text, int* count, std::vector<int>* positions) {
  text->clear();
  *count = 0;
  if (positions != nullptr) positions->clear();
  std::vector<CK_SLOT_ID> slotList;
  const CK_RV rv = QuerySlots(&slotList);
  for (size_t i = 0; i < slotList.size(); ++i) {
    CK_SLOT_INFO info{};
    // A slot that gives no information is left out without failing the call, so the entry number
    // can differ from the slot's index. If the second of three slots fails, the positions are 0
    // and 2.
    if (functions_->C_GetSlotInfo(slotList[i], &info) != CKR_OK) continue;
    if (positions != nullptr) positions->push_back(static_cast<int>(i));
    // The description is a fixed field without a terminating zero and is copied at full width,
    // padding included. The entry then closes with 1 or 0 for a card present or not, and a bar.
    text->append(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    *text += (info.flags & CKF_TOKEN_PRESENT) != 0 ? "1|" : "0|";
    ++*count;
  }
  return rv;
}

CK_RV CPkcs11Access::FindSlotByReader(std::string_view description, int* position) {
  *position = -1;
  std::vector<CK_SLOT_ID> slotList;
  const CK_RV rv = QuerySlots(&slotList);
  for (size_t i = 0; i < slotList.size(); ++i) {
    CK_SLOT_INFO info{};
    if (functions_->C_GetSlotInfo(slotList[i], &info) != CKR_OK) continue;
    // The whole fixed-width field is compared, so the description must carry its padding, as
    // GetSlotString writes it. The first match wins; without one the position stays -1 even though
    // the result may be CKR_OK.
    if (std::string_view(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription) ==
        description) {
      *position = static_cast<int>(i);
      break;
    }
  }
  return rv;
}

CK_RV CPkcs11Access::GetTokenState(int slot) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  // Starts from the good case; the answers below clear only the flag they speak against.
  record->recognised = true;
  record->pkcs15 = true;
  record->slotId = slotIds_[slot];
  if (!record->tokenInfoRead) {
    // Set before the answer is known, so this method asks for the token information once until the
    // records are reset. Errors other than an absent token or an unusable card are not final here:
    // opening the session decides.
    record->tokenInfoRead = true;
    const CK_RV rv =
        WhileBusy([&] { return functions_->C_GetTokenInfo(record->slotId, &record->tokenInfo); });
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == kCardUnusable) return rv;
  }
  // With a session already open, OpenSession answers CKR_OK without asking the module.
  const CK_RV rv = WhileBusy([&] { return OpenSession(slot); });
  if (rv == CKR_OK) {
    record->sessionOpen = true;
  } else if (rv == kNoPkcs15) {
    record->pkcs15 = false;
  } else if (rv != CKR_TOKEN_NOT_PRESENT && rv != kCardUnusable) {
    record->sessionOpen = false;
    if (rv == CKR_TOKEN_NOT_RECOGNIZED) record->recognised = false;
  }
  return rv;
}

CK_RV CPkcs11Access::GetTokenInfo(int slot, CK_TOKEN_INFO* info) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  // Asks the module each time, unlike GetTokenState, and refreshes the record's copy that the
  // caller receives.
  const CK_RV rv = WhileBusy([&] { return functions_->C_GetTokenInfo(slotIds_[slot], &record->tokenInfo); });
  *info = record->tokenInfo;
  return rv;
}

CK_RV CPkcs11Access::GetMechanismList(int slot, std::vector<CK_MECHANISM_TYPE>* mechanisms) {
  mechanisms->clear();
  if (Record(slot) == nullptr) return CKR_SLOT_ID_INVALID;
  CK_ULONG count = 0;
  // The first call, with no buffer, only yields the count; the second fills the list. The count is
  // bounded in between because it sizes an allocation, and the list is then cut to what the second
  // call reported.
  CK_RV rv = functions_->C_GetMechanismList(slotIds_[slot], nullptr, &count);
  if (rv == CKR_OK && count > kMaxAttributeSize) rv = CKR_GENERAL_ERROR;
  if (rv == CKR_OK) {
    mechanisms_.assign(count, 0);
    rv = functions_->C_GetMechanismList(slotIds_[slot], mechanisms_.data(), &count);
    mechanisms_.resize(rv == CKR_OK ? std::min<size_t>(count, mechanisms_.size()) : 0);
  }
  *mechanisms = mechanisms_;
  return rv;
}

CK_RV CPkcs11Access::OpenSession(int slot) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  // Handle 0 stands for no session, so a slot has at most one and repeated calls are harmless.
  if (record->session != 0) return CKR_OK;
  CK_SESSION_HANDLE session = 0;
  // PKCS#11 requires the serial flag on every session. The read-write flag is needed for changing
  // PINs and for destroying token objects.
  const CK_RV rv = functions_->C_OpenSession(slotIds_[slot], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &session);
  if (rv == CKR_OK) record->session = session;
  return rv;
}

CK_RV CPkcs11Access::CloseSession(int slot) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  // A logged-in session is kept, since PKCS#11 ends the login when an application's last session
  // with the token is closed. That is why the object methods can call this at their end without
  // asking for the PIN again.
  if (record->session == 0 || record->loggedIn) return CKR_OK;
  const CK_RV rv = functions_->C_CloseSession(record->session);
  // The handle is forgotten even when the module reports an error, so the next OpenSession starts
  // afresh.
  record->session = 0;
  return rv;
}

// ------------------------------------------------------------ PINs, PUKs

CK_RV CPkcs11Access::Login(int slot, const char* pin, size_t length, CK_USER_TYPE user) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  CSecret secret(View(pin, length));
  // Uses the session in the record, so GetTokenState or OpenSession has to come first.
  const CK_RV rv = functions_->C_Login(record->session, user, secret.data(), secret.size());
  if (rv == CKR_OK) record->loggedIn = true;
  return rv;
}

CK_RV CPkcs11Access::Logout(int slot) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  const CK_RV rv = functions_->C_Logout(record->session);
  // The session itself stays open; clearing the flag lets the next CloseSession close it.
  if (rv == CKR_OK) record->loggedIn = false;
  return rv;
}

CK_RV CPkcs11Access::ChangePin(int slot, const char* oldPin, size_t oldLength, const char* newPin,
                               size_t newLength) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  CSecret oldSecret(View(oldPin, oldLength)), newSecret(View(newPin, newLength));
  return functions_->C_SetPIN(record->session, oldSecret.data(), oldSecret.size(), newSecret.data(),
                              newSecret.size());
}

CK_RV CPkcs11Access::ChangePuk(int slot, std::string_view oldPuk, std::string_view newPuk) {
  // C_SetPIN takes no user type: PKCS#11 has it change the PIN of whoever is logged in, or the
  // user's PIN when nobody is. This changes the PUK only while the security officer is logged in.
  return ChangePin(slot, oldPuk.data(), oldPuk.size(), newPuk.data(), newPuk.size());
}

CK_RV CPkcs11Access::UnblockPin(int slot, const char* newPin, size_t length) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  CSecret secret(View(newPin, length));
  // PKCS#11 allows C_InitPIN only in a read-write session with the security officer logged in, so
  // a Login with that user type must come before.
  return functions_->C_InitPIN(record->session, secret.data(), secret.size());
}

// --------------------------------------------------------------- objects

CK_RV CPkcs11Access::FindObjectAt(SlotRecord& record, int position, CK_OBJECT_HANDLE* object) {
  // A session can run one search at a time, and a leftover one would make C_FindObjectsInit fail.
  // The result is ignored because usually there is none to end.
  functions_->C_FindObjectsFinal(record.session);
  CK_BBOOL token = CK_TRUE;
  CK_ATTRIBUTE onToken = {CKA_TOKEN, &token, sizeof token};
  CK_RV rv = functions_->C_FindObjectsInit(record.session, &onToken, 1);
  if (rv != CKR_OK) return rv;
  // One handle is fetched per step: position 3 takes three calls and keeps the third handle. A
  // position of 0 or less skips the loop and ends as CKR_OBJECT_HANDLE_INVALID, as does one past
  // the last object.
  for (int i = 0; i < position; ++i) {
    CK_ULONG found = 0;
    rv = functions_->C_FindObjects(record.session, object, 1, &found);
    if (rv != CKR_OK) return rv;
    if (found == 0) break;
    // Returns with the search still open; the caller ends it with C_FindObjectsFinal once the
    // object is read.
    if (i + 1 == position) return CKR_OK;
  }
  functions_->C_FindObjectsFinal(record.session);
  return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CPkcs11Access::ReadAttribute(const SlotRecord& record, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                   std::vector<uint8_t>* value) {
  value->clear();
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  // With a null buffer the module only reports the length.
  CK_RV rv = functions_->C_GetAttributeValue(record.session, object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  // The module marks a value it will not or cannot give with this length. It comes back as
  // CKR_ATTRIBUTE_SENSITIVE, a code DeleteObject and GetObjectAttributes treat apart from other
  // errors.
  if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_SENSITIVE;
  if (attribute.ulValueLen > kMaxAttributeSize) return CKR_DEVICE_MEMORY;
  // A zeroed buffer one byte longer, so that a text value always ends.
  std::vector<uint8_t> buffer(attribute.ulValueLen + 1, 0);
  attribute.pValue = buffer.data();
  rv = functions_->C_GetAttributeValue(record.session, object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  // Drops the extra zero byte again and keeps a larger length from the module within the buffer.
  buffer.resize(std::min<CK_ULONG>(attribute.ulValueLen, buffer.size() - 1));
  *value = std::move(buffer);
  return CKR_OK;
}

CK_OBJECT_CLASS CPkcs11Access::ReadClass(const SlotRecord& record, CK_OBJECT_HANDLE object, CK_RV* rv) {
  std::vector<uint8_t> value;
  *rv = ReadAttribute(record, object, CKA_CLASS, &value);
  // The whole number: a vendor class is none of the five.
  CK_OBJECT_CLASS objectClass = CK_UNAVAILABLE_INFORMATION;
  // A value of another size is not copied, and the class stays unavailable although *rv is CKR_OK.
  if (*rv == CKR_OK && value.size() == sizeof objectClass)
    std::memcpy(&objectClass, value.data(), value.size());
  return objectClass;
}

std::string CPkcs11Access::DefaultContainer(const SlotRecord& record) {
  const auto read =
      reinterpret_cast<ReadContainerNameFunction>(platform::LibrarySymbol(module_, "ReadContainerName"));
  // The function is an extra of this module. Without it the name is empty, and ListObjects marks
  // no certificate as the default.
  if (read == nullptr) return {};
  CK_BYTE name[kContainerNameSize + 1] = {};
  CK_ULONG length = kContainerNameSize;
  read(record.session, name, &length);
  // The zeroed buffer has one byte more than the module is told of, and strnlen stops at the
  // limit, so a name that fills the field is still read correctly.
  return std::string(reinterpret_cast<const char*>(name),
                     strnlen(reinterpret_cast<const char*>(name), kContainerNameSize));
}

CK_RV CPkcs11Access::ListObjects(int slot, std::string* text, int* count, bool* loggedIn,
                                 std::vector<CObjectEntry>* entries) {
  text->clear();
  *count = 0;
  if (entries != nullptr) entries->clear();
  SlotRecord* record = Record(slot);
  *loggedIn = record != nullptr && record->loggedIn;
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  const std::string defaultName = DefaultContainer(*record);
  functions_->C_FindObjectsFinal(record->session);
  CK_BBOOL token = CK_TRUE;
  CK_ATTRIBUTE onToken = {CKA_TOKEN, &token, sizeof token};
  CK_RV rv = functions_->C_FindObjectsInit(record->session, &onToken, 1);
  if (rv != CKR_OK) return rv;
  for (int position = 1;; ++position) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    rv = functions_->C_FindObjects(record->session, &object, 1, &found);
    if (rv != CKR_OK) break;
    if (found == 0) {
      functions_->C_FindObjectsFinal(record->session);
      // The normal end of the list: callers get CKR_OBJECT_HANDLE_INVALID, not CKR_OK, when all
      // objects were listed. Another code means the listing broke off, with the entries so far in
      // the text.
      rv = CKR_OBJECT_HANDLE_INVALID;
      break;
    }
    const CK_OBJECT_CLASS objectClass = ReadClass(*record, object, &rv);
    if (rv != CKR_OK) break;
    std::vector<uint8_t> label;
    // A missing label does not stop the listing; the object gets its class's fallback name, or an
    // empty one when the class is unknown.
    const bool labelled = ReadAttribute(*record, object, CKA_LABEL, &label) == CKR_OK && !label.empty();
    CObjectEntry entry{position, objectClass, labelled ? Bytes(label) : std::string(), false};
    std::string line = entry.name;
    if (const ClassTexts* texts = TextsOf(objectClass)) {
      if (!labelled) entry.name = texts->fallback;
      // Only a real label can match, so a fallback name is never taken for the default container.
      entry.isDefault = objectClass == CKO_CERTIFICATE && labelled && entry.name == defaultName;
      // A default certificate labelled "Imza" becomes "Imza(***)-1", and the bar follows below. An
      // object of an unknown class has neither mark nor digit.
      line = entry.name + (entry.isDefault ? "(***)" : "") + "-" + texts->digit;
    }
    *text += line + "|";
    ++*count;
    if (entries != nullptr) entries->push_back(std::move(entry));
  }
  return rv;
}

CK_RV CPkcs11Access::GetObjectAttributes(int slot, int position, std::string* text, int* count,
                                         CK_OBJECT_CLASS* objectClass) {
  text->clear();
  *count = 0;
  *objectClass = CK_UNAVAILABLE_INFORMATION;
  lastResult_ = CKR_OK;
  const CK_RV state = GetTokenState(slot);
  if (state != CKR_OK) return state;
  // Indexing without a test is sound here, as GetTokenState answers CKR_OK only for a slot Record
  // accepts.
  SlotRecord& record = records_[slot];
  CK_OBJECT_HANDLE object = 0;
  lastResult_ = FindObjectAt(record, position, &object);
  std::vector<uint8_t> label;
  if (lastResult_ == CKR_OK) *objectClass = ReadClass(record, object, &lastResult_);
  // Only a label the module gives no length for ends the reading; any
  // other label that cannot be read leaves the entry out and the rest
  // follows.
  const CK_RV labelRead = lastResult_ == CKR_OK ? ReadAttribute(record, object, CKA_LABEL, &label) : CKR_OK;
  if (lastResult_ == CKR_OK && labelRead == CKR_ATTRIBUTE_SENSITIVE) lastResult_ = labelRead;
  if (labelRead != CKR_OK) label.clear();
  const ClassTexts* texts = TextsOf(*objectClass);
  if (lastResult_ == CKR_OK && texts != nullptr) {
    // Each entry reads key, value, bar, and raises the count, so the two stay in step.
    const auto add = [&](const std::string& key, const std::string& value) {
      *text += key + value + "|";
      ++*count;
    };
    if (!label.empty()) add(texts->labelKey, Bytes(label));
    std::vector<uint8_t> value;
    if (*objectClass == CKO_DATA) {
      if (ReadAttribute(record, object, CKA_VALUE, &value) == CKR_OK && !value.empty())
        add("Değer=", AsText(value));
    } else if (ReadAttribute(record, object, CKA_ID, &value) == CKR_OK && !value.empty()) {
      add(texts->idKey, Hex(value, true));
    }
    if (*objectClass == CKO_CERTIFICATE &&
        ReadAttribute(record, object, CKA_SERIAL_NUMBER, &value) == CKR_OK && !value.empty()) {
      // The attribute holds a whole INTEGER, and only its content is shown: 02 02 1A 2B gives
      // "1a2b".
      const std::span<const uint8_t> serial = DerIntegerContent(value);
      add("Sertifika Seri No=", Hex(std::vector<uint8_t>(serial.begin(), serial.end()), false));
    }
  }
  functions_->C_FindObjectsFinal(record.session);
  // Reached after read errors too, so the search and, unless someone is logged in, the session do
  // not outlive the call.
  CloseSession(slot);
  return lastResult_;
}

// ------------------------------------------- export, show, install, delete

CK_RV CPkcs11Access::WriteValueFile(int slot, int position, const std::string& path) {
  // Relies on ExportObjectValue having tested the slot, and on a session opened earlier.
  SlotRecord& record = records_[slot];
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = FindObjectAt(record, position, &object);
  if (rv != CKR_OK) return rv;
  std::vector<uint8_t> value;
  rv = ReadAttribute(record, object, CKA_VALUE, &value);
  functions_->C_FindObjectsFinal(record.session);
  if (rv != CKR_OK) return rv;
  FILE* file = std::fopen(path.c_str(), "wb+");
  bool written = file != nullptr && std::fwrite(value.data(), 1, value.size(), file) == value.size();
  // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after fwrite
  // succeeded.
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written) {
    ErrorBox("Dosya açılırken bir hata oluştu.");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CPkcs11Access::ExportObjectValue(int slot, int position, const std::string& path) {
  if (Record(slot) == nullptr) return CKR_SLOT_ID_INVALID;
  return WriteValueFile(slot, position, path);
}

CK_RV CPkcs11Access::ShowCertificate(int slot, int position) {
  SlotRecord* record = Record(slot);
  if (record == nullptr) return CKR_SLOT_ID_INVALID;
  // Clears the records of files whose viewers have ended since the last call.
  ReapShownFiles(false);
  if (access(viewer_.c_str(), X_OK) != 0) return kNoViewer;
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = FindObjectAt(*record, position, &object);
  if (rv != CKR_OK) return rv;
  std::vector<uint8_t> value;
  rv = ReadAttribute(*record, object, CKA_VALUE, &value);
  functions_->C_FindObjectsFinal(record->session);
  if (rv != CKR_OK) return rv;
  // A file of this user alone, in a folder of this user alone.
  const std::string folder = platform::PrivateTempFolder(kTempFolderPrefix);
  std::string path = folder + "certificate-XXXXXX.cer";
  // The 4 is the length of ".cer", which mkostemps leaves in place while it writes the chosen name
  // into path. An empty folder must not get that far, or the file would land in the current
  // folder. O_CLOEXEC keeps the descriptor from the viewer.
  platform::CFd fd(folder.empty() ? -1 : mkostemps(path.data(), 4, O_CLOEXEC));
  if (!fd.Valid()) {
    ErrorBox("Dosya açılırken bir hata oluştu.");
    return CKR_FUNCTION_FAILED;
  }
  // Made as soon as the file exists: on each return below that does not store it, its destructor
  // deletes the file.
  auto shown = std::make_unique<CShownFile>();
  shown->path = path;
  // The file is closed before the viewer starts, so the viewer finds it complete.
  if (fchmod(fd.get(), 0600) != 0 || !WriteBytes(fd.get(), value) || !fd.Close()) {
    ErrorBox("Dosya açılırken bir hata oluştu.");
    return CKR_FUNCTION_FAILED;
  }
  if (!shown->viewer.Start(viewer_, {path})) return kNoViewer;
  // The document opener ends once it has handed the file on.
  shown->removeWhenViewerEnds = viewer_ != platform::kDocumentOpener;
  if (shown->removeWhenViewerEnds) shown->Watch();
  shown_.push_back(std::move(shown));
  return CKR_OK;
}

void CPkcs11Access::ReapShownFiles(bool all) {
  // Erasing a record runs its destructor, which joins the watcher and deletes the file. With all
  // set, this happens even while a viewer is still running.
  std::erase_if(shown_,
                [&](const std::unique_ptr<CShownFile>& shown) { return all || shown->removed.load(); });
}

uint32_t GetKeySpecFromUsage(const std::vector<uint8_t>& der) {
  if (!DerIsCertificate(der)) return 0;
  uint8_t first = 0;
  // A certificate without the extension restricts nothing and counts as key exchange. Otherwise
  // the bits decide: A0 holds 20 and gives 1, C0 holds neither bit and gives 2.
  if (!DerKeyUsageFirstByte(der, &first)) return kAtKeyExchange;
  // keyEncipherment or dataEncipherment.
  return (first & 0x30) != 0 ? kAtKeyExchange : kAtSignature;
}

CK_RV CPkcs11Access::AddCertificateToStore(const std::vector<uint8_t>& der, const std::string& friendlyName,
                                           const std::string& container, const std::string& provider,
                                           const std::string& store) {
  // The friendly name may be empty, and InstallCertificate passes it so; the other texts are
  // needed to find the store and the key.
  if (der.empty() || container.empty() || provider.empty() || store.empty()) return kInvalidParameter;
  std::optional<platform::CCertStoreFiles> files;
  const platform::CertStoreResult opened =
      platform::CCertStoreFiles::Open(platform::kSharedPrefix, store.c_str(), &files);
  if (opened != platform::CertStoreResult::kOk) {
    return opened == platform::CertStoreResult::kInvalidParameter ? kErrorInvalidParameter
                                                                  : kErrorAccessDenied;
  }
  // Tested after the store is opened, so a store that cannot be opened is reported even for bytes
  // that are no certificate.
  if (!DerIsCertificate(der)) return kAsn1BadTag;
  platform::CertStoreProperties properties;
  properties.friendlyName = friendlyName;
  // Ties the certificate to its private key on the card: programs reading the store find the key
  // by this provider and container name.
  properties.hasKeyProvider = true;
  properties.keyProvider.provider = provider;
  properties.keyProvider.container = container;
  properties.keyProvider.providerType = kProvRsaFull;
  properties.keyProvider.keySpec = GetKeySpecFromUsage(der);
  const QByteArray sha1 = QCryptographicHash::hash(
      QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size())),
      QCryptographicHash::Sha1);
  // The SHA-1 of the whole encoding in 40 upper-case hex digits, the usual Windows thumbprint. The
  // same certificate therefore yields the same name each time it is installed.
  const std::string thumbprint = sha1.toHex().toUpper().toStdString();
  switch (files->Put(thumbprint, der, properties)) {
    case platform::CertStoreResult::kOk:
      return CKR_OK;
    case platform::CertStoreResult::kInvalidParameter:
      return kErrorInvalidParameter;
    default:
      return kErrorAccessDenied;
  }
}

CK_RV CPkcs11Access::InstallCertificate(int slot, int position) {
  const CK_RV state = GetTokenState(slot);
  if (state != CKR_OK) return state;
  SlotRecord& record = records_[slot];
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = FindObjectAt(record, position, &object);
  std::vector<uint8_t> der, label;
  if (rv == CKR_OK) rv = ReadAttribute(record, object, CKA_VALUE, &der);
  if (rv == CKR_OK) rv = ReadAttribute(record, object, CKA_LABEL, &label);
  // The object's label serves as the container name, so a certificate with an empty label is
  // refused with kInvalidParameter. The store gets the raw label bytes; DisplayText is applied
  // only for the message.
  if (rv == CKR_OK) rv = AddCertificateToStore(der, "", Bytes(label), kProviderName, kStoreName);
  if (rv == CKR_OK) {
    const std::string text = DisplayText(Bytes(label)) + " isimli sertifika sisteminize yüklendi.";
    platform::Ui().MessageBox(nullptr, text.c_str(), "Bilgi", MB_OK | MB_ICONINFORMATION);
  }
  functions_->C_FindObjectsFinal(record.session);
  CloseSession(slot);
  return rv;
}

CK_RV CPkcs11Access::DeleteObject(int slot, int position, CK_OBJECT_CLASS expected) {
  if (Record(slot) == nullptr) return CKR_SLOT_ID_INVALID;
  // The result is not looked at: without a usable session the search below fails and gives the
  // answer.
  GetTokenState(slot);
  SlotRecord& record = records_[slot];
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = FindObjectAt(record, position, &object);
  if (rv != CKR_OK) return rv;
  const CK_OBJECT_CLASS objectClass = ReadClass(record, object, &rv);
  // A position alone does not tell what it points at, so the class the caller expects is compared
  // before anything is offered for deletion.
  if (rv == CKR_OK && objectClass != expected) rv = kClassMismatch;
  std::vector<uint8_t> label;
  if (rv == CKR_OK) {
    rv = ReadAttribute(record, object, CKA_LABEL, &label);
    // A label the module withholds does not prevent the deletion; the box then leaves out the name
    // line.
    if (rv == CKR_ATTRIBUTE_SENSITIVE) rv = CKR_OK;
  }
  if (rv == CKR_OK) {
    std::string lines;
    const ClassTexts* texts = TextsOf(objectClass);
    if (!label.empty() && texts != nullptr)
      lines += std::string(texts->deleteLine) + DisplayText(Bytes(label)) + "\n";
    std::vector<uint8_t> value;
    if (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
      if (ReadAttribute(record, object, CKA_ID, &value) == CKR_OK && !value.empty()) {
        lines += "ID: " + Hex(value, true) + "\n";
      }
    }
    if (objectClass == CKO_CERTIFICATE &&
        ReadAttribute(record, object, CKA_SERIAL_NUMBER, &value) == CKR_OK && !value.empty()) {
      std::string serial = AsText(value);
      if (serial.starts_with("0x")) serial.erase(0, 2);
      lines += "Seri No: " + DisplayText(serial) + "\n";
    }
    const std::string box =
        lines.empty() ? "Obje silinecektir." : lines + "Yukarıdaki özelliklere sahip obje silinecektir.";
    const int answer =
        platform::Ui().MessageBox(nullptr, box.c_str(), "Bilgi", MB_YESNO | MB_ICONINFORMATION);
    // Only an explicit yes destroys the object; each other answer gives kDeclined. The box comes
    // after all reading, so it describes the very handle that is destroyed.
    rv = answer == IDYES ? functions_->C_DestroyObject(record.session, object) : kDeclined;
  }
  functions_->C_FindObjectsFinal(record.session);
  CloseSession(slot);
  return rv;
}

CK_RV CPkcs11Access::DeleteAllObjects(int slot) {
  if (Record(slot) == nullptr) return CKR_SLOT_ID_INVALID;
  GetTokenState(slot);
  SlotRecord& record = records_[slot];
  functions_->C_FindObjectsFinal(record.session);
  CK_BBOOL token = CK_TRUE;
  CK_ATTRIBUTE onToken = {CKA_TOKEN, &token, sizeof token};
  CK_RV rv = functions_->C_FindObjectsInit(record.session, &onToken, 1);
  std::vector<CK_OBJECT_HANDLE> objects(kDeleteAllBatch);
  CK_ULONG found = 0;
  // The handles are collected in one call before the first is destroyed, so deleting does not
  // disturb the search they come from. Nothing is asked here; a confirmation is up to the caller.
  if (rv == CKR_OK) rv = functions_->C_FindObjects(record.session, objects.data(), kDeleteAllBatch, &found);
  // A token without objects answers CKR_OBJECT_HANDLE_INVALID rather than success.
  if (rv == CKR_OK && found == 0) rv = CKR_OBJECT_HANDLE_INVALID;
  if (rv == CKR_OK) {
    // Each is destroyed; the last one's result is the answer.
    objects.resize(std::min(found, kDeleteAllBatch));
    for (CK_OBJECT_HANDLE object : objects) rv = functions_->C_DestroyObject(record.session, object);
  }
  functions_->C_FindObjectsFinal(record.session);
  CloseSession(slot);
  return rv;
}

CK_RV CPkcs11Access::MakeDefaultCertificate(int slot, int position) {
  if (Record(slot) == nullptr) return CKR_SLOT_ID_INVALID;
  const auto update =
      reinterpret_cast<UpdateContainerNameFunction>(platform::LibrarySymbol(module_, "UpdateContainerName"));
  GetTokenState(slot);
  SlotRecord& record = records_[slot];
  CK_OBJECT_HANDLE object = 0;
  const CK_RV rv = FindObjectAt(record, position, &object);
  if (rv != CKR_OK) return rv;
  std::vector<uint8_t> label;
  ReadAttribute(record, object, CKA_LABEL, &label);
  functions_->C_FindObjectsFinal(record.session);
  // The label becomes the default container name, which ListObjects later compares with the
  // labels. The module's answer goes to lastResult_, while the return value tells only that the
  // object was found.
  if (update != nullptr) lastResult_ = update(record.session, label.data(), label.size());
  CloseSession(slot);
  return CKR_OK;
}

}  // namespace cardwatch
