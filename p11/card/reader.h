// The reader base class: a card reader that a card handler owns, with the
// connect-on-demand helpers through which the card driver reaches the card,
// the reader factory and the combined reader list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pkcs11/pkcs11_api.h"

// Blank-padded text in a fixed field, cut at the field size on a character
// boundary, no terminator.
void FillBlankField(const char* text, size_t length, CK_UTF8CHAR* field, size_t size);

// While one lives, the reader lists and service checks of all threads share
// one loaded PC/SC library and one context (start-up lists the readers
// several times).
class CReaderListSeries {
 public:
  CReaderListSeries();
  ~CReaderListSeries();
  CReaderListSeries(const CReaderListSeries&) = delete;
  CReaderListSeries& operator=(const CReaderListSeries&) = delete;
};

// While one lives, the PC/SC readers' presence queries of its thread share
// one query for all readers: the supervisor's check of every card.
class CReaderPresenceRound {
 public:
  CReaderPresenceRound();
  ~CReaderPresenceRound();
  CReaderPresenceRound(const CReaderPresenceRound&) = delete;
  CReaderPresenceRound& operator=(const CReaderPresenceRound&) = delete;

 private:
  bool owner_;
};

class CReader {
 public:
  // The base Transmit hands each command to this callback.
  using TransmitCallback = CK_RV (*)(void* context, const uint8_t* command, size_t length, uint8_t* response,
                                     size_t* responseLength, uint32_t timeout);

  // PIN-pad mode bits, armed before the one PIN command that follows.
  static constexpr uint8_t kPinPadVerify = 0x01;
  static constexpr uint8_t kPinPadModify = 0x02;
  static constexpr uint8_t kPinPadUnblock = 0x04;
  static constexpr uint8_t kPinPadBcd = 0x80;

  CReader() = default;
  virtual ~CReader() = default;
  CReader(const CReader&) = delete;
  CReader& operator=(const CReader&) = delete;

  virtual CK_RV OpenCard(uint8_t* atr, size_t* length);
  virtual bool SetParameters(TransmitCallback callback, void* context, uint8_t protocol, uint8_t maxTransfer);
  virtual bool Initialize();
  virtual bool Release();
  virtual bool Connect();
  virtual bool Disconnect();
  virtual bool IsCardPresent();
  virtual CK_RV CloseCard();
  virtual CK_RV Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                         uint32_t timeout);
  // A warm reset of the connected card: what its VERIFYs left is gone.
  virtual CK_RV ResetCard();

  // Blank-padded, cut to the field, no terminator (slot description and
  // manufacturer).
  CK_RV GetName(CK_UTF8CHAR* field, size_t size) const;
  CK_RV GetType(CK_UTF8CHAR* field, size_t size) const;

  bool BeginUse(bool keep);
  bool EndUse();
  bool CheckCardPresent();
  CK_RV ConnectAndOpenCard(uint8_t* atr, size_t* length);
  CK_RV ConnectAndCloseCard();
  CK_RV ConnectAndResetCard();
  CK_RV ConnectAndTransmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                           uint32_t timeout);

  // The reader factory: a name with ',' is a CT-API terminal, any other a
  // PC/SC reader; null for an empty name. Returned uninitialised.
  static std::unique_ptr<CReader> Create(const char* name);
  // All readers as one multi-string; a null buffer asks for the size.
  static CK_RV ListReaders(char* buffer, size_t* size);
  // Whether a later list can name a reader at all: PC/SC is not disabled
  // (by [PCSC] Enable or a library that failed to load), or a CT-API
  // terminal is configured.
  static bool ListCanNameReaders();

  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }
  uint8_t versionMajor() const { return versionMajor_; }
  uint8_t versionMinor() const { return versionMinor_; }
  int32_t protocol() const { return protocol_; }
  uint32_t maxTransfer() const { return maxTransfer_; }
  bool hasPinPad() const { return pinPad_; }
  // Card insertions and removals the reader counted, as the last presence
  // check saw them; a change means another card, even with the same ATR.
  uint32_t cardEvents() const { return cardEvents_; }
  // Commands that got no answer (a reader error, or no status word): a card
  // leaving the reader does that before the reader counts it out.
  uint32_t lostAnswers() const { return lostAnswers_; }
  uint8_t pinPadMode() const { return pinPadMode_; }
  void SetPinPadMode(uint8_t mode) { pinPadMode_ = mode; }
  void SetPinPadLengths(uint16_t lengths) { pinPadLengths_ = lengths; }
  // Where the reader puts the PIN in the next armed command's PIN block, in
  // bytes from the block's start (a block with a control byte first).
  uint8_t pinPadPosition() const { return pinPadPosition_; }
  void SetPinPadPosition(uint8_t bytes) { pinPadPosition_ = bytes; }

 protected:
  std::string name_ = "<Unknown>";
  std::string type_ = "<Unknown>";
  uint8_t versionMajor_ = 0;
  uint8_t versionMinor_ = 0;
  int32_t protocol_ = -1;
  bool connected_ = false;
  bool keep_ = false;
  uint32_t maxTransfer_ = 255;
  bool pinPad_ = false;
  uint8_t pinPadMode_ = 0;
  uint16_t pinPadLengths_ = 0;
  uint8_t pinPadPosition_ = 0;
  uint32_t cardEvents_ = 0;
  uint32_t lostAnswers_ = 0;
  TransmitCallback callback_ = nullptr;
  void* callbackContext_ = nullptr;

 private:
  template <typename Operation>
  CK_RV OnDemand(Operation operation);
};
