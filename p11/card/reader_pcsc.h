// The PC/SC reader: a reader reached through the PC/SC library, which is
// bound at run time and shared by every PC/SC reader of the module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "p11/card/pcsc_types.h"
#include "p11/card/reader.h"

class CReaderPCSC : public CReader {
 public:
  explicit CReaderPCSC(const char* name);
  ~CReaderPCSC() override;

  CK_RV OpenCard(uint8_t* atr, size_t* length) override;
  bool Initialize() override;
  bool Release() override;
  bool Connect() override;
  bool Disconnect() override;
  bool IsCardPresent() override;
  CK_RV CloseCard() override;
  // SCardReconnect with SCARD_RESET_CARD on the connection (and inside the
  // transaction) the handler's call holds.
  CK_RV ResetCard() override;
  CK_RV Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                 uint32_t timeout) override;

  virtual bool InitializeReader(bool load);
  virtual bool ReleaseReader(bool unload);
  virtual bool Recover();
  virtual CK_RV VerifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response, size_t* responseLength);
  virtual CK_RV ModifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response, size_t* responseLength);
  virtual CK_RV UnblockPinPad(const uint8_t* apdu, size_t length, uint8_t* response, size_t* responseLength);
  virtual bool CheckPinPad();

  // The library, shared by reference count.
  static CK_RV LoadLibrary();
  static void UnloadLibrary();
  static bool IsServiceRunning();
  // False, with the reason, when waiting for pcsc-lite's service is
  // pointless: its library is not installed, or pcscd's socket is absent
  // (no pcscd runs and none is started on demand). True, with the socket,
  // when it may still answer; other PC/SC libraries always may.
  static bool ServiceMayAnswer(std::string* why);
  static CK_RV ListReaders(char* buffer, size_t* size);
  // False once a load of the library found PC/SC disabled or failed: the
  // lists stay empty until a reader loads it again.
  static bool ListingEnabled();
  // Between these, the service checks and reader lists share one library
  // reference and one context instead of taking their own each time.
  static void BeginListSeries();
  static void EndListSeries();
  // That same context serves the presence queries of all readers (without
  // SingleConnection): a reader joins it at its initialisation, holding its
  // own library reference, and leaves it at its release.
  static pcsc::LONG JoinPresence(const std::string& name, pcsc::SCARDCONTEXT* context);
  static void LeavePresence(const std::string& name);
  static pcsc::LONG SharedPresence(pcsc::DWORD timeout, pcsc::ReaderState* state, pcsc::SCARDCONTEXT* used);
  // A presence round (the supervisor's check of all cards): one query for
  // all joined readers. Only one thread's round at a time; false when
  // another one's is open.
  static bool BeginPresenceRound();
  static void EndPresenceRound(bool owner);
  // The presence queries wait for a change at most their time-out; these
  // cancel the ones waiting (SCardCancel) and answer the next ones at once
  // with SCARD_E_CANCELLED, until resumed. For the end of the polling.
  static void CancelPresenceQueries();
  static void ResumePresenceQueries();
  // A presence query that CancelPresenceQueries ends.
  static pcsc::LONG PresenceStatusChange(pcsc::SCARDCONTEXT context, pcsc::DWORD timeout,
                                         pcsc::ReaderState* states, pcsc::DWORD count);

  // Guarded calls of the library's functions: SCARD_E_NO_SERVICE when the
  // function is not bound or the handle passed first is none.
  static pcsc::LONG CardEstablishContext(pcsc::DWORD scope, pcsc::SCARDCONTEXT* context);
  static pcsc::LONG CardReleaseContext(pcsc::SCARDCONTEXT context);
  static pcsc::LONG CardListReaders(pcsc::SCARDCONTEXT context, const char* groups, char* readers,
                                    pcsc::DWORD* length);
  static pcsc::LONG CardConnect(pcsc::SCARDCONTEXT context, const char* reader, pcsc::DWORD shareMode,
                                pcsc::DWORD protocols, pcsc::SCARDHANDLE* card, pcsc::DWORD* activeProtocol);
  static pcsc::LONG CardReconnect(pcsc::SCARDHANDLE card, pcsc::DWORD shareMode, pcsc::DWORD protocols,
                                  pcsc::DWORD initialization, pcsc::DWORD* activeProtocol);
  static pcsc::LONG CardDisconnect(pcsc::SCARDHANDLE card, pcsc::DWORD disposition);
  static pcsc::LONG CardBeginTransaction(pcsc::SCARDHANDLE card);
  static pcsc::LONG CardEndTransaction(pcsc::SCARDHANDLE card, pcsc::DWORD disposition);
  static pcsc::LONG CardStatus(pcsc::SCARDHANDLE card, char* readerName, pcsc::DWORD* readerLength,
                               pcsc::DWORD* state, pcsc::DWORD* protocol, unsigned char* atr,
                               pcsc::DWORD* atrLength);
  static pcsc::LONG CardTransmit(pcsc::SCARDHANDLE card, bool t1, const unsigned char* send,
                                 pcsc::DWORD sendLength, unsigned char* receive, pcsc::DWORD* receiveLength);
  static pcsc::LONG CardGetStatusChange(pcsc::SCARDCONTEXT context, pcsc::DWORD timeout,
                                        pcsc::ReaderState* states, pcsc::DWORD count);
  static pcsc::LONG CardCancel(pcsc::SCARDCONTEXT context);
  static pcsc::LONG CardGetAttrib(pcsc::SCARDHANDLE card, pcsc::DWORD attribute, unsigned char* value,
                                  pcsc::DWORD* length);
  static pcsc::LONG CardControl(pcsc::SCARDHANDLE card, pcsc::DWORD code, const void* send,
                                pcsc::DWORD sendLength, void* receive, pcsc::DWORD receiveLength,
                                pcsc::DWORD* returned);

  // "0x%.8x (<message>)".
  static std::string PcscErrorText(pcsc::LONG rc);
  static CK_RV PcscToCkr(pcsc::LONG rc);

  // The state of the library, for the supervisor and the tests.
  static bool LibraryLoaded();
  static int LibraryReferences();
  static uint16_t LanguageId();

 private:
  CK_RV PinPadCall(bool modify, const uint8_t* apdu, size_t length, uint8_t* response,
                   size_t* responseLength);
  bool ReadMaxIfsd();
  void TraceReaderAttributes();
  void ReleaseContexts();
  pcsc::LONG OpenConnectionContext();
  void DropConnectionContext();
  void EnterCall();
  void LeaveCall();
  // Frees and loads the library again, keeping its references; only while
  // no other reader is inside a call. False when it was not reloaded.
  static bool ReloadLibrary();

  std::string pcscName_;
  // Made at the first connection (at initialisation under SingleConnection,
  // where it also serves the presence queries).
  pcsc::SCARDCONTEXT context_ = pcsc::kNoContext;
  bool sharesPresence_ = false;  // joined the shared context
  pcsc::SCARDHANDLE card_ = pcsc::kNoHandle;
  bool cardPresent_ = false;
  uint32_t verifyCode_ = 0;
  uint32_t modifyCode_ = 0;
  bool inCall_ = false;        // between Connect and Disconnect
  bool holdsLibrary_ = false;  // one reference to the library is this reader's
};
