// VARIANT and SAFEARRAY, the subset that controls and their hosts pass:
// empty, null, 32-bit integers, booleans, BSTRs, interface pointers and
// one-dimensional arrays of bytes.
#pragma once

#include <cstdint>
#include <span>

#include "platform/com/bstr.h"
#include "platform/com/com.h"

namespace com {

class IDispatch;

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;

struct SAFEARRAYBOUND {
  uint32_t cElements = 0;
  int32_t lLbound = 0;
};

// One dimension only: the layout's further bounds are never used here.
struct SAFEARRAY {
  uint16_t cDims = 1;
  uint16_t fFeatures = 0;
  uint32_t cbElements = 0;
  uint32_t cLocks = 0;
  void* pvData = nullptr;
  SAFEARRAYBOUND rgsabound[1];
};

// A vector of count elements of the type (VT_UI1 only), zero-filled; null
// for another type or no memory.
SAFEARRAY* SafeArrayCreateVector(VARTYPE type, int32_t lowerBound, uint32_t count);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// The bytes of a VT_UI1 vector; empty for null.
std::span<const uint8_t> SafeArrayBytes(const SAFEARRAY* array);

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  uint16_t reserved[3] = {};
  union {
    int32_t lVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BSTR* pbstrVal;
    VARIANT* pvarVal;
    int64_t reserve;
  };
  VARIANT() : reserve(0) {}
};

void VariantInit(VARIANT* v);
// Frees what the variant owns (BSTR, array, a reference) and empties it.
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* to, const VARIANT* from);
// The value as text for a BSTR argument: BSTR (also by reference) as it
// is, integers in decimal, booleans as "true"/"false", empty and null as
// a null BSTR. DISP_E_TYPEMISMATCH for anything else.
HRESULT VariantToBstr(const VARIANT& v, BSTR* text);

// A variant that clears itself.
class CVariant : public VARIANT {
 public:
  CVariant() = default;
  explicit CVariant(std::string_view utf8) {
    vt = VT_BSTR;
    bstrVal = BstrFromUtf8(utf8);
  }
  explicit CVariant(int32_t value) {
    vt = VT_I4;
    lVal = value;
  }
  CVariant(const CVariant&) = delete;
  CVariant& operator=(const CVariant&) = delete;
  ~CVariant() { VariantClear(this); }
};

}  // namespace com
