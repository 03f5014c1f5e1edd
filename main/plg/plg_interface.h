// The plug-in interface of the main library as its hosts see it: the
// object handle, the two host callbacks and the eight exports. Names,
// values and commands are NUL-terminated texts; returned texts stay owned
// by the object until the host's next call on it.
#pragma once

#include <cstdint>

using PlgHandle = void*;

// 0 when the data was fetched; the bytes stay the host's and are copied at once.
using PlgGetUrlDataProc = int32_t (*)(void* context, const char* url, const uint8_t** data, int32_t* length);
// 0 when the post was handed on.
using PlgPostDataProc = int32_t (*)(void* context, const char* url, const char* windowName,
                                    const uint8_t* body, int32_t length);

// Window handles: 0 none, -1 no window, else a window of the same process.
using PlgWindow = intptr_t;

extern "C" {
int32_t PlgInitialize(PlgGetUrlDataProc fetch, void* fetchContext, PlgPostDataProc post, void* postContext,
                      PlgHandle* handle);
void PlgFinalize(PlgHandle handle);
void PlgClear(PlgHandle handle);
void PlgSetParentWnd(PlgHandle handle, PlgWindow window);
void PlgSetProperty(PlgHandle handle, const char* name, const char* value);
const char* PlgGetProperty(PlgHandle handle, const char* name);
// The index is a text of decimal digits, counting from 0.
const char* PlgEnumProperty(PlgHandle handle, const char* name, const char* index);
int32_t PlgInvoke(PlgHandle handle, const char* command);
}

// The exports' types, for hosts that bind them by name.
using PlgInitializeProc = decltype(&PlgInitialize);
using PlgFinalizeProc = decltype(&PlgFinalize);
using PlgClearProc = decltype(&PlgClear);
using PlgSetParentWndProc = decltype(&PlgSetParentWnd);
using PlgSetPropertyProc = decltype(&PlgSetProperty);
using PlgGetPropertyProc = decltype(&PlgGetProperty);
using PlgEnumPropertyProc = decltype(&PlgEnumProperty);
using PlgInvokeProc = decltype(&PlgInvoke);
