// The ePassport driver: reads the logical data structure application of a
// machine-readable travel document. Basic access control runs when the
// security officer's PIN (the machine-readable-zone key data) is presented;
// files are then selected and read through secure messaging (ICAO Doc 9303:
// two-key triple DES, ISO/IEC 9797-1 MAC algorithm 3 with padding method 2).
// The chip offers no keys and no mechanisms.
//
// Secrets: the keys of basic access control, the terminal's key part and
// both challenges are wiped as soon as the session keys are made; the
// session keys and the send sequence counter when the session ends (a
// secure-messaging failure, a new BAC) and with the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card.h"
#include "p11/card/drivers/card_status_maps.h"

class CCardPassport : public CCard {
 public:
  // Fills the buffer with random bytes; false when it cannot.
  using RandomSource = std::function<bool(uint8_t* buffer, size_t length)>;

  static constexpr size_t kKeyLength = 16;
  static constexpr size_t kBlock = 8;
  // The most one secure READ BINARY asks for: its answer (DO'87 of 224
  // bytes, DO'99, DO'8E) still fits a short response.
  static constexpr size_t kReadPiece = 0xDF;
  // READ BINARY offsets from 8000 up would address a file by its short
  // identifier.
  static constexpr size_t kMaxOffset = 0x7FFF;

  // Without a random source the suite's generator is used.
  explicit CCardPassport(CReader* reader, RandomSource random = nullptr);
  ~CCardPassport() override;

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  static CK_RV GetAtrList(char* buffer, size_t* size);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  // Basic access control for the security officer's record; any other
  // record is refused without a command (the chip has no other PIN).
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  // The first TLV of the file, from offset 0, after BAC with the record.
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;

  // GET CHALLENGE in pieces of at most 8 bytes.
  virtual CK_RV GetChallenge(uint8_t* buffer, size_t length);
  // The first 16 bytes of SHA-1 of the key data.
  virtual CK_RV ComputeKeySeed(const uint8_t* keyData, size_t length, uint8_t seed[kKeyLength]);
  // SHA-1(seed || 00000001) and SHA-1(seed || 00000002), 16 bytes each,
  // odd parity in every byte.
  virtual CK_RV DeriveKeys(const uint8_t seed[kKeyLength], uint8_t encryptionKey[kKeyLength],
                           uint8_t macKey[kKeyLength]);
  // The retail MAC over the data padded with 80 00..; with a counter, the
  // counter is first incremented and its encryption starts the chain.
  virtual CK_RV ComputeMac(uint8_t* counter, const uint8_t key[kKeyLength], const uint8_t* data,
                           size_t length, uint8_t mac[kBlock]);
  // One command through secure messaging. data: a DO'87 (87 L 01 and the
  // clear value; L is set here) or another data object (DO'97). The
  // response is the decrypted DO'87 value, or the answer's data objects
  // without DO'8E when it has none; *responseLength: capacity in, bytes
  // out. *sw: the protected status word (DO'99) or else the answer's.
  virtual CK_RV SendSecure(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                           uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout);
  virtual CK_RV MapStatusWord(uint16_t sw);

  // Whether a secure-messaging session is up (BAC done, not ended since).
  bool HasSession() const;

 protected:
  // Forgets the session: keys and counter wiped.
  void EndSession();
  // Wipes what only BAC needs.
  void WipeBacState();
  CK_RV BasicAccessControl(const PinRecord& pin);
  // SendSecure with the answer's parts: whether it carried a DO'87.
  CK_RV Exchange(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                 uint8_t* response, size_t* responseLength, uint16_t* sw, bool* hadData, uint32_t timeout);
  // The secure READ BINARY of one piece at an offset; *got: the bytes.
  // CKR_CANCEL: the chip said the file ended there (6282).
  CK_RV ReadPiece(size_t offset, size_t want, uint8_t* out, size_t* got);

  RandomSource random_;
  uint8_t rndIfd_[kBlock] = {};
  uint8_t rndIcc_[kBlock] = {};
  uint8_t ssc_[kBlock] = {};
  uint8_t kEnc_[kKeyLength] = {};
  uint8_t kMac_[kKeyLength] = {};
  uint8_t ksEnc_[kKeyLength] = {};
  uint8_t ksMac_[kKeyLength] = {};
};
