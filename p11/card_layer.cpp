#include "p11/card_layer.h"

#include <atomic>

namespace {

std::atomic<const CCardLayer*> g_cardLayer{nullptr};

}  // namespace

void CardLayerInstall(const CCardLayer* layer) { g_cardLayer.store(layer); }

const CCardLayer* CardLayer() { return g_cardLayer.load(); }
