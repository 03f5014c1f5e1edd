// The adapter of an external card library ([Card Libraries]): a card whose
// operations are the library's entries, with the module's own APDU
// transport lent to the library. A library is used only when its file
// verifies, and the bytes verified are the bytes loaded: the file is opened
// once and loaded from that descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card.h"
#include "p11/card/card_library_interface.h"
#include "platform/fd.h"

inline constexpr size_t kCardLibraryPathMax = 259;
inline constexpr size_t kCardLibraryAtrListMax = 1024;

class CCardLibrary : public CCard {
 public:
  // The library file's descriptor, open and verified, is the adapter's.
  CCardLibrary(CReader* reader, const std::string& path, int fd);
  ~CCardLibrary() override;

  // The library's ATR patterns. length is the capacity in (the buffer holds
  // one byte more, for the NUL the text always gets) and the text's length
  // out, never more than the capacity and cut at a NUL within it.
  // CKR_DEVICE_ERROR when the file does not verify or does not answer; the
  // library is unloaded again in every case.
  static CK_RV GetAtrList(const char* path, char* buffer, size_t* length);
  // The adapter for the card, initialised, or null.
  static std::unique_ptr<CCard> Create(CReader* reader, const char* path, const uint8_t* atr,
                                       size_t atrLength);

  CK_RV Initialize(const uint8_t* atr, size_t atrLength) override;
  CK_RV Finalize() override;
  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;
  CK_RV SeedRandom(const DataBlob& seed) override;
  CK_RV GenerateRandom(DataBlob& out) override;

  const std::string& path() const { return path_; }
  bool loaded() const { return module_ != nullptr; }

 private:
  // The library's calls into the module's transport (Transmit, virtual).
  static CK_RV TransmitCallback(void* context, const DataBlob* command, DataBlob* response, uint32_t timeout);
  // Loads the library from the descriptor and fills the table; false (and
  // traced) when that fails.
  bool Load();
  void TakeCardInfo();

  void* module_ = nullptr;
  std::string path_;
  platform::CFd file_;
  CardLibraryReaderInfo readerInfo_{};
  CardLibraryCardInfo cardInfo_{};
  CardLibraryFunctions functions_{};
  CardLibraryHandle handle_ = nullptr;
  char manufacturerText_[sizeof cardInfo_.manufacturer + 1] = {};
  char modelText_[sizeof cardInfo_.model + 1] = {};
};
