// The smart-card layer the module installs into its core: the supervisor
// with the readers' slots, the PC/SC service and the card list.
#pragma once

#include "p11/card_layer.h"

const CCardLayer& SmartCardLayer();
