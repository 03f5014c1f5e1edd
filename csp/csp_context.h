// Contexts and provider parameters: the acquire binds a container name and
// flags to a slot with an open session (or makes a verification context
// without one); the provider answers its own parameters and passes every
// other one to a Microsoft provider.
#pragma once

#include <memory>

#include "common/capi/provider.h"
#include "csp/csp_handles.h"

// The Enhanced provider, else the Base provider; false when neither opens.
bool CspAcquireMicrosoftProvider(std::unique_ptr<capi::CProviderContext>* provider, const char* container,
                                 DWORD flags);
