// The provider's exports: the 25 provider functions of the CryptoAPI
// provider interface (C linkage, the interface's arguments, BOOL results
// with the error in the thread's last error) and EntryAdmin.
#pragma once

#include "common/capi/cryptoapi_types.h"

using capi::ALG_ID;
using capi::BOOL;
using capi::BYTE;
using capi::DWORD;
using capi::HCRYPTHASH;
using capi::HCRYPTKEY;
using capi::HCRYPTPROV;
using capi::LPCWSTR;
using capi::VTableProvStruc;

#define VRN_CSP_EXPORT extern "C" __attribute__((visibility("default")))

#define VRN_CSP_DECLARE(name, params) VRN_CSP_EXPORT BOOL name params;
VRN_CSP_FUNCTIONS(VRN_CSP_DECLARE)
#undef VRN_CSP_DECLARE

// The registration commands; the window, instance and show arguments are
// not used.
VRN_CSP_EXPORT int EntryAdmin(void* window, void* instance, const char* commandLine, int show);
