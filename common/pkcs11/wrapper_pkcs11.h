// The client wrapper: the one way the suite's deliverables reach the PKCS #11
// module. It loads the module at first use, checks the module file's
// signature before any of the module's code runs, counts initialisations and
// forwards every call into the module, or, under single sign-on, as a
// numbered command to the one process of the user that holds the module.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/critical.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/token_step.h"

class CThread;
namespace platform {
class CSsoChannel;
class CSsoArea;
}  // namespace platform

// The forwarders: name, parameters, arguments. Each calls the function of
// the same name in the module's list.
#define VRN_WRAPPER_FORWARDERS(X)                                                                            \
  X(GetInfo, (CK_INFO_PTR pInfo), (pInfo))                                                                   \
  X(GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount),                   \
    (tokenPresent, pSlotList, pulCount))                                                                     \
  X(GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))                               \
  X(GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))                             \
  X(SetPIN,                                                                                                  \
    (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,        \
     CK_ULONG ulNewLen),                                                                                     \
    (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))                                                        \
  X(CloseSession, (CK_SESSION_HANDLE hSession), (hSession))                                                  \
  X(CloseAllSessions, (CK_SLOT_ID slotID), (slotID))                                                         \
  X(GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), (hSession, pInfo))              \
  X(Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),     \
    (hSession, userType, pPin, ulPinLen))                                                                    \
  X(Logout, (CK_SESSION_HANDLE hSession), (hSession))                                                        \
  X(CreateObject,                                                                                            \
    (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,                               \
     CK_OBJECT_HANDLE_PTR phObject),                                                                         \
    (hSession, pTemplate, ulCount, phObject))                                                                \
  X(DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject))              \
  X(GetAttributeValue,                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),    \
    (hSession, hObject, pTemplate, ulCount))                                                                 \
  X(SetAttributeValue,                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),    \
    (hSession, hObject, pTemplate, ulCount))                                                                 \
  X(FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),             \
    (hSession, pTemplate, ulCount))                                                                          \
  X(FindObjects,                                                                                             \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,                   \
     CK_ULONG_PTR pulObjectCount),                                                                           \
    (hSession, phObject, ulMaxObjectCount, pulObjectCount))                                                  \
  X(FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))                                              \
  X(EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
    (hSession, pMechanism, hKey))                                                                            \
  X(Encrypt,                                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,          \
     CK_ULONG_PTR pulEncryptedDataLen),                                                                      \
    (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen))                                       \
  X(EncryptUpdate,                                                                                           \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,          \
     CK_ULONG_PTR pulEncryptedPartLen),                                                                      \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                                       \
  X(DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
    (hSession, pMechanism, hKey))                                                                            \
  X(Decrypt,                                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, \
     CK_ULONG_PTR pulDataLen),                                                                               \
    (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))                                       \
  X(DecryptUpdate,                                                                                           \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, \
     CK_ULONG_PTR pulPartLen),                                                                               \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                                       \
  X(SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),              \
    (hSession, pMechanism, hKey))                                                                            \
  X(Sign,                                                                                                    \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,              \
     CK_ULONG_PTR pulSignatureLen),                                                                          \
    (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                               \
  X(VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),            \
    (hSession, pMechanism, hKey))                                                                            \
  X(Verify,                                                                                                  \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,              \
     CK_ULONG ulSignatureLen),                                                                               \
    (hSession, pData, ulDataLen, pSignature, ulSignatureLen))                                                \
  X(GenerateKey,                                                                                             \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,  \
     CK_OBJECT_HANDLE_PTR phKey),                                                                            \
    (hSession, pMechanism, pTemplate, ulCount, phKey))                                                       \
  X(GenerateKeyPair,                                                                                         \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,           \
     CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,                               \
     CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,                                  \
     CK_OBJECT_HANDLE_PTR phPrivateKey),                                                                     \
    (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,               \
     ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))                                                 \
  X(WrapKey,                                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,                 \
     CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen),                         \
    (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))                               \
  X(UnwrapKey,                                                                                               \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,               \
     CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,                          \
     CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),                                                 \
    (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount,        \
     phKey))                                                                                                 \
  X(GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen),              \
    (hSession, RandomData, ulRandomLen))

class CWrapperPkcs11 {
 public:
  CWrapperPkcs11();
  // Finalises once, unloads, traces "Wrapper Pkcs11 - Destroyed".
  ~CWrapperPkcs11();
  CWrapperPkcs11(const CWrapperPkcs11&) = delete;
  CWrapperPkcs11& operator=(const CWrapperPkcs11&) = delete;

  // Loads the brand's PKCS #11 module (verified) when it is not loaded.
  bool EnsureLoaded(bool serverCandidate);
  // Loads the file from the own folder, else the install folder. The file is
  // opened once and its signature checked from that descriptor; only a file
  // that verifies (or any, with verify false) is loaded, from the same
  // descriptor. A refused file is never loaded.
  bool Load(const char* fileName, bool serverCandidate, bool verify = true);
  void Unload();

  CK_RV Initialize(CK_VOID_PTR initArgs, bool verify);
  CK_RV Finalize(CK_VOID_PTR reserved);
  // Makes the module drop and re-read its tokens; the wrapper's own count
  // stays. Always 0.
  CK_RV Reinitialize();
  // How often the module was re-initialised in this process: every session
  // and login of the process ends with each one.
  unsigned reinitializations() const { return reinitializations_; }

#define VRN_WRAPPER_DECLARE(name, params, args) CK_RV name params;
  VRN_WRAPPER_FORWARDERS(VRN_WRAPPER_DECLARE)
#undef VRN_WRAPPER_DECLARE
  CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, const char* label);
  CK_RV UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen);
  CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
  // Always the loaded module's own C_WaitForSlotEvent.
  CK_RV WaitForSlotEventDirect(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
  // True when a slot event arrived since the caller's last seen count.
  bool CheckSlotEvent(uint32_t* lastSeen);

  // A vendor export of the loaded (verified) module; null when missing.
  void* VendorSymbol(const char* name);

  // The process's steps on its tokens (a signature's logout, login, key
  // search and sign), one a slot.
  CTokenSteps& TokenSteps() { return tokenSteps_; }

  // Single sign-on. SendCommand runs one exchange (the reply payload comes
  // back over the caller's buffer); Dispatch serves one command on the
  // server; the client areas carry slot events to each client process
  // (process id 0: this one).
  CK_RV SendCommand(uint32_t command, uint8_t* payload, size_t size);
  // Tests: this process becomes a client whose every command goes to the
  // sender in place of a server (the reply payload is left in place).
  using CommandSender = CK_RV (*)(void* context, uint32_t command, uint8_t* payload, size_t size);
  void UseCommandSenderForTest(CommandSender sender, void* context);
  CK_RV Dispatch(uint32_t command, uint8_t* payload, size_t size);
  CK_RV StartListenThreads();
  bool OpenClientArea(bool create, pid_t pid);
  CK_RV RemoveClient(pid_t pid);
  bool singleSignOn() const { return singleSignOn_; }
  bool server() const { return server_; }
  size_t clientCount();

  bool loaded() const { return module_ != nullptr; }
  bool initialized() const { return initialized_; }
  unsigned initializeCount() const { return initializeCount_; }
  // The signature code of the last refused file (0: none refused).
  CK_RV refusal() const { return refusal_; }
  const std::string& path() const { return path_; }

 private:
  CK_RV FunctionListMissing() const;

  void* module_ = nullptr;
  CK_FUNCTION_LIST_PTR functionList_ = nullptr;
  CK_C_UnlockPIN unlockPin_ = nullptr;
  bool initialized_ = false;
  bool verified_ = false;
  CK_RV signatureCode_ = CKR_OK;
  // Read by the server's slot-event thread.
  std::atomic<unsigned> initializeCount_{0};
  std::atomic<unsigned> reinitializations_{0};
  // Initialize, Finalize and Reinitialize one at a time: the plug-in
  // objects of several threads start and end the module at once, and each
  // must find the count the others left.
  std::mutex countLock_;
  CK_RV refusal_ = 0;
  // The process's count of slot events, taken by several event threads.
  std::atomic<uint32_t> eventCounter_{0};
  std::string path_;

  // ---- single sign-on ----
  void SetUpSingleSignOn(bool serverCandidate);
  void StopSingleSignOn();
  static void ListenThread(CThread& thread, void* context);
  static void SlotEventThread(CThread& thread, void* context);
  void DistributeSlotEvent(CK_SLOT_ID slot);
  CK_RV ServeAttach(uint32_t pid);
  CK_RV ServeDetach(uint32_t pid);
  CK_RV WaitForSlotEventRemote(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot);
  CK_RV RemoteInitialize();
  CK_RV RemoteFinalize();
  CK_RV RemoteReinitialize();
#define VRN_WRAPPER_DECLARE_REMOTE(name, params, args) CK_RV Remote##name params;
  VRN_WRAPPER_FORWARDERS(VRN_WRAPPER_DECLARE_REMOTE)
#undef VRN_WRAPPER_DECLARE_REMOTE
  CK_RV RemoteInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, const char* label);
  CK_RV RemoteUnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                        CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen);
  CK_RV RemoteOpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession);

  // Decided once, at load.
  bool singleSignOn_ = false;
  bool server_ = false;
  bool ssoConsidered_ = false;
  std::string ssoPrefix_;
  // The channel's name key: its clients' areas carry it too.
  std::string ssoKey_;
  std::unique_ptr<platform::CSsoChannel> channel_;
  std::unique_ptr<CThread> listenThread_;
  std::unique_ptr<CThread> slotEventThread_;
  std::unique_ptr<platform::CSsoArea> ownArea_;
  CommandSender testSender_ = nullptr;
  void* testSenderContext_ = nullptr;
  // Server: the attached clients' areas, changed by the listen thread and
  // read by the slot-event thread under the lock.
  CCritical clientsLock_{CCritical::kLazy};
  std::vector<std::unique_ptr<platform::CSsoArea>> clients_;

  CTokenSteps tokenSteps_;
};

// The deliverable's wrapper.
CWrapperPkcs11& WrapperPkcs11();

// While on, this process's wrappers set up no single sign-on, whatever
// [CSP] SingleSignOn says (the configuration is not touched). Answers the
// setting before.
bool WrapperSuppressSingleSignOn(bool suppress);

// The module's vendor functions, always in the module of this process.
CK_RV WrapperResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV WrapperSetTraceFile(const char* path);
CK_RV WrapperListCards(CK_BBOOL patterns, char* buffer, CK_ULONG_PTR length);
