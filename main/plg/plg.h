// The plug-in object: what one host instance (a page of the browser
// plug-in, the administration program, the taskbar process) works with.
// It holds the host's callbacks, the page address, the slot list with a
// session per slot, the PINs the host gave, its four parts and a thread
// that watches for slot events.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "main/plg/plg_crypt.h"
#include "main/plg/plg_interface.h"
#include "main/plg/plg_object.h"
#include "main/plg/plg_part.h"
#include "main/plg/plg_reg_util.h"
#include "main/plg/plg_signer.h"
#include "main/secret_text.h"

// Ids from here on are the empty-slot placeholders (900 + list index).
inline constexpr CK_SLOT_ID kPlgPlaceholderSlot = 900;
inline constexpr CK_SLOT_ID kPlgNoSlot = static_cast<CK_SLOT_ID>(-1);
inline constexpr size_t kPlgPathLimit = 259;

class CPlg final : public CPlgPartHost {
 public:
  // Builds the parts, reads the settings and initialises without callbacks.
  CPlg();
  // Finalize, then the parts in reverse order.
  ~CPlg();
  CPlg(const CPlg&) = delete;
  CPlg& operator=(const CPlg&) = delete;

  // Takes one wrapper initialisation (the module's signature checked), reads
  // the slot list and starts the event thread; returns 1. A second call
  // first closes the sessions, frees the texts and stops the thread.
  int32_t Initialize(PlgGetUrlDataProc fetch, void* fetchContext, PlgPostDataProc post, void* postContext);
  // Closes the sessions, frees the texts and lists, stops the event thread
  // and gives back one wrapper initialisation while this object holds one
  // (CKR_CRYPTOKI_NOT_INITIALIZED when it holds none).
  CK_RV Finalize();
  void Clear();
  int32_t Reset();
  void SetParentWnd(PlgWindow window);

  // ---- the vocabulary ----
  void SetProperty(const char* name, const char* value);
  // Null for none.
  const char* GetProperty(const char* name);
  const char* EnumProperty(const char* name, const char* index);
  int32_t Invoke(const char* command);
  // Whether the host may use the name: always for names that carry no
  // configuration, local path or installation; for those, only with no
  // page address, a "file://" page or a page the allowed-servers list
  // allows.
  bool IsAllowed(const char* name);
  void SetConfig(const char* name, const char* value);
  const char* GetConfig(const char* name);

  // ---- CPlgPartHost ----
  int32_t GetUrlData(const char* url, std::vector<uint8_t>* data) override;
  int32_t PostData(const char* url, const char* windowName, const uint8_t* body, size_t length) override;
  PlgWindow ParentWindow() const override { return parent_; }
  bool PageAllowed() override;
  bool FetchAllowed(const char* url) override;
  bool MayUseLogin(CK_SLOT_ID slot, const char* command, bool* loggedIn) override;
  bool LoginBorrowed(CK_SLOT_ID slot) override;
  CK_RV LoginStep(CK_SLOT_ID slot, const char* command, const std::function<CK_RV()>& login,
                  bool* refused) override;

  // ---- slots, sessions and events ----
  // The slot list read again (placeholders renumbered 900 + index); the
  // active slot kept when still listed, else the first entry.
  CK_RV RefreshSlots();
  void StartEventThread();
  // The thread is asked to stop and waited for in ten steps of 111 ms; one
  // that does not end (a module call that does not return) is left to end
  // on its own: it touches nothing of the object.
  void StopEventThread();
  void SetHaveSlotEvent(bool value) { slotEvent_->store(value); }
  // Reading clears the flag.
  bool GetHaveSlotEvent() { return slotEvent_->exchange(false); }

  int32_t SetActiveSlot(const char* name, const char* value);
  CK_SLOT_ID ActiveSlot() const { return object_.ActiveSlot(); }
  // The n-th listed id of that kind (cards below 100, soft tokens from 100;
  // placeholders never), kPlgNoSlot when none.
  CK_SLOT_ID GetSlotId(bool cards, bool soft, int index) const;
  const std::vector<CK_SLOT_ID>& SlotList() const { return slots_; }
  // The active slot's session: true when it is logged in for the user. The
  // entry of the session list is given out when its state could be read.
  bool IsLoggedIn(CK_SESSION_HANDLE** entry);

  // The PINs the host gave (UTF-8), for logins and PIN changes: null when
  // none was given or the page may not have them used.
  const char* Password();
  const char* NewPassword();
  const char* UnlockPasswordText();
  const std::string& Profile() const { return profile_; }
  const std::string& PassportPath(int which) const { return passport_[which]; }

  CPlgSigner& Signer() { return signer_; }
  CPlgObject& DataObject() { return object_; }
  CPlgRegUtil& RegUtil() { return regUtil_; }
  CPlgCrypt& Crypt() { return crypt_; }

  // ---- the operations on the token and the installation ----
  CK_RV Login();
  CK_RV Logout();
  // With no PIN given (or none usable) the PIN dialog asks.
  int32_t ChangePassword();
  int32_t UnlockPassword();
  const char* GetTokenInfo(CK_SLOT_ID slot);
  const char* EnumSlot(const char* name, int index);
  const char* EnumToken(const char* name, int index);
  const char* EnumObject(int index);
  const char* EnumKey(int index);
  const char* EnumLanguage(int index);
  const char* EnumComponent(int index);
  const char* EnumProfile(int index);
  const char* GetVersion(const char* name);
  // 0 and 2: the module re-reads its tokens and the event thread restarts;
  // 1 and 2: the taskbar process refreshes.
  int32_t Refresh(int mode);
  int32_t ApplyConfig();
  // 1 when no update address is configured.
  int32_t Update();
  // The soft token's file (".tkn") or the signer's certificate (".cer") as
  // Base64 into the enrollment part's "FileName"; 6 when nothing was written.
  int32_t Export();
  // 1 when a token holds the signer's certificate, else 0.
  int32_t HasCertificate();
  int32_t Install(bool install);
  int32_t InitToken();
  int32_t ResetToken();
  CK_RV CollectKeys();
  // The passport's files into the paths the host gave: 0.
  int32_t ReadPassport();

 private:
  struct EventControl;
  static void EventThreadMain(std::shared_ptr<EventControl> control,
                              std::shared_ptr<std::atomic<bool>> slotEvent, bool poll);
  void StartService();
  void Release();
  // The handles of sessions that ended with a re-initialisation of the
  // module (by any object of the process) are forgotten, never closed: the
  // module may have given their numbers to other sessions since. The
  // logins ended with them.
  void ForgetEndedSessions();
  void CloseSessions();
  void SetActive(CK_SLOT_ID slot);
  void FreeResult();
  const char* SetResult(std::string text);
  const char* PartResult(const char* text);
  // From a refused page a command that changes or removes what the user
  // keeps, or makes a soft token, runs only after the user's yes (*asked
  // then tells it was given); no, or no UI, refuses.
  bool UserAllows(const char* command, bool destructive, bool* asked);
  // The origin that the PIN dialogs of the page's commands name: a refused
  // page's, else none.
  std::string AskingPage();
  // The question of the destructive commands for the page's command.
  bool Confirm(const char* command);
  // The question shown (the page named by its origin); true for yes. An
  // answer given with the box "remember the answer" checked answers the
  // same question again without showing it, while the page stays.
  bool Ask(const std::string& question, const char* command);
  bool TokenLoggedIn(CK_SLOT_ID slot);

  // Built first, freed last.
  CPlgSigner signer_{*this};
  CPlgObject object_{*this};
  CPlgRegUtil regUtil_{*this};
  CPlgCrypt crypt_{*this};

  PlgGetUrlDataProc fetch_ = nullptr;
  void* fetchContext_ = nullptr;
  PlgPostDataProc post_ = nullptr;
  void* postContext_ = nullptr;
  std::string result_;
  bool hasResult_ = false;
  std::string pageAddress_;
  PlgWindow parent_ = 0;
  std::string profile_;
  std::vector<CK_SLOT_ID> slots_;
  std::vector<CK_SESSION_HANDLE> sessions_;
  // The module's re-initialisations when the sessions were last looked at.
  unsigned sessionsEpoch_ = 0;
  int tokenOffset_ = 0;
  CSecretText password_;
  CSecretText unlockPassword_;
  CSecretText newPassword_;
  std::string passport_[5];

  // The "Object" enumeration's session and objects, the "Key" records'
  // entries and the "Component" files.
  struct KeyEntry {
    CK_SLOT_ID slot;
    std::string label;
    std::vector<uint8_t> id;
    uint8_t usage;
    CK_ULONG bits;
  };
  void CloseObjectEnumeration();
  CK_SESSION_HANDLE objectSession_ = CK_INVALID_HANDLE;
  std::vector<CK_OBJECT_HANDLE> objects_;
  std::vector<KeyEntry> keys_;
  std::vector<std::string> components_;

  // The flag outlives a thread left running; each thread run has its own
  // stop request.
  std::shared_ptr<std::atomic<bool>> slotEvent_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventControl> eventControl_;
  std::thread eventThread_;

  // The answers to remember, by the question's text (it names the page, the
  // command and a soft token's label).
  std::map<std::string, bool> rememberedAnswers_;
  // While a command the user said yes to runs, that yes. Whose logins this
  // object holds is the process's record (plg_logins.h).
  bool confirmed_ = false;

  // Wrapper initialisations this object holds.
  unsigned wrapperHeld_ = 0;
  bool initialized_ = false;
  bool serviceStarted_ = false;
};
