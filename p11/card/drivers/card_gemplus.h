// The Gemplus drivers: GPK cards (CCardGemplus) and GemXpresso cards with
// the Gemplus PKI applet (CCardGemXpresso). Both read and write existing
// files, present and change PINs, and sign and decipher with the card's
// keys; the GemXpresso class differs only where its type code says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card.h"

class CCardGemplus : public CCard {
 public:
  explicit CCardGemplus(CReader* reader);

  // A GemXpresso when the card answers the applet's SELECT, else a GPK
  // (without a further command).
  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  static std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, size_t atrLength);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;
  CK_RV ReadKey(const CardPath& path, CardKeyRecord& key) override;
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;

  // Into the selected file at a byte offset, bounded by its size.
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t length);
  virtual CK_RV GetChallenge(uint8_t* out, size_t length);
  virtual CK_RV MapStatusWord(uint16_t sw);

  bool IsGemXpresso() const { return type_ == kCardTypeGemXpresso; }
  const CBuffer& aid() const { return aid_; }
  uint8_t readChunk() const { return readChunk_; }
  uint8_t writeChunk() const { return writeChunk_; }

  // The PKI applet of GemXpresso cards.
  static constexpr uint8_t kAppletAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0C,
                                           0x00, 0x00, 0x01, 0x63, 0x42, 0x00};

 protected:
  CCardGemplus(CReader* reader, uint32_t type, const char* model);

  // One APDU; the status word mapped.
  CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                uint8_t* response, size_t* responseLength, uint16_t* sw);
  CK_RV SelectCommand(uint8_t p1, const uint8_t* data, size_t lc);
  // The GemXpresso payload of a signature: the DigestInfo of a well-formed
  // PKCS #1 block, or a short input as it is.
  CK_RV SignPayload(CK_MECHANISM_TYPE mechanism, const DataBlob& in, const uint8_t** payload,
                    size_t* length) const;
  CK_RV SignGemXpresso(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                       DataBlob& out);
  // Leaves the card alone when the object goes (a trial object of Create).
  void Detach() { reader_ = nullptr; }

  CBuffer aid_;
  uint8_t readChunk_ = 252;
  uint8_t writeChunk_ = 192;
};

class CCardGemXpresso : public CCardGemplus {
 public:
  explicit CCardGemXpresso(CReader* reader);
  static std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, size_t atrLength);

 private:
  friend class CCardGemplus;
};
