// The smart-card layer as the module's core sees it. That layer builds on
// this one, so the core never names its classes: the module installs it
// before the first C_Initialize. Without it the module has no reader slots,
// no service wait and no card list.
#pragma once

#include <memory>
#include <string>

#include "common/pkcs11/pkcs11_api.h"

class CCryptoKi;

// Something the card layer keeps going until it is destroyed.
class CCardLayerScope {
 public:
  virtual ~CCardLayerScope() = default;
};

class CCardLayer {
 public:
  virtual ~CCardLayer() = default;
  // Detects the readers, inserts their slots before it returns and goes on
  // watching them; destroying the result (outside the CryptoKi lock: its
  // polling thread may wait for it) stops that.
  virtual std::unique_ptr<CCardLayerScope> StartReaders(CCryptoKi& cryptoki) const = 0;
  // While the result lives, the service checks and reader lists of every
  // thread share one loaded PC/SC library and one context.
  virtual std::unique_ptr<CCardLayerScope> BeginReaderListSeries() const = 0;
  virtual bool IsServiceRunning() const = 0;
  // Whether waiting for the service can help (false: it is not installed
  // or not started), and why, for the trace.
  virtual bool ServiceMayAnswer(std::string* why) const = 0;
  // C_ListCards.
  virtual CK_RV ListCards(char* buffer, CK_ULONG* length, bool flag) const = 0;
};

// The layer stays installed for the life of the process.
void CardLayerInstall(const CCardLayer* layer);
// Null while none is installed.
const CCardLayer* CardLayer();
