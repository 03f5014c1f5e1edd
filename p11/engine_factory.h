// The software engines of the module, made by mechanism type for a session.
#pragma once

#include "common/pkcs11/pkcs11_api.h"
#include "p11/engine.h"

class CSession;

// A new engine owned by the caller; null for a mechanism without a software
// engine, or without memory.
CEngine* CreateSoftwareEngine(CK_MECHANISM_TYPE type, CSession* session);
