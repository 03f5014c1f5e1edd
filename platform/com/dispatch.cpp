/*
 * Implements both sides of calling a member by name. On the control's side, a name is resolved to
 * an id through the member table, and an invoke checks the call against the same table, converts
 * the arguments to BSTRs, runs the control's callback and moves its output into the caller's
 * VARIANT. On the caller's side, DispatchCallByName looks up the id and then invokes with it. Both
 * sides must reverse the arguments, as DISPPARAMS carries them last first.
 */
#include "platform/com/dispatch.h"

namespace com {

const DispatchMember* DispatchFind(std::span<const DispatchMember> members, DISPID id) {
  for (const DispatchMember& member : members)
    if (member.id == id) return &member;
  return nullptr;
}

HRESULT DispatchGetIDsOfNames(std::span<const DispatchMember> members, LPOLESTR* names, uint32_t count,
                              DISPID* ids) {
  if (ids == nullptr || (count > 0 && names == nullptr)) return E_POINTER;
  if (count == 0) return S_OK;
  // Only the member's own name is known; its parameters have no ids.
  for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  // A null name is treated as empty text, so it can be compared like any other.
  const std::u16string_view name =
      names[0] != nullptr ? std::u16string_view(names[0]) : std::u16string_view();
  for (const DispatchMember& member : members) {
    if (NamesEqual(name, member.name)) {
      ids[0] = member.id;
      // With more than one name the call fails, yet ids[0] keeps the member's id while the rest
      // stay DISPID_UNKNOWN.
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT DispatchInvoke(std::span<const DispatchMember> members, void* object, DispatchCall call, DISPID id,
                       uint16_t flags, DISPPARAMS* params, VARIANT* result, uint32_t* argumentError) {
  const DispatchMember* member = DispatchFind(members, id);
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (params == nullptr) return E_INVALIDARG;
  // A script engine may ask for a method as a get; a put is only a put.
  uint16_t kind = 0;
  // The order matters when several flags are set: method and get together run a method as a
  // method, and fall through to the get for a property.
  if ((flags & DISPATCH_PROPERTYPUT) != 0 && (member->flags & DISPATCH_PROPERTYPUT) != 0) {
    kind = DISPATCH_PROPERTYPUT;
  } else if ((flags & DISPATCH_METHOD) != 0 && (member->flags & DISPATCH_METHOD) != 0) {
    kind = DISPATCH_METHOD;
  } else if ((flags & DISPATCH_PROPERTYGET) != 0 && (member->flags & DISPATCH_PROPERTYGET) != 0) {
    kind = DISPATCH_PROPERTYGET;
  } else if ((flags & DISPATCH_PROPERTYGET) != 0 && (member->flags & DISPATCH_METHOD) != 0) {
    kind = DISPATCH_METHOD;
  } else {
    return DISP_E_MEMBERNOTFOUND;
  }
  const uint32_t expected = kind == DISPATCH_PROPERTYPUT   ? 1
                            : kind == DISPATCH_PROPERTYGET ? 0
                                                           : member->arguments;
  if (kind == DISPATCH_PROPERTYPUT) {
    // A put must mark its single value with the named id DISPID_PROPERTYPUT; the other kinds
    // accept no named arguments.
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs == nullptr ||
        params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTOPTIONAL;
  } else if (params->cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }
  if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
  if (expected > 0 && params->rgvarg == nullptr) return E_INVALIDARG;

  // texts owns the converted strings until return, while arguments only borrows them for the
  // callback.
  std::vector<CBstr> texts(expected);
  std::vector<BSTR> arguments(expected, nullptr);
  for (uint32_t i = 0; i < expected; ++i) {
    // rgvarg holds the last argument first.
    const uint32_t at = expected - 1 - i;
    // With three arguments, i = 0 reads rgvarg[2]. An error reports this rgvarg position, not the
    // place in call order.
    const HRESULT hr = VariantToBstr(params->rgvarg[at], texts[i].Out());
    if (Failed(hr)) {
      if (argumentError != nullptr) *argumentError = at;
      return hr;
    }
    arguments[i] = texts[i].get();
  }
  const DispatchResult returns = kind == DISPATCH_PROPERTYPUT   ? DispatchResult::kNone
                                 : kind == DISPATCH_PROPERTYGET ? DispatchResult::kText
                                                                : member->result;
  BSTR text = nullptr;
  int32_t number = 0;
  void* out = returns == DispatchResult::kText      ? static_cast<void*>(&text)
              : returns == DispatchResult::kInteger ? static_cast<void*>(&number)
                                                    : nullptr;
  const HRESULT hr = call(object, *member, kind, arguments, out);
  if (Failed(hr)) {
    // The callback may have set its text before failing, so it is freed here too.
    BstrFree(text);
    return hr;
  }
  if (result != nullptr) {
    // The old content is released first, so the caller must pass an initialised VARIANT. A member
    // without a result leaves it cleared.
    VariantClear(result);
    if (returns == DispatchResult::kText) {
      result->vt = VT_BSTR;
      result->bstrVal = text;
      // Ownership has moved to result; the free below then acts only on a text the caller did not
      // ask for.
      text = nullptr;
    } else if (returns == DispatchResult::kInteger) {
      result->vt = VT_I4;
      result->lVal = number;
    }
  }
  BstrFree(text);
  return hr;
}

HRESULT DispatchCallByName(IDispatch* target, std::string_view name, uint16_t kind,
                           const std::vector<std::string>& arguments, VARIANT* result) {
  if (target == nullptr) return E_POINTER;
  CBstr wide(name);
  LPOLESTR names[1] = {wide.get()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (Failed(hr)) return hr;
  std::vector<VARIANT> values(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Fills from the back: of two arguments, the first lands in values[1].
    VARIANT& v = values[arguments.size() - 1 - i];
    v.vt = VT_BSTR;
    v.bstrVal = BstrFromUtf8(arguments[i]);
  }
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params;
  params.rgvarg = values.empty() ? nullptr : values.data();
  params.cArgs = static_cast<uint32_t>(values.size());
  // named is a local, which suffices because params is used only during the Invoke below.
  if (kind == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &named;
    params.cNamedArgs = 1;
  }
  hr = target->Invoke(id, IID_NULL, 0, kind, &params, result, nullptr, nullptr);
  // Frees the argument BSTRs whether or not the call succeeded; result stays with the caller.
  for (VARIANT& v : values) VariantClear(&v);
  return hr;
}

}  // namespace com
