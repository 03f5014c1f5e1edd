/*
 * Forwards the core's card-layer calls to the smart-card classes, with the service checks going to
 * CReaderPCSC and the listing to CCard. Starting the readers or a reader-list series instead hands
 * the caller a scope object, whose members live until the caller destroys it. The layer object
 * itself holds no state.
 */
#include "p11/card/token/card_layer_sc.h"

#include <memory>

#include "p11/card/card.h"
#include "p11/card/reader.h"
#include "p11/card/reader_pcsc.h"
#include "p11/card/token/cryptoki_slots.h"
#include "p11/card/token/supervisor.h"

namespace {

// The supervisor goes before the slots it reports to.
class CSmartCardReaders : public CCardLayerScope {
 public:
  explicit CSmartCardReaders(CCryptoKi& cryptoki) : slots_(cryptoki), supervisor_(&slots_) {}

 private:
  // Declared first because supervisor_ is constructed with its address.
  CCryptoKiSlots slots_;
  CSupervisor supervisor_;
};

class CReaderListScope : public CCardLayerScope {
  CReaderListSeries series_;
};

class CSmartCardLayer : public CCardLayer {
 public:
  std::unique_ptr<CCardLayerScope> StartReaders(CCryptoKi& cryptoki) const override {
    return std::make_unique<CSmartCardReaders>(cryptoki);
  }
  std::unique_ptr<CCardLayerScope> BeginReaderListSeries() const override {
    return std::make_unique<CReaderListScope>();
  }
  bool IsServiceRunning() const override { return CReaderPCSC::IsServiceRunning(); }
  bool ServiceMayAnswer(std::string* why) const override { return CReaderPCSC::ServiceMayAnswer(why); }
  CK_RV ListCards(char* buffer, CK_ULONG* length, bool flag) const override {
    return CCard::ListCards(buffer, length, flag);
  }
};

}  // namespace

// Never destroyed: the core reaches it up to the module's exit handler.
const CCardLayer& SmartCardLayer() {
  // Built on the first call, so the load-time installer can use it without depending on
  // initialisation order between source files.
  static const CSmartCardLayer* const layer = new CSmartCardLayer;
  return *layer;
}
