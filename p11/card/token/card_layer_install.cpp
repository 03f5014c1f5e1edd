// Installs the smart-card layer into the module's core when the program or
// library is loaded, before anything can call C_Initialize. Linked as an
// object file wherever the module's code is, so no linker drops it.
#include "p11/card/token/card_layer_sc.h"

namespace {

__attribute__((constructor)) void InstallSmartCardLayer() { CardLayerInstall(&SmartCardLayer()); }

}  // namespace
