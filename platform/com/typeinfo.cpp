/*
 * Serves constant type library descriptions to a host through ITypeLib and ITypeInfo.
 * TypeLibCreate makes the library object, which builds one type object for each described type;
 * for a dispatch interface, that object expands its member table into function descriptions when
 * it is constructed. Later queries read those lists or the description itself, which is referenced
 * and not copied. Type objects pass their reference counting to the library, so one count governs
 * the whole group. Attribute and function descriptions go out as heap copies, to be handed back to
 * the matching release method.
 */
#include "platform/com/typeinfo.h"

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "platform/com/module.h"

namespace com {

const IID IID_ITypeInfo = GuidOf("{00020401-0000-0000-C000-000000000046}");
const IID IID_ITypeLib = GuidOf("{00020402-0000-0000-C000-000000000046}");

namespace {

// IUnknown's three and IDispatch's four come before a dual interface's own.
constexpr int16_t kDispatchVirtuals = 7;

// Result stores the address of one of these in a descriptor, so they need static storage: a copy
// held by a host still points at them.
constexpr TYPEDESC kBstrType{VT_BSTR, nullptr};
constexpr TYPEDESC kIntType{VT_INT, nullptr};

ELEMDESC In(const TYPEDESC& type) { return {type, {PARAMFLAG_FIN}}; }
// A result is passed as a pointer the callee fills, so the type is wrapped in VT_PTR. The argument
// must outlive the descriptor, because only its address is kept.
ELEMDESC Result(const TYPEDESC& type) { return {{VT_PTR, &type}, {PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}; }

// Null stays null: a type without a help string has none.
void Give(BSTR* out, const char16_t* text) {
  // A null out parameter means the caller did not ask for the string, so none is allocated that
  // nobody could free.
  if (out != nullptr) *out = text != nullptr ? BstrAlloc(text) : nullptr;
}

// Shared by the library, its types and their members. The descriptions carry no help context or
// help file, so those come back as 0 and null.
HRESULT Document(const char16_t* name, const char16_t* help, BSTR* outName, BSTR* outHelp,
                 uint32_t* helpContext, BSTR* helpFile) {
  Give(outName, name);
  Give(outHelp, help);
  if (helpContext != nullptr) *helpContext = 0;
  Give(helpFile, nullptr);
  return S_OK;
}

class CTypeLib;

// Owned by its library and not counted on its own. The pointer back to the library is plain, since
// a counted one would form a cycle that keeps both alive.
class CTypeInfo final : public ITypeInfo {
 public:
  CTypeInfo(CTypeLib* library, uint32_t index, const TypeDescription& type)
      : library_(library), index_(index), type_(type) {
    // Other kinds keep an empty function list, so a coclass reports no functions and GetFuncDesc
    // finds none at any index.
    if (type.kind == TKIND_DISPATCH) Describe();
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryOneInterface<ITypeInfo>(this, iid, IID_ITypeInfo, object);
  }
  // A type lives as long as its library.
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetTypeAttr(TYPEATTR** attributes) override {
    if (attributes == nullptr) return E_POINTER;
    auto* a = new (std::nothrow) TYPEATTR;
    *attributes = a;
    if (a == nullptr) return E_OUTOFMEMORY;
    a->guid = type_.guid;
    a->typekind = type_.kind;
    a->cFuncs = static_cast<uint16_t>(functions_.size());
    a->cImplTypes = type_.kind == TKIND_COCLASS ? 1 : 0;
    // Counts the inherited entries too: with three functions and 8-byte pointers, (7 + 3) * 8
    // gives 80.
    a->cbSizeVft = type_.kind == TKIND_DISPATCH
                       ? static_cast<uint16_t>((kDispatchVirtuals + a->cFuncs) * sizeof(void*))
                       : 0;
    a->wTypeFlags = type_.flags;
    return S_OK;
  }

  // The copy is shallow: its parameter pointer still leads into parameters_, so it may be read
  // only while the library is held.
  HRESULT GetFuncDesc(uint32_t index, FUNCDESC** function) override {
    if (function == nullptr) return E_POINTER;
    *function = nullptr;
    if (index >= functions_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *function = new (std::nothrow) FUNCDESC(functions_[index].desc);
    return *function != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetNames(MEMBERID id, BSTR* names, uint32_t size, uint32_t* count) override {
    if (names == nullptr || count == nullptr) return E_INVALIDARG;
    *count = 0;
    // The lookup comes before the size test, so an unknown id fails even when the caller has no
    // room for names.
    const Function* function = First(id);
    if (function == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    const DispatchMember& member = *function->member;
    if (size == 0) return S_OK;
    names[(*count)++] = BstrAlloc(member.name);
    for (int16_t i = 0; i < function->desc.cParams && *count < size; ++i) {
      // cParams counts the result as well as the arguments, so i can run past the named arguments.
      // The bound keeps the read within kDispatchMaxParameters, and a null name ends the list.
      const char16_t* name = static_cast<size_t>(i) < kDispatchMaxParameters ? member.parameters[i] : nullptr;
      if (name == nullptr) break;
      names[(*count)++] = BstrAlloc(name);
    }
    return S_OK;
  }

  HRESULT GetRefTypeOfImplType(uint32_t index, HREFTYPE* type) override {
    if (type == nullptr) return E_POINTER;
    // A coclass has exactly one implemented type, its default interface, so index 0 is the only
    // valid one. The reference returned is a library index, which GetRefTypeInfo passes to the
    // library's GetTypeInfo.
    if (type_.kind != TKIND_COCLASS || index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *type = type_.defaultInterface;
    return S_OK;
  }

  HRESULT GetImplTypeFlags(uint32_t index, int32_t* flags) override {
    if (flags == nullptr) return E_POINTER;
    if (type_.kind != TKIND_COCLASS || index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *flags = IMPLTYPEFLAG_FDEFAULT;
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, uint32_t count, MEMBERID* ids) override {
    return DispatchGetIDsOfNames(type_.members, names, count, ids);
  }

  HRESULT Invoke(void* instance, MEMBERID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, uint32_t* argumentError) override {
    if (instance == nullptr) return E_INVALIDARG;
    // An id the table does not describe is refused here and never reaches the object. The cast
    // below adjusts nothing, so the caller must pass the interface pointer itself, not a pointer
    // to another base of the object.
    if (DispatchFind(type_.members, id) == nullptr) return DISP_E_MEMBERNOTFOUND;
    // A dual interface's pointer is its IDispatch.
    return static_cast<IDispatch*>(instance)->Invoke(id, IID_NULL, 0, flags, params, result, exception,
                                                     argumentError);
  }

  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* help, uint32_t* helpContext,
                           BSTR* helpFile) override {
    if (id == MEMBERID_NIL) return Document(type_.name, type_.help, name, help, helpContext, helpFile);
    const DispatchMember* member = DispatchFind(type_.members, id);
    if (member == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    return Document(member->name, member->help, name, help, helpContext, helpFile);
  }

  HRESULT GetRefTypeInfo(HREFTYPE type, ITypeInfo** info) override;
  HRESULT GetContainingTypeLib(ITypeLib** library, uint32_t* index) override;

  void ReleaseTypeAttr(TYPEATTR* attributes) override { delete attributes; }
  // Frees the copy only; the parameter array it points to belongs to parameters_.
  void ReleaseFuncDesc(FUNCDESC* function) override { delete function; }

 private:
  // The member points into the description's table. The parameter pointer in desc stays null until
  // Describe has added all functions.
  struct Function {
    const DispatchMember* member;
    FUNCDESC desc;
  };

  // Each property its get and its put, each method one function.
  void Describe() {
    // The order of these tests fixes both function indexes and table offsets. A property with get
    // and put, followed by a two-argument method returning text, gives functions 0, 1 and 2 with
    // 1, 1 and 3 parameters.
    for (const DispatchMember& member : type_.members) {
      if ((member.flags & DISPATCH_PROPERTYGET) != 0) Add(member, INVOKE_PROPERTYGET, {Result(kBstrType)});
      if ((member.flags & DISPATCH_PROPERTYPUT) != 0) Add(member, INVOKE_PROPERTYPUT, {In(kBstrType)});
      if ((member.flags & DISPATCH_METHOD) != 0) {
        std::vector<ELEMDESC> parameters(member.arguments, In(kBstrType));
        if (member.result == DispatchResult::kText) parameters.push_back(Result(kBstrType));
        if (member.result == DispatchResult::kInteger) parameters.push_back(Result(kIntType));
        Add(member, INVOKE_FUNC, std::move(parameters));
      }
    }
    // The two lists run in parallel, so function i takes array i. Resizing an inner array after
    // this would leave its function with a dangling pointer.
    for (size_t i = 0; i < functions_.size(); ++i)
      functions_[i].desc.lprgelemdescParam = parameters_[i].data();
  }

  void Add(const DispatchMember& member, INVOKEKIND kind, std::vector<ELEMDESC> parameters) {
    Function function{&member, {}};
    function.desc.memid = member.id;
    function.desc.invkind = kind;
    function.desc.cParams = static_cast<int16_t>(parameters.size());
    // The size is read before the push, so it is this function's own index: with 8-byte pointers
    // the first lands at 7 * 8 = 56, the second at 64.
    function.desc.oVft = static_cast<int16_t>((kDispatchVirtuals + functions_.size()) * sizeof(void*));
    // The function itself returns an HRESULT; a member's value travels through the trailing result
    // parameter.
    function.desc.elemdescFunc.tdesc.vt = VT_HRESULT;
    functions_.push_back(function);
    parameters_.push_back(std::move(parameters));
  }

  // A property's get and put share one id. Describe adds the get first, so it is the one found
  // when both exist.
  const Function* First(MEMBERID id) const {
    for (const Function& function : functions_)
      if (function.desc.memid == id) return &function;
    return nullptr;
  }

  CTypeLib* library_;
  uint32_t index_;
  const TypeDescription& type_;
  std::vector<Function> functions_;
  std::vector<std::vector<ELEMDESC>> parameters_;
};

// Owns the type objects and holds the only reference count. Position i in types_ matches position
// i in the description, which lets methods use one index for both.
class CTypeLib final : public ITypeLib {
 public:
  explicit CTypeLib(const TypeLibDescription& description) : description_(description) {
    // Paired with the unlock in the destructor, so the module stays loaded for as long as this
    // object exists.
    ModuleLock();
    for (uint32_t i = 0; i < description.types.size(); ++i)
      types_.push_back(std::make_unique<CTypeInfo>(this, i, description.types[i]));
  }
  ~CTypeLib() { ModuleUnlock(); }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryOneInterface<ITypeLib>(this, iid, IID_ITypeLib, object);
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // Releasing a type object ends up here too and may destroy that object along with the library.
    // The count is kept in a local because members are gone after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  uint32_t GetTypeInfoCount() override { return static_cast<uint32_t>(types_.size()); }

  HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *info = types_[index].get();
    (*info)->AddRef();
    return S_OK;
  }

  // Reads the description directly, so the caller gets no object and has nothing to release.
  HRESULT GetTypeInfoType(uint32_t index, TYPEKIND* kind) override {
    if (kind == nullptr) return E_INVALIDARG;
    if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *kind = description_.types[index].kind;
    return S_OK;
  }

  HRESULT GetTypeInfoOfGuid(const GUID& guid, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    // The first match wins, and GetTypeInfo adds the reference the caller must release.
    for (uint32_t i = 0; i < types_.size(); ++i)
      if (description_.types[i].guid == guid) return GetTypeInfo(i, info);
    return TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetLibAttr(TLIBATTR** attributes) override {
    if (attributes == nullptr) return E_INVALIDARG;
    auto* a = new (std::nothrow) TLIBATTR;
    *attributes = a;
    if (a == nullptr) return E_OUTOFMEMORY;
    a->guid = description_.libid;
    a->syskind = kTypeLibSysKind;
    a->wMajorVerNum = description_.major;
    a->wMinorVerNum = description_.minor;
    return S_OK;
  }

  HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* help, uint32_t* helpContext,
                           BSTR* helpFile) override {
    if (index == -1) return Document(description_.name, description_.help, name, help, helpContext, helpFile);
    if (index < 0 || static_cast<size_t>(index) >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeDescription& type = description_.types[static_cast<size_t>(index)];
    return Document(type.name, type.help, name, help, helpContext, helpFile);
  }

  void ReleaseTLibAttr(TLIBATTR* attributes) override { delete attributes; }

 private:
  const TypeLibDescription& description_;
  std::vector<std::unique_ptr<CTypeInfo>> types_;
  // Starts at one: that reference belongs to whoever called TypeLibCreate.
  std::atomic<ULONG> references_{1};
};

// Defined down here because CTypeLib must be complete before its methods can be called.
ULONG CTypeInfo::AddRef() { return library_->AddRef(); }
ULONG CTypeInfo::Release() { return library_->Release(); }

HRESULT CTypeInfo::GetRefTypeInfo(HREFTYPE type, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  return library_->GetTypeInfo(type, info);
}

HRESULT CTypeInfo::GetContainingTypeLib(ITypeLib** library, uint32_t* index) {
  if (library == nullptr) return E_POINTER;
  *library = library_;
  // The caller receives a counted reference and must release it; the index is optional.
  library_->AddRef();
  if (index != nullptr) *index = index_;
  return S_OK;
}

}  // namespace

HRESULT TypeLibCreate(const TypeLibDescription& description, ITypeLib** library) {
  if (library == nullptr) return E_POINTER;
  *library = new (std::nothrow) CTypeLib(description);
  return *library != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TypeLibDispatchTypeInfo(ITypeLib* library, const IID& iid, uint32_t index, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // Checked before the library, so a bad index is reported as such even when there is no library.
  if (index != 0) return DISP_E_BADINDEX;
  if (library == nullptr) return E_FAIL;
  return library->GetTypeInfoOfGuid(iid, info);
}

}  // namespace com
