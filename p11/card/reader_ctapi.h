// The CT-API reader: a card terminal reached through its own CT-API library,
// named "ctn,pn,library" in [CTAPI] of the machine file. It speaks the
// terminal's basic commands (reset, request the card, status, PIN entry on
// the terminal's keypad) and passes card commands through CT_data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "p11/card/reader.h"

class CReaderCTAPI : public CReader {
 public:
  // The terminal library's interface.
  using InitFn = int8_t (*)(uint16_t ctn, uint16_t pn);
  using CloseFn = int8_t (*)(uint16_t ctn);
  using DataFn = int8_t (*)(uint16_t ctn, uint8_t* dad, uint8_t* sad, uint16_t commandLength,
                            uint8_t* command, uint16_t* responseLength, uint8_t* response);

  explicit CReaderCTAPI(const char* name);
  ~CReaderCTAPI() override;

  CK_RV OpenCard(uint8_t* atr, size_t* length) override;
  bool Initialize() override;
  bool Release() override;
  bool IsCardPresent() override;
  CK_RV CloseCard() override;
  // RESET CT of the card unit (20 11 01 01).
  CK_RV ResetCard() override;
  CK_RV Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                 uint32_t timeout) override;

  virtual CK_RV VerifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response, size_t* responseLength);
  virtual CK_RV ModifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response, size_t* responseLength);
  virtual CK_RV UnblockPinPad(const uint8_t* apdu, size_t length, uint8_t* response, size_t* responseLength);

  // The configured terminal names as a multi-string without the closing
  // NUL; read once, then answered from the module-wide copy.
  static CK_RV ListReaders(char* buffer, size_t* size);
  // Forgets the copy, as a fresh load of the module would.
  static void ForgetListForTest();

  uint16_t terminalNumber() const { return ctn_; }
  uint16_t portNumber() const { return pn_; }
  const std::string& libraryPath() const { return path_; }

 private:
  // One exchange with the terminal (dad 1) or the card (dad 0); the CT-API
  // result.
  int8_t Data(uint8_t destination, const uint8_t* command, size_t length, uint8_t* response,
              size_t* responseLength);
  bool Refused() const;
  bool ReadTerminalIdentity();
  // A terminal command that answers the card's ATR (and the status word).
  CK_RV CardCommand(const uint8_t* command, size_t commandLength, const char* failure, uint8_t* atr,
                    size_t* length);
  CK_RV PinPadCommand(bool modify, const uint8_t* apdu, size_t length, uint8_t* response,
                      size_t* responseLength);

  std::string configuredName_;
  bool parsed_ = false;
  InitFn init_ = nullptr;
  CloseFn close_ = nullptr;
  DataFn data_ = nullptr;
  std::string path_;
  void* library_ = nullptr;
  bool initialized_ = false;
  uint16_t ctn_ = 0;
  uint16_t pn_ = 0;
  std::mutex dataLock_;
};
