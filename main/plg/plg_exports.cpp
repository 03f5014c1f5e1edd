// The eight exports of the plug-in interface over the plug-in object. The
// handle is the object's address; none of them checks it. No exception
// leaves the library: one that would (no memory) ends the call with its
// failure answer.
#include <new>

#include "common/base/trace.h"
#include "main/admin.h"
#include "main/plg/plg.h"
#include "main/plg/plg_interface.h"

namespace {

// The text of "nothing": a constant of the library.
constexpr char kNothing[] = "";

CPlg* Object(PlgHandle handle) { return static_cast<CPlg*>(handle); }

template <typename Result, typename Call>
Result NoThrow(Result failure, Call call) {
  try {
    return call();
  } catch (...) {
    Trace("Plg - Out of memory");
    return failure;
  }
}

}  // namespace

extern "C" {

int32_t PlgInitialize(PlgGetUrlDataProc fetch, void* fetchContext, PlgPostDataProc post, void* postContext,
                      PlgHandle* handle) {
  if (handle != nullptr) *handle = nullptr;
  return NoThrow<int32_t>(0, [&] {
    AdminInitialize();
    CPlg* plg = new CPlg();
    if (plg->Initialize(fetch, fetchContext, post, postContext) == 0) {
      delete plg;
      return 0;
    }
    if (handle != nullptr) *handle = plg;
    return 1;
  });
}

void PlgFinalize(PlgHandle handle) {
  if (handle == nullptr) return;
  NoThrow<int>(0, [&] {
    Object(handle)->Finalize();
    delete Object(handle);
    return 0;
  });
}

void PlgClear(PlgHandle handle) {
  NoThrow<int>(0, [&] {
    Object(handle)->Clear();
    return 0;
  });
}

void PlgSetParentWnd(PlgHandle handle, PlgWindow window) {
  NoThrow<int>(0, [&] {
    Object(handle)->SetParentWnd(window);
    return 0;
  });
}

void PlgSetProperty(PlgHandle handle, const char* name, const char* value) {
  NoThrow<int>(0, [&] {
    Object(handle)->SetProperty(name, value);
    return 0;
  });
}

const char* PlgGetProperty(PlgHandle handle, const char* name) {
  const char* text = NoThrow<const char*>(nullptr, [&] { return Object(handle)->GetProperty(name); });
  return text != nullptr ? text : kNothing;
}

const char* PlgEnumProperty(PlgHandle handle, const char* name, const char* index) {
  const char* text = NoThrow<const char*>(nullptr, [&] { return Object(handle)->EnumProperty(name, index); });
  return text != nullptr ? text : kNothing;
}

int32_t PlgInvoke(PlgHandle handle, const char* command) {
  return NoThrow<int32_t>(static_cast<int32_t>(CKR_HOST_MEMORY),
                          [&] { return Object(handle)->Invoke(command); });
}

}  // extern "C"
