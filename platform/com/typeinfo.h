// Type information as data: a type library (its identity, help string and
// types) described by constant tables, read back through ITypeLib and
// ITypeInfo as a host reads a control's dispatch interface. A dispatch
// interface is its member table (platform/com/dispatch.h): each property
// gives a get, then a put, each method one function, in the table's order,
// so the functions stand in the order of the interface's table of virtual
// functions. A coclass names its default interface. Both interfaces are
// reduced to what a host reads; there is no standard OLE library here, so
// the IDispatch members an interface inherits are not described.
#pragma once

#include <cstdint>
#include <span>

#include "platform/com/dispatch.h"

namespace com {

using MEMBERID = DISPID;
using HREFTYPE = uint32_t;
inline constexpr MEMBERID MEMBERID_NIL = -1;

inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);

enum TYPEKIND : uint32_t { TKIND_INTERFACE = 3, TKIND_DISPATCH = 4, TKIND_COCLASS = 5 };
// The system a library's type descriptions are laid out for.
enum SYSKIND : uint32_t { SYS_WIN32 = 1, SYS_WIN64 = 3 };
// Ours have 64-bit pointers, as SYS_WIN64 has; the registry's key of the
// library's file is named for it.
inline constexpr SYSKIND kTypeLibSysKind = SYS_WIN64;
inline constexpr const char* kTypeLibPlatform = "win64";
enum FUNCKIND : uint32_t { FUNC_DISPATCH = 4 };
enum INVOKEKIND : uint32_t { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4 };
enum CALLCONV : uint32_t { CC_STDCALL = 4 };

inline constexpr uint16_t TYPEFLAG_FCANCREATE = 0x2;
inline constexpr uint16_t TYPEFLAG_FDUAL = 0x40;
inline constexpr uint16_t TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr uint16_t TYPEFLAG_FDISPATCHABLE = 0x1000;
inline constexpr int32_t IMPLTYPEFLAG_FDEFAULT = 0x1;
inline constexpr uint16_t PARAMFLAG_FIN = 0x1;
inline constexpr uint16_t PARAMFLAG_FOUT = 0x2;
inline constexpr uint16_t PARAMFLAG_FRETVAL = 0x8;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_PTR = 26;

struct TYPEDESC {
  VARTYPE vt = VT_EMPTY;
  const TYPEDESC* lptdesc = nullptr;  // what a VT_PTR points to
};

struct PARAMDESC {
  uint16_t wParamFlags = 0;
};

struct ELEMDESC {
  TYPEDESC tdesc;
  PARAMDESC paramdesc;
};

struct FUNCDESC {
  MEMBERID memid = MEMBERID_NIL;
  const ELEMDESC* lprgelemdescParam = nullptr;
  FUNCKIND funckind = FUNC_DISPATCH;
  INVOKEKIND invkind = INVOKE_FUNC;
  CALLCONV callconv = CC_STDCALL;
  int16_t cParams = 0;
  int16_t cParamsOpt = 0;
  int16_t oVft = 0;  // the function's offset in the table of virtual functions
  ELEMDESC elemdescFunc;
  uint16_t wFuncFlags = 0;
};

struct TYPEATTR {
  GUID guid;
  LCID lcid = 0;
  TYPEKIND typekind = TKIND_DISPATCH;
  uint16_t cFuncs = 0;
  uint16_t cVars = 0;
  uint16_t cImplTypes = 0;
  uint16_t cbSizeVft = 0;
  uint16_t wTypeFlags = 0;
  uint16_t wMajorVerNum = 0;
  uint16_t wMinorVerNum = 0;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN64;
  uint16_t wMajorVerNum = 0;
  uint16_t wMinorVerNum = 0;
  uint16_t wLibFlags = 0;
};

class ITypeLib;

class ITypeInfo : public IUnknown {
 public:
  virtual HRESULT GetTypeAttr(TYPEATTR** attributes) = 0;
  virtual HRESULT GetFuncDesc(uint32_t index, FUNCDESC** function) = 0;
  // The member's name, then its parameters' (for a property its get's).
  virtual HRESULT GetNames(MEMBERID id, BSTR* names, uint32_t size, uint32_t* count) = 0;
  virtual HRESULT GetRefTypeOfImplType(uint32_t index, HREFTYPE* type) = 0;
  virtual HRESULT GetImplTypeFlags(uint32_t index, int32_t* flags) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, uint32_t count, MEMBERID* ids) = 0;
  // Calls the member on the interface given, through its own IDispatch.
  virtual HRESULT Invoke(void* instance, MEMBERID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, uint32_t* argumentError) = 0;
  // MEMBERID_NIL for the type itself; any out parameter may be null.
  virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* help, uint32_t* helpContext,
                                   BSTR* helpFile) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE type, ITypeInfo** info) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** library, uint32_t* index) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attributes) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* function) = 0;

 protected:
  ~ITypeInfo() = default;
};

class ITypeLib : public IUnknown {
 public:
  virtual uint32_t GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoType(uint32_t index, TYPEKIND* kind) = 0;
  virtual HRESULT GetTypeInfoOfGuid(const GUID& guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** attributes) = 0;
  // Index -1 for the library itself; any out parameter may be null.
  virtual HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* help, uint32_t* helpContext,
                                   BSTR* helpFile) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* attributes) = 0;

 protected:
  ~ITypeLib() = default;
};

extern const IID IID_ITypeInfo;
extern const IID IID_ITypeLib;

// One type of a library: a dispatch interface by its member table, called
// through the interface pointer ITypeInfo::Invoke gets; or a coclass with
// the library index of its default interface.
struct TypeDescription {
  TYPEKIND kind;
  GUID guid;
  const char16_t* name;
  const char16_t* help;
  uint16_t flags;  // TYPEFLAG_*
  std::span<const DispatchMember> members;
  uint32_t defaultInterface;
};

struct TypeLibDescription {
  GUID libid;
  uint16_t major;
  uint16_t minor;
  const char16_t* name;
  const char16_t* help;
  std::span<const TypeDescription> types;
};

// A library object over the description, which must outlive it; it keeps
// the module loaded while a host holds it or one of its types.
HRESULT TypeLibCreate(const TypeLibDescription& description, ITypeLib** library);

// IDispatch::GetTypeInfo of an object with one interface described in the
// library: index 0 is that interface's type information.
HRESULT TypeLibDispatchTypeInfo(ITypeLib* library, const IID& iid, uint32_t index, ITypeInfo** info);

}  // namespace com
