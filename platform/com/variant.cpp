/*
 * Manages byte vectors and VARIANT values. A variant's tag decides which union member is live and
 * whether the variant owns it: with VT_BYREF set, the pointer is borrowed and is never freed or
 * duplicated. Copying allocates new strings and arrays but shares interface objects by adding a
 * reference, and clearing undoes each of these.
 */
#include "platform/com/variant.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/dispatch.h"

namespace com {

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, int32_t lowerBound, uint32_t count) {
  if (type != VT_UI1) return nullptr;
  auto* array = new (std::nothrow) SAFEARRAY;
  if (array == nullptr) return nullptr;
  array->cbElements = 1;
  array->rgsabound[0].cElements = count;
  array->rgsabound[0].lLbound = lowerBound;
  // calloc may return null for a size of zero, which would look like a failed allocation, so an
  // empty vector still gets one byte.
  array->pvData = std::calloc(count == 0 ? 1 : count, 1);
  if (array->pvData == nullptr) {
    delete array;
    return nullptr;
  }
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  // A nonzero lock count means someone still holds the data pointer, so the array is left whole.
  if (array->cLocks != 0) return E_UNEXPECTED;
  std::free(array->pvData);
  delete array;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  // Each successful access needs its own SafeArrayUnaccessData, or SafeArrayDestroy will keep
  // refusing.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr || array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

std::span<const uint8_t> SafeArrayBytes(const SAFEARRAY* array) {
  if (array == nullptr || array->cbElements != 1) return {};
  return {static_cast<const uint8_t*>(array->pvData), array->rgsabound[0].cElements};
}

void VariantInit(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->reserve = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if ((v->vt & VT_BYREF) == 0) {
    if (v->vt == VT_BSTR) {
      BstrFree(v->bstrVal);
    } else if (v->vt == (VT_ARRAY | VT_UI1)) {
      SafeArrayDestroy(v->parray);
    } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
      if (v->punkVal != nullptr) v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* to, const VARIANT* from) {
  if (to == nullptr || from == nullptr) return E_INVALIDARG;
  if (to == from) return S_OK;
  // The plain copy is enough for numbers, booleans and borrowed pointers; the branches below
  // replace or add a reference to what is owned.
  VARIANT copy = *from;
  if ((from->vt & VT_BYREF) == 0) {
    if (from->vt == VT_BSTR && from->bstrVal != nullptr) {
      copy.bstrVal = BstrAllocLen(from->bstrVal, BstrLen(from->bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if (from->vt == (VT_ARRAY | VT_UI1)) {
      const auto bytes = SafeArrayBytes(from->parray);
      // A null source array becomes an empty vector with lower bound 0, not a null pointer.
      copy.parray =
          SafeArrayCreateVector(VT_UI1, from->parray != nullptr ? from->parray->rgsabound[0].lLbound : 0,
                                static_cast<uint32_t>(bytes.size()));
      if (copy.parray == nullptr) return E_OUTOFMEMORY;
      if (!bytes.empty()) std::memcpy(copy.parray->pvData, bytes.data(), bytes.size());
    } else if ((from->vt == VT_UNKNOWN || from->vt == VT_DISPATCH) && from->punkVal != nullptr) {
      from->punkVal->AddRef();
    }
  }
  // Cleared only once the duplicate is complete, so running out of memory leaves the target
  // unchanged. The target must already be initialised, because its old tag is read here.
  VariantClear(to);
  *to = copy;
  return S_OK;
}

HRESULT VariantToBstr(const VARIANT& v, BSTR* text) {
  *text = nullptr;
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return S_OK;
    case VT_BSTR:
      *text = v.bstrVal == nullptr ? nullptr : BstrAllocLen(v.bstrVal, BstrLen(v.bstrVal));
      // A null string is a valid result for a null source, so only a null made from a real string
      // counts as out of memory.
      return v.bstrVal != nullptr && *text == nullptr ? E_OUTOFMEMORY : S_OK;
    case VT_BSTR | VT_BYREF:
      if (v.pbstrVal == nullptr) return E_INVALIDARG;
      *text = *v.pbstrVal == nullptr ? nullptr : BstrAllocLen(*v.pbstrVal, BstrLen(*v.pbstrVal));
      return S_OK;
    case VT_VARIANT | VT_BYREF:
      if (v.pvarVal == nullptr) return E_INVALIDARG;
      // Follows the reference and converts what it finds: a referenced VT_BOOL holding
      // VARIANT_TRUE yields "true".
      return VariantToBstr(*v.pvarVal, text);
    case VT_I4:
    case VT_INT:
      *text = BstrFromUtf8(std::to_string(v.lVal));
      return *text == nullptr ? E_OUTOFMEMORY : S_OK;
    case VT_BOOL:
      *text = BstrFromUtf8(v.boolVal != VARIANT_FALSE ? "true" : "false");
      return *text == nullptr ? E_OUTOFMEMORY : S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace com
