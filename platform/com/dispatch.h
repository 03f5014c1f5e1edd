// IDispatch by name: a control describes its members in a table (name,
// DISPID, what it offers: get, put, method; how many text arguments; what
// it returns; its help string and parameter names), and one dispatcher
// answers GetIDsOfNames (names compared without regard to case) and Invoke
// from it, converting the arguments to BSTRs. The same table is the
// interface's type information (platform/com/typeinfo.h), which
// GetTypeInfo hands out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/com/variant.h"

namespace com {

using LPOLESTR = OLECHAR*;

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;  // the arguments, last first
  DISPID* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};

struct EXCEPINFO;  // never filled: controls here raise no exceptions
class ITypeInfo;

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** typeInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

// What a member returns through its [out, retval].
enum class DispatchResult { kNone, kText, kInteger };

inline constexpr size_t kDispatchMaxParameters = 3;

struct DispatchMember {
  const char16_t* name;
  DISPID id;
  uint16_t flags;  // DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, or DISPATCH_METHOD
  uint8_t arguments;
  DispatchResult result;
  const char16_t* help;
  // A method's arguments, then its result's; a property's value (the put's
  // argument and the get's result).
  const char16_t* parameters[kDispatchMaxParameters];
};

// The member's call with its arguments (BSTRs owned by the dispatcher,
// possibly null) and the kind of call; the result's out parameter is a
// BSTR* or int32_t* by the member's result kind, null for kNone.
using DispatchCall = HRESULT (*)(void* object, const DispatchMember& member, uint16_t kind,
                                 std::span<const BSTR> arguments, void* result);

HRESULT DispatchGetIDsOfNames(std::span<const DispatchMember> members, LPOLESTR* names, uint32_t count,
                              DISPID* ids);
HRESULT DispatchInvoke(std::span<const DispatchMember> members, void* object, DispatchCall call, DISPID id,
                       uint16_t flags, DISPPARAMS* params, VARIANT* result, uint32_t* argumentError);
const DispatchMember* DispatchFind(std::span<const DispatchMember> members, DISPID id);

// The caller's side: looks the name up, then invokes with the texts as
// BSTR arguments (given in order). A property put passes one argument.
HRESULT DispatchCallByName(IDispatch* target, std::string_view name, uint16_t kind,
                           const std::vector<std::string>& arguments, VARIANT* result);

}  // namespace com
