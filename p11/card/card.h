// The base class of every card driver: the card's identity, the reader it
// sits in, the operations a driver may offer with their "not supported"
// defaults, the APDU transport and the helpers several drivers share. The
// card factory and the card list are its static members too.
//
// Card answers are outside input: every length taken from a response is
// bounded by the bytes received. A card object is used under its handler's
// lock only, inside one card transaction per handler call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card_types.h"

class CReader;

class CCard {
 public:
  explicit CCard(CReader* reader);
  // Tells the reader that the card is closed.
  virtual ~CCard();
  CCard(const CCard&) = delete;
  CCard& operator=(const CCard&) = delete;

  virtual CK_RV Initialize(const uint8_t* atr, size_t atrLength);
  virtual CK_RV Finalize();
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  // 15 digits from 3F00/0002 unless the driver knows better; no NUL.
  virtual CK_RV GetSerialNumber(char* text, size_t* length);
  virtual CK_RV SetApplicationPath(const uint8_t* path, size_t length);
  virtual CK_RV SelectAid(const uint8_t* aid, size_t length);
  virtual CK_RV Select(const CardPath& path);
  // A count of tries, not a CK_RV.
  virtual uint32_t GetPinTriesLeft(const PinRecord& pin);
  virtual CK_RV VerifyPin(PinRecord& pin);
  // Ends what every VERIFY left on the card (its security status), where the
  // card has a command for it; CKR_FUNCTION_NOT_SUPPORTED otherwise, and the
  // handler resets the card instead.
  virtual CK_RV LogoutAll();
  virtual CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin);
  virtual CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin);
  virtual CK_RV CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount],
                         PinRecord& so, const CardPath& path);
  virtual CK_RV CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                         PinRecord& so, const CardPath& path);
  // A PIN or key holding security file; puk may be null.
  virtual CK_RV CreateSec(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                          PinRecord& so, const CardPath& path, const char* puk);
  virtual CK_RV CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                          const CardPath& path);
  virtual CK_RV DeleteFile(const CardPath& path, PinRecord& pin);
  virtual CK_RV DeleteAllFiles(PinRecord& pin);
  // data.count: capacity in, bytes read out.
  virtual CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount);
  virtual CK_RV ReadKey(const CardPath& path, CardKeyRecord& key);
  virtual CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin);
  // The output's capacity is at least the key's modulus length.
  virtual CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                        DataBlob& out);
  // The output's capacity is exactly the key's modulus length k, so a
  // driver may take it as k (padding, Le).
  virtual CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                     DataBlob& out);
  virtual CK_RV SeedRandom(const DataBlob& seed);
  virtual CK_RV GenerateRandom(DataBlob& out);
  virtual CK_RV GetKeyFileSize(uint32_t keyLength, uint32_t* privateSize, uint32_t* publicSize);
  // One command APDU: short Lc up to 255, extended up to 65535; Le by the
  // reader's protocol (with data only on T=1). The status word is not
  // interpreted. response may be null; responseLength is the expected
  // length in and the bytes copied out (never more than received).
  virtual CK_RV SendApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                         uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout);
  // Raw bytes through the reader, traced: the header always, data and
  // response only for SELECT, otherwise the status word alone.
  virtual CK_RV Transmit(const DataBlob& command, DataBlob& response, uint32_t timeout);

  // SendApdu, then what T=0 cards ask for: an answer without data and
  // SW1 61 (or 9F) is fetched with GET RESPONSE (CLA C0 00 00, Le = SW2),
  // again while the card says more is waiting; 6Cxx sends the command once
  // more with Le = xx. The response gathers every piece, up to the expected
  // length.
  CK_RV SendApduGetResponse(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                            uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout);

  // Blank padded, cut to the field, no NUL.
  CK_RV GetModel(CK_UTF8CHAR* field, size_t size) const;
  CK_RV GetManufacturer(CK_UTF8CHAR* field, size_t size) const;
  CK_RV GetVersion(uint8_t* major, uint8_t* minor) const;
  // VerifyPin unless the reader's PIN pad is to take it; callers skip it
  // for a record without PIN bit.
  CK_RV PresentPin(PinRecord& pin);

  // Hex digits match case-insensitively, any other character and any
  // position past the end of either text match anything; n = 0 never
  // matches.
  static bool MatchAtr(const char* pattern, const char* text, size_t n);
  // DES (8-byte key), two- or three-key triple DES in place; ECB, or CBC
  // with a zero IV.
  static CK_RV DesCrypt(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                        bool chain);
  // Bytes taken by up to count consecutive TLVs with one-byte tags. A length
  // field that lies beyond the available bytes ends the walk.
  static size_t GetTlvLength(const uint8_t* bytes, size_t available, uint32_t count);

  // The card factory: the driver for the card in the reader (a plain card
  // when nothing matches), or null when the card cannot be opened.
  // Identifications are serialised module-wide.
  static std::unique_ptr<CCard> Identify(CReader* reader);
  // The card list: with flag "name;patterns:" per family, else the
  // patterns. A null buffer asks for a length at least as large as needed.
  static CK_RV ListCards(char* buffer, CK_ULONG* length, bool flag);

  CReader* reader() const { return reader_; }
  uint32_t type() const { return type_; }
  uint8_t versionMajor() const { return osMajor_; }
  uint8_t versionMinor() const { return osMinor_; }
  const char* model() const { return model_; }
  const char* manufacturer() const { return manufacturer_; }
  uint32_t selectedFileSize() const { return selectedFileSize_; }
  const CBuffer& applicationPath() const { return applicationPath_; }
  // The usage bits (kAccessDecrypt, kAccessSign ...) of the key of the Sign
  // or Decrypt that follows, so a driver can choose the card operation the
  // key allows; 0 when not known. The handler sets it around each key
  // operation.
  void SetKeyUsage(uint32_t usage) { keyUsage_ = usage; }
  uint32_t keyUsage() const { return keyUsage_; }

 protected:
  uint32_t type_ = kCardTypePlain;
  uint8_t osMajor_ = 0;
  uint8_t osMinor_ = 0;  // minor * 10 + patch
  const char* manufacturer_ = "<Unknown>";
  const char* model_ = "<Unknown>";
  CReader* reader_;
  uint32_t selectedFileSize_ = 0;
  CBuffer applicationPath_;
  uint32_t keyUsage_ = 0;
};
