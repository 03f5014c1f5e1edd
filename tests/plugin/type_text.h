// Type information read back as text, one line a library, a type or a
// function, as the tests and the test container compare it:
//   library {LIBID} 1.0 NAME "HELP" types=N
//   coclass {CLSID} NAME "HELP" flags=0xNNNN default=INTERFACE
//   dispatch {IID} NAME "HELP" flags=0xNNNN functions=N
//   ID KIND HRESULT NAME([in] BSTR name, [out, retval] BSTR* value) "HELP" slot=N
// KIND is method, propget or propput; slot is the function's place in the
// table of virtual functions; a missing help string shows as (none).
#pragma once

#include <cstdio>
#include <string>

#include "platform/com/typeinfo.h"

// Turns type information into single lines of text that can be compared as strings. LibraryLine,
// TypeLine and FunctionLine each fetch a description structure from the COM object, format it with
// the small helpers, and hand the structure back with the matching release call after the last use
// of its fields. When the structure cannot be had, they return a text in brackets instead, so a
// failure appears in the comparison. No state is kept between calls.
inline std::string TypeText(com::BSTR text) {
  return text == nullptr ? "(none)" : "\"" + com::BstrToUtf8(text) + "\"";
}

// digits is a minimum width: 2 with four digits gives 0x0002, and a wider value is not cut. The
// longest text used here, 0x and eight digits, needs 11 of the 16 bytes with its terminator.
inline std::string TypeHex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

inline std::string TypeOfElement(const com::TYPEDESC& type) {
  // Each pointer level adds one star behind the type it points to, so VT_PTR to VT_BSTR becomes
  // BSTR*. A pointer without a target type falls through to the default and shows its number.
  if (type.vt == com::VT_PTR && type.lptdesc != nullptr) return TypeOfElement(*type.lptdesc) + "*";
  switch (type.vt) {
    case com::VT_BSTR:
      return "BSTR";
    case com::VT_INT:
      return "int";
    case com::VT_I4:
      return "long";
    case com::VT_HRESULT:
      return "HRESULT";
    default:
      return "(type " + std::to_string(type.vt) + ")";
  }
}

// The order is fixed whatever the bits: FOUT with FRETVAL gives [out, retval], and no known flag
// gives [].
inline std::string TypeParameterFlags(uint16_t flags) {
  std::string out;
  if ((flags & com::PARAMFLAG_FIN) != 0) out += "in";
  if ((flags & com::PARAMFLAG_FOUT) != 0) out += std::string(out.empty() ? "" : ", ") + "out";
  if ((flags & com::PARAMFLAG_FRETVAL) != 0) out += std::string(out.empty() ? "" : ", ") + "retval";
  return "[" + out + "]";
}

// The name and help string of a member (MEMBERID_NIL: of the type).
inline std::string TypeDocumentation(com::ITypeInfo* info, com::MEMBERID id) {
  com::CBstr name, help;
  uint32_t context = 99;
  const com::HRESULT hr = info->GetDocumentation(id, name.Out(), help.Out(), &context, nullptr);
  if (com::Failed(hr)) return "(documentation " + TypeHex(static_cast<uint32_t>(hr), 8) + ")";
  return name.Utf8() + " " + TypeText(help.get());
}

inline std::string TypeLine(com::ITypeInfo* info) {
  com::TYPEATTR* attributes = nullptr;
  if (com::Failed(info->GetTypeAttr(&attributes))) return "(no attributes)";
  // Kinds other than these two appear as their number.
  std::string kind = attributes->typekind == com::TKIND_COCLASS    ? "coclass"
                     : attributes->typekind == com::TKIND_DISPATCH ? "dispatch"
                                                                   : std::to_string(attributes->typekind);
  std::string line = kind + " " + com::GuidToString(attributes->guid) + " " +
                     TypeDocumentation(info, com::MEMBERID_NIL) +
                     " flags=" + TypeHex(attributes->wTypeFlags, 4);
  if (attributes->typekind == com::TKIND_COCLASS) {
    com::HREFTYPE reference = 0;
    int32_t flags = 0;
    com::CComPtr<com::ITypeInfo> implemented;
    // The default interface is named only if the class implements exactly one interface and its
    // flags equal FDEFAULT with no other bit. The calls build on each other: index 0 gives the
    // reference, and the reference gives the type information whose name is read. If one step
    // fails, the line says (none).
    if (attributes->cImplTypes == 1 && com::Succeeded(info->GetImplTypeFlags(0, &flags)) &&
        flags == com::IMPLTYPEFLAG_FDEFAULT && com::Succeeded(info->GetRefTypeOfImplType(0, &reference)) &&
        com::Succeeded(info->GetRefTypeInfo(reference, implemented.Out()))) {
      com::CBstr name;
      implemented->GetDocumentation(com::MEMBERID_NIL, name.Out(), nullptr, nullptr, nullptr);
      line += " default=" + name.Utf8();
    } else {
      line += " default=(none)";
    }
  } else {
    line += " functions=" + std::to_string(attributes->cFuncs);
  }
  info->ReleaseTypeAttr(attributes);
  return line;
}

inline std::string FunctionLine(com::ITypeInfo* info, uint32_t index) {
  com::FUNCDESC* function = nullptr;
  const com::HRESULT hr = info->GetFuncDesc(index, &function);
  if (com::Failed(hr)) return "(function " + TypeHex(static_cast<uint32_t>(hr), 8) + ")";
  // Room for the function's own name, which comes first, and seven parameter names.
  com::BSTR names[8] = {};
  uint32_t count = 0;
  // If this fails, count stays 0 and the line shows (unnamed).
  info->GetNames(function->memid, names, 8, &count);
  const std::string kind = function->invkind == com::INVOKE_PROPERTYGET   ? "propget"
                           : function->invkind == com::INVOKE_PROPERTYPUT ? "propput"
                           : function->invkind == com::INVOKE_FUNC        ? "method"
                                                                          : std::to_string(function->invkind);
  std::string line = std::to_string(function->memid) + " " + kind + " " +
                     TypeOfElement(function->elemdescFunc.tdesc) + " " +
                     (count > 0 ? com::BstrToUtf8(names[0]) : "(unnamed)") + "(";
  for (int16_t i = 0; i < function->cParams; ++i) {
    const com::ELEMDESC& parameter = function->lprgelemdescParam[i];
    line += std::string(i > 0 ? ", " : "") + TypeParameterFlags(parameter.paramdesc.wParamFlags) + " " +
            TypeOfElement(parameter.tdesc);
    // names[0] is the function, so parameter i has its name at i + 1. A parameter beyond the
    // returned names shows only its flags and type.
    if (static_cast<uint32_t>(i) + 1 < count) line += " " + com::BstrToUtf8(names[i + 1]);
  }
  com::CBstr help;
  info->GetDocumentation(function->memid, nullptr, help.Out(), nullptr, nullptr);
  // oVft is an offset in bytes; with 8-byte pointers 56 becomes slot 7.
  line += ") " + TypeText(help.get()) + " slot=" + std::to_string(function->oVft / sizeof(void*));
  // The name strings belong to the caller and are freed one by one, apart from the structure
  // released next.
  for (uint32_t i = 0; i < count; ++i) com::BstrFree(names[i]);
  info->ReleaseFuncDesc(function);
  return line;
}

inline std::string LibraryLine(com::ITypeLib* library) {
  com::TLIBATTR* attributes = nullptr;
  if (com::Failed(library->GetLibAttr(&attributes))) return "(no library attributes)";
  com::CBstr name, help;
  // Index -1 asks for the library itself, not for one of its types.
  library->GetDocumentation(-1, name.Out(), help.Out(), nullptr, nullptr);
  std::string line = "library " + com::GuidToString(attributes->guid) + " " +
                     std::to_string(attributes->wMajorVerNum) + "." +
                     std::to_string(attributes->wMinorVerNum) + " " + name.Utf8() + " " +
                     TypeText(help.get()) + " types=" + std::to_string(library->GetTypeInfoCount());
  library->ReleaseTLibAttr(attributes);
  return line;
}
