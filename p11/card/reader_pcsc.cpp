/*
 * Drives one card reader through the PC/SC library, from presence polling to the exchange of
 * commands. Initialisation takes a library reference and either joins the shared presence context
 * or, with a single connection, opens the reader's own context for both jobs. A presence query has
 * to report a card before Connect opens a handle, and opening, resetting and transmitting all need
 * that handle. Disconnect ends the transaction and closes the handle or keeps it for the next
 * Connect. When the service or a context is lost, the contexts are rebuilt here, and the library
 * too if the settings ask for it.
 */
#include "p11/card/reader_pcsc.h"

#include <chrono>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/card_settings.h"

using pcsc::DWORD;
using pcsc::LONG;

namespace {

constexpr DWORD kPresenceTimeout = 333;
constexpr auto kConnectRetryPause = std::chrono::milliseconds(1000);
constexpr size_t kAttributeSize = 64;

// A context the service no longer knows: it stopped, or was restarted.
bool ContextLost(LONG rc) {
  return rc == pcsc::kInvalidHandle || rc == pcsc::kNoService || rc == pcsc::kServiceStopped;
}

}  // namespace

CReaderPCSC::CReaderPCSC(const char* name) {
  // A null name becomes an empty one, which InitializeReader refuses.
  name_ = name != nullptr ? name : "";
  type_ = name_;
  pcscName_ = name_;
  // The configured size is the upper limit; ReadMaxIfsd can only lower it.
  maxTransfer_ = CardSettingsGet().maxTransfer;
}

// Virtual calls made from a destructor stop at this class, so a derived class's ReleaseReader does
// not run here.
CReaderPCSC::~CReaderPCSC() { Release(); }

bool CReaderPCSC::Initialize() { return InitializeReader(true); }
bool CReaderPCSC::Release() { return ReleaseReader(true); }
CK_RV CReaderPCSC::CloseCard() { return CKR_OK; }

bool CReaderPCSC::InitializeReader(bool load) {
  if (pcscName_.empty()) return false;
  const char* name = pcscName_.c_str();
  Trace("PCSC - Initializing reader '%s' ...", name);
  // Recover passes false: the reader's library reference survives a recovery and must not be
  // counted twice.
  if (load) {
    if (LoadLibrary() != CKR_OK) {
      Trace("PCSC - Reader '%s' not available, rc = %s", name, PcscErrorText(pcsc::kUnknownReader).c_str());
      return false;
    }
    holdsLibrary_ = true;
  }
  // Each context costs pcscd a connection and a thread: presence goes
  // through the shared context, and the connection context waits for the
  // first card.
  pcsc::SCARDCONTEXT presence = pcsc::kNoContext;
  LONG rc = pcsc::kSuccess;
  if (CardSettingsGet().singleConnection) {
    Trace("PCSC - Single reader connection");
    rc = OpenConnectionContext();
  } else {
    rc = JoinPresence(pcscName_, &presence);
    // Remembers the join, so that ReleaseContexts leaves the shared context once for it and not at
    // all after a failed join.
    sharesPresence_ = rc == pcsc::kSuccess;
  }
  if (rc != pcsc::kSuccess) {
    Trace("PCSC - Reader '%s' not available, rc = %s", name, PcscErrorText(rc).c_str());
    ReleaseContexts();
    return false;
  }
  Trace("PCSC - Reader '%s' available (%d:%d)", name, static_cast<int>(context_), static_cast<int>(presence));
  return true;
}

LONG CReaderPCSC::OpenConnectionContext() {
  // Can be called before every use: an open context is kept, and a failed attempt leaves none, so
  // the next call tries again.
  if (context_ != pcsc::kNoContext) return pcsc::kSuccess;
  LONG rc = CardEstablishContext(pcsc::kScopeUser, &context_);
  if (rc != pcsc::kSuccess) context_ = pcsc::kNoContext;
  return rc;
}

// The next use makes a new one; whatever ReloadOnError says, a dead context
// never comes back to life.
void CReaderPCSC::DropConnectionContext() {
  Trace("PCSC - Context of reader '%s' lost, a new one at the next use", pcscName_.c_str());
  if (context_ != pcsc::kNoContext) CardReleaseContext(context_);
  context_ = pcsc::kNoContext;
}

void CReaderPCSC::ReleaseContexts() {
  card_ = pcsc::kNoHandle;
  // Recover reloads the library after this. A reader still counted as inside a call would block
  // its own reload.
  LeaveCall();
  if (context_ != pcsc::kNoContext) CardReleaseContext(context_);
  context_ = pcsc::kNoContext;
  if (sharesPresence_) LeavePresence(pcscName_);
  sharesPresence_ = false;
  cardPresent_ = false;
}

// The library reference goes back also when the reader never got a context
// (or lost it in a recovery), so that a failed reader does not keep the
// library loaded.
bool CReaderPCSC::ReleaseReader(bool unload) {
  // The contexts go before the library, whose entry points release them. With the names cleared,
  // InitializeReader refuses this object from then on. A second release finds nothing left to give
  // back.
  if (context_ != pcsc::kNoContext || sharesPresence_) {
    ReleaseContexts();
    name_.clear();
    pcscName_.clear();
  }
  if (unload && holdsLibrary_) {
    holdsLibrary_ = false;
    UnloadLibrary();
  }
  return true;
}

// After a reader error: new contexts, and with ReloadOnError above 1 the
// library loaded afresh, but only while no other reader is inside a call
// (its entry points would be pulled from under it).
bool CReaderPCSC::Recover() {
  // Only the low byte counts: 0 does nothing, 1 renews the contexts, 2 also reloads the library,
  // and 0x100 acts like 0. The result is true on every path, so it does not tell whether the
  // recovery worked.
  uint32_t reload = CardSettingsGet().reloadOnError.load() & 0xFF;
  if (reload == 0) return true;
  Trace(reload > 1 ? "ReaderPCSC - Will reload all" : "ReaderPCSC - Will reconnect");
  if (!LibraryLoaded()) return true;
  // Not ReleaseReader, which would clear the name that InitializeReader needs below.
  ReleaseContexts();
  if (reload > 1) ReloadLibrary();
  InitializeReader(false);
  return true;
}

bool CReaderPCSC::IsCardPresent() {
  pcsc::ReaderState state{};
  state.reader = pcscName_.c_str();
  // With the state given as unaware, the service reports the current state at once instead of
  // waiting for a change.
  state.currentState = pcsc::kStateUnaware;
  pcsc::SCARDCONTEXT context = pcsc::kNoContext;
  LONG rc = pcsc::kSuccess;
  if (sharesPresence_) {
    rc = SharedPresence(kPresenceTimeout, &state, &context);
  } else {
    // Never the connection's context unless SingleConnection asks for it.
    if (CardSettingsGet().singleConnection && OpenConnectionContext() == pcsc::kSuccess) context = context_;
    rc = PresenceStatusChange(context, kPresenceTimeout, &state, 1);
    // SharedPresence drops its own context when it is lost; the reader's own context has to be
    // dropped here.
    if (ContextLost(rc) && context == context_ && context_ != pcsc::kNoContext) DropConnectionContext();
  }
  // Cancelled at the end of the polling: no answer, so the last one stands.
  if (rc == pcsc::kCancelled) {
    Trace("ReaderPCSC - Presence query cancelled for '%s'", pcscName_.c_str());
    return cardPresent_;
  }
  if (rc != pcsc::kSuccess) {
    Trace("ReaderPCSC - Error on reader '%s', rc = %s (%d)", pcscName_.c_str(), PcscErrorText(rc).c_str(),
          static_cast<int>(context));
    // Recover checks ReloadOnError itself, so with 0 there even an invalid handle renews nothing.
    // The caller sees a failed query as no card.
    if (rc == pcsc::kInvalidHandle || CardSettingsGet().reloadOnError != 0) Recover();
    return false;
  }
  bool present = (state.eventState & pcsc::kStatePresent) != 0;
  // pcsc-lite counts the reader's card events in the upper 16 bits.
  cardEvents_ = static_cast<uint32_t>((state.eventState >> 16) & 0xFFFF);
  if (present != cardPresent_) {
    Trace("ReaderPCSC - Card status changed for '%s' (%s)", pcscName_.c_str(), present ? "IN" : "OUT");
  }
  cardPresent_ = present;
  return present;
}

namespace {

// Shared by Connect and ResetCard, so that a reset asks for the same access and protocols as the
// connection it acts on.
struct ConnectionKind {
  bool shared;
  DWORD share;
  DWORD protocols;
};

// [Smart Card Reader] Mode and Protocol.
ConnectionKind ConnectionKindOf(const CardSettings& settings) {
  const bool shared = (settings.mode & CardSettings::kModeShared) != 0;
  // 0 allows only T=0 and 1 only T=1; any other value, such as 2 or -1, offers both and leaves the
  // choice to the connection.
  const int32_t wanted = settings.protocol;
  return {shared, shared ? pcsc::kShareShared : pcsc::kShareExclusive,
          wanted == 0   ? pcsc::kProtocolT0
          : wanted == 1 ? pcsc::kProtocolT1
                        : pcsc::kProtocolT0 | pcsc::kProtocolT1};
}

}  // namespace

bool CReaderPCSC::Connect() {
  // Without a reported card nothing is opened; the answer only tells whether an earlier handle is
  // still held.
  if (!cardPresent_) return card_ != pcsc::kNoHandle;
  CardSettings& settings = CardSettingsGet();
  const ConnectionKind kind = ConnectionKindOf(settings);
  const bool shared = kind.shared;
  const DWORD share = kind.share;
  const DWORD protocols = kind.protocols;
  const char* name = pcscName_.c_str();
  Trace("PCSC - Connect %s session towards reader '%s' ...", shared ? "shared" : "exclusive", name);
  DWORD active = 0;
  uint32_t attempts = 0;
  bool renewed = false;
  // Each round either connects, renews a lost context once, waits out a sharing violation or
  // invalid handle, or gives up. Every failed round clears the handle first, so the next one
  // connects afresh instead of reconnecting.
  for (;;) {
    LONG rc = OpenConnectionContext();
    const bool haveContext = rc == pcsc::kSuccess;
    if (haveContext) {
      // A handle kept by Disconnect is reconnected with a card reset, so no state from the
      // previous use carries over.
      rc = card_ == pcsc::kNoHandle ? CardConnect(context_, name, share, protocols, &card_, &active)
                                    : CardReconnect(card_, share, protocols, pcsc::kResetCard, &active);
    }
    if (rc == pcsc::kSuccess) break;
    Trace("PCSC - Connecting reader '%s' failed, rc = %s (%d)", name, PcscErrorText(rc).c_str(),
          static_cast<int>(context_));
    CardDisconnect(card_, pcsc::kLeaveCard);
    card_ = pcsc::kNoHandle;
    // The service was restarted under the reader: once more on a new context.
    if (haveContext && ContextLost(rc) && !renewed) {
      DropConnectionContext();
      // Renewed only once, or a service that keeps failing would hold the loop here without
      // counting attempts.
      renewed = true;
      continue;
    }
    if (rc == pcsc::kSharingViolation || rc == pcsc::kInvalidHandle) {
      ++attempts;
      // With a limit of 3, the first two failures each pause and try again, and the third ends the
      // loop. With 0 or 1 the first failure ends it. The check after the pause reads the setting
      // again, as it may have changed meanwhile.
      const uint32_t limit = settings.lockTimeout;
      if (attempts < limit) {
        if (rc == pcsc::kInvalidHandle) Recover();
        Trace("PCSC - Connecting reader '%s' failed ... (%d of %d)", name, static_cast<int>(attempts),
              static_cast<int>(limit));
        settings.PauseBeforeRetry(kConnectRetryPause);
      }
      // Also when the module's end gave up the wait during the pause: no
      // further attempt.
      if (attempts >= settings.lockTimeout) {
        Trace("PCSC - Connecting reader '%s' failed ... breaking", name);
        break;
      }
      continue;
    }
    // This prepares the next use only; the current call still fails, as no handle is left.
    if (rc == pcsc::kServiceStopped) Recover();
    break;
  }
  if (card_ != pcsc::kNoHandle && shared) {
    // In shared mode the transaction keeps other programs' commands from coming between ours until
    // Disconnect ends it. Without it the connection is given up.
    LONG rc = CardBeginTransaction(card_);
    if (rc != pcsc::kSuccess) {
      Trace("PCSC - Begin transaction '%s' failed, rc = %s", name, PcscErrorText(rc).c_str());
      CardDisconnect(card_, pcsc::kLeaveCard);
      card_ = pcsc::kNoHandle;
    }
  }
  if (card_ == pcsc::kNoHandle) {
    // Another Connect then does nothing until a presence query reports a card again.
    cardPresent_ = false;
    return false;
  }
  // From here until LeaveCall, no other reader's recovery can reload the library under this
  // connection.
  EnterCall();
  ReadMaxIfsd();
  if (TraceIsOn()) TraceReaderAttributes();
  // Transmit picks the protocol header by protocol_, so it has to follow what was really
  // negotiated, not what the settings asked for.
  if (active == pcsc::kProtocolT0) {
    protocol_ = 0;
    Trace("PCSC - Reader '%s' connected with T=0", name);
  } else if (active == pcsc::kProtocolT1) {
    protocol_ = 1;
    Trace("PCSC - Reader '%s' connected with T=1", name);
  } else {
    protocol_ = 0;
    Trace("PCSC - Reader '%s' connected with unknown protocol (%d), assuming T=0", name,
          static_cast<int>(active));
  }
  return true;
}

bool CReaderPCSC::ReadMaxIfsd() {
  unsigned char value[4] = {};
  DWORD length = sizeof value;
  // A reader that lacks the attribute, or answers with another length, leaves the transfer size as
  // it was.
  if (CardGetAttrib(card_, pcsc::kAttrMaxIfsd, value, &length) != pcsc::kSuccess || length != sizeof value) {
    return false;
  }
  // The bytes come lowest first: FE 00 00 00 is 254, which would lower a limit of 261 to 254. The
  // cast keeps the top byte from being shifted into the sign bit of an int.
  uint32_t ifsd = value[0] | (value[1] << 8) | (value[2] << 16) | (static_cast<uint32_t>(value[3]) << 24);
  if (ifsd < maxTransfer_) maxTransfer_ = ifsd;
  return true;
}

void CReaderPCSC::TraceReaderAttributes() {
  // The buffer has one byte more than the library may fill, so the text is terminated even when
  // the attribute fills all 64 bytes. A failed read gives an empty text.
  auto text = [this](DWORD attribute, char(&buffer)[kAttributeSize + 1]) {
    DWORD length = kAttributeSize;
    std::memset(buffer, 0, sizeof buffer);
    if (CardGetAttrib(card_, attribute, reinterpret_cast<unsigned char*>(buffer), &length) !=
        pcsc::kSuccess) {
      buffer[0] = '\0';
    }
    buffer[kAttributeSize] = '\0';
  };
  char buffer[kAttributeSize + 1];
  text(pcsc::kAttrVendorName, buffer);
  Trace("PCSC - Reader name:    %s", buffer);
  text(pcsc::kAttrVendorIfdType, buffer);
  Trace("PCSC - Reader type:    %s", buffer);
  unsigned char version[4] = {};
  DWORD length = sizeof version;
  uint32_t v = 0;
  if (CardGetAttrib(card_, pcsc::kAttrVendorIfdVersion, version, &length) == pcsc::kSuccess) {
    v = version[0] | (version[1] << 8) | (version[2] << 16) | (static_cast<uint32_t>(version[3]) << 24);
  }
  // The top byte is the major number, the next the minor, and the low 16 bits the build:
  // 0x01051234 shows as 1.5.4660.
  Trace("PCSC - Reader version: %d.%d.%d", static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
        static_cast<int>(v & 0xFFFF));
  text(pcsc::kAttrVendorIfdSerial, buffer);
  Trace("PCSC - Reader number:  %s", buffer);
}

bool CReaderPCSC::Disconnect() {
  if (card_ == pcsc::kNoHandle) return true;
  uint32_t mode = CardSettingsGet().mode;
  // Ended even when the handle is kept, so that other programs can use the card between our calls.
  if ((mode & CardSettings::kModeShared) != 0) CardEndTransaction(card_, pcsc::kLeaveCard);
  LeaveCall();
  // The kept handle no longer counts as a call, so it does not block a library reload; the next
  // Connect reconnects it.
  if ((mode & CardSettings::kModeKeepConnection) != 0) return true;
  CardDisconnect(card_, pcsc::kLeaveCard);
  card_ = pcsc::kNoHandle;
  Trace("PCSC - Reader '%s' disconnected", pcscName_.c_str());
  return true;
}

CK_RV CReaderPCSC::ResetCard() {
  if (card_ == pcsc::kNoHandle) {
    Trace("PCSC - Not connected");
    return CKR_DEVICE_ERROR;
  }
  const ConnectionKind kind = ConnectionKindOf(CardSettingsGet());
  DWORD active = 0;
  const LONG rc = CardReconnect(card_, kind.share, kind.protocols, pcsc::kResetCard, &active);
  if (rc != pcsc::kSuccess) {
    Trace("PCSC - Reset of the card in reader '%s' failed, rc = %s", pcscName_.c_str(),
          PcscErrorText(rc).c_str());
    // The handle stays open after a failed reset; a removed card is told apart as
    // CKR_TOKEN_NOT_PRESENT.
    return PcscToCkr(rc);
  }
  // The reset negotiates anew, so the protocol may differ from the one Connect found.
  protocol_ = active == pcsc::kProtocolT1 ? 1 : 0;
  Trace("PCSC - Card in reader '%s' reset", pcscName_.c_str());
  return CKR_OK;
}

CK_RV CReaderPCSC::OpenCard(uint8_t* atr, size_t* length) {
  if (card_ == pcsc::kNoHandle) {
    Trace("PCSC - Not connected");
    return CKR_DEVICE_ERROR;
  }
  if (atr == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  char readerName[pcsc::kReaderNameSize];
  DWORD nameLength = sizeof readerName;
  DWORD state = 0;
  DWORD protocol = 0;
  // On entry *length is the room in atr; it becomes the ATR's length only on success.
  DWORD atrLength = *length;
  LONG rc = CardStatus(card_, readerName, &nameLength, &state, &protocol, atr, &atrLength);
  if (rc != pcsc::kSuccess) {
    CardDisconnect(card_, pcsc::kLeaveCard);
    card_ = pcsc::kNoHandle;
    // Needed here because Disconnect returns early without a handle and would leave this reader
    // counted as inside a call.
    LeaveCall();
    Trace("PCSC - Open card failed for reader '%s', rc = %s", pcscName_.c_str(), PcscErrorText(rc).c_str());
    return PcscToCkr(rc);
  }
  // SCardStatus has state bits of its own, different from the event bits IsCardPresent tests. The
  // connection stays open in this case.
  if ((state & pcsc::kStatePresentCard) == 0) {
    Trace("PCSC - Open card failed for reader '%s', card status %d", pcscName_.c_str(),
          static_cast<int>(state));
    return CKR_TOKEN_NOT_PRESENT;
  }
  *length = atrLength;
  Trace("PCSC - Card opened, ATR %d bytes (%x,%x)", static_cast<int>(atrLength), static_cast<unsigned>(state),
        static_cast<unsigned>(protocol));
  pinPad_ = CheckPinPad();
  return CKR_OK;
}

CK_RV CReaderPCSC::Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                            uint32_t) {
  if (card_ == pcsc::kNoHandle) {
    Trace("PCSC - Not connected");
    return CKR_DEVICE_ERROR;
  }
  if (command == nullptr || response == nullptr || responseLength == nullptr) return CKR_ARGUMENTS_BAD;
  // An armed mode applies to this one command.
  uint8_t armed = pinPadMode_;
  if ((armed & (kPinPadVerify | kPinPadModify | kPinPadUnblock)) != 0) {
    // With several modes armed, verify goes before modify and modify before unblock.
    CK_RV rv = (armed & kPinPadVerify) != 0   ? VerifyPinPad(command, length, response, responseLength)
               : (armed & kPinPadModify) != 0 ? ModifyPinPad(command, length, response, responseLength)
                                              : UnblockPinPad(command, length, response, responseLength);
    // Cleared whatever the outcome, so that a failed PIN entry does not turn the next ordinary
    // command into another one.
    pinPadMode_ = 0;
    pinPadPosition_ = 0;
    return rv;
  }
  // Holds the room in response on entry and the bytes received afterwards; the caller's length
  // changes only on success.
  DWORD received = *responseLength;
  LONG rc = CardTransmit(card_, protocol_ == 1, command, length, response, &received);
  if (rc != pcsc::kSuccess) {
    Trace("PCSC - Send command (%d bytes) failed for reader '%s', rc = %s", static_cast<int>(length),
          pcscName_.c_str(), PcscErrorText(rc).c_str());
    // No retry or recovery here: the card may already have acted on the command, and sending it
    // again could repeat its effect.
    return PcscToCkr(rc);
  }
  *responseLength = received;
  return CKR_OK;
}
