/*
 * Lets a web page script the main library through COM: property and command calls arrive by
 * IDispatch or the dual interface, have their names turned into UTF-8 and go to web_, whose
 * answers return as new BSTRs. In the other direction the library calls back for data and posts:
 * GetData gathers the bytes in download_, and PostData navigates the host's browser. Both look up
 * host services through site_, as does the page address, which is asked for once, at the first
 * property set; a host should therefore set the site before it sets properties. Lifetime rests on
 * inner_, whose count deletes the control, while the control's own IUnknown methods go to outer_.
 */
#include "plugin/activex/plugin_ctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/net/http.h"
#include "common/net/web_origin.h"
#include "platform/com/module.h"
#include "platform/com/typeinfo.h"
#include "platform/folders.h"

using namespace com;

// kTypes and kTypeLib use these ids in their initializers. Objects of one source file are
// initialized in the order of their definitions, so the ids must stay above those tables.
const CLSID CLSID_PluginCtl = GuidOf("{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}");
const IID IID_IPluginCtl = GuidOf("{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}");
const GUID LIBID_PLUGINLib = GuidOf("{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}");

namespace {

constexpr DISPID kGetProperty = 0x65;
constexpr DISPID kSetProperty = 0x66;
constexpr DISPID kEnumProperty = 0x67;
constexpr DISPID kInvoke = 0x6A;
constexpr uint16_t kProperty = DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT;
constexpr uint16_t kMethod = DISPATCH_METHOD;
constexpr DispatchResult kNone = DispatchResult::kNone;
constexpr DispatchResult kText = DispatchResult::kText;
constexpr DispatchResult kInteger = DispatchResult::kInteger;

// The dual interface as its type information lists it: names, DISPIDs,
// kinds, help strings and parameter names. URLEncode's help string names
// the encoded form.
constexpr DISPID kUrlEncode = 16;
// One DISPID serves both the get and the put of a property. The trailing comma belongs to the
// macro because the property list puts no separator between its entries.
#define PLUGIN_CTL_MEMBER(id, name)                                                                        \
  {u## #name, id, kProperty, 0, kText, id == kUrlEncode ? u"property URLEncoded" : u"property " u## #name, \
   {u"value"}},
// The name also picks the DISPID constant: GetProperty becomes the text u"GetProperty" and the
// constant kGetProperty, 0x65. A new method therefore needs a constant spelled k plus its name,
// and a case in CallMember.
#define PLUGIN_CTL_METHOD(name, arguments, result, ...)                                   \
  {                                                                                       \
    u## #name, k##name, kMethod, arguments, result, u"method " u## #name, { __VA_ARGS__ } \
  }
// The result kind given here must agree with the cast in CallMember, which writes a BSTR through
// the untyped result pointer for kText and an int32_t for kInteger.
constexpr DispatchMember kMembers[] = {
    PLUGIN_CTL_PROPERTIES(PLUGIN_CTL_MEMBER)  // the 21 properties
    PLUGIN_CTL_METHOD(GetProperty, 1, kText, u"name", u"value"),
    PLUGIN_CTL_METHOD(SetProperty, 2, kNone, u"name", u"value"),
    PLUGIN_CTL_METHOD(EnumProperty, 2, kText, u"name", u"index", u"value"),
    PLUGIN_CTL_METHOD(Invoke, 1, kInteger, u"name", u"retVal"),
};
#undef PLUGIN_CTL_METHOD
#undef PLUGIN_CTL_MEMBER

const TypeDescription kTypes[] = {
    {TKIND_COCLASS, CLSID_PluginCtl, u"PluginCtl", u"PluginCtl Class", TYPEFLAG_FCANCREATE, {}, 1},
    {TKIND_DISPATCH, IID_IPluginCtl, u"IPluginCtl", u"IPluginCtl Interface",
     TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, kMembers, 0},
};

const TypeLibDescription kTypeLib = {LIBID_PLUGINLib, 1, 0, u"PLUGINLib", u"Varnel 1.0 Type Library", kTypes};

constexpr uint32_t kWindowStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;

// Persistence covers the properties in DISPID order.
constexpr PropertyMapEntry kPropertyMap[] = {
#define PLUGIN_CTL_ENTRY(id, name) {u## #name, id},
    PLUGIN_CTL_PROPERTIES(PLUGIN_CTL_ENTRY)
#undef PLUGIN_CTL_ENTRY
};

using GetProc = HRESULT (IPluginCtl::*)(BSTR*);
using PutProc = HRESULT (IPluginCtl::*)(BSTR);
// The pointers name members of the interface, so a call through them is virtual and reaches the
// control's override.
struct Accessors {
  GetProc get;
  PutProc put;
};
// The position is the DISPID less one: DataURL has DISPID 7 and sits at index 6. CallMember
// indexes by that rule, so the property list must stay gapless, in order and starting at 1.
constexpr Accessors kAccessors[] = {
#define PLUGIN_CTL_ACCESSORS(id, name) {&IPluginCtl::get_##name, &IPluginCtl::put_##name},
    PLUGIN_CTL_PROPERTIES(PLUGIN_CTL_ACCESSORS)
#undef PLUGIN_CTL_ACCESSORS
};
constexpr size_t kPropertyCount = sizeof kAccessors / sizeof kAccessors[0];
// Catches a property added or dropped, but not two that change places. The number 21 is also
// written into the accessor macro, where it singles out Signature.
static_assert(kPropertyCount == 21);

// Names and commands from a page are never null here; values may be.
std::string Name(BSTR text) { return BstrToUtf8(text); }

// A text of the main library as a new BSTR; null for none or an empty one.
BSTR Returned(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  return BstrFromUtf8(text);
}

// 360 steps of 333 ms make 119.88 seconds of sleep; the time spent pumping messages comes on top
// of that.
constexpr auto kDownloadStep = std::chrono::milliseconds(333);
// A binding that never ends would hold the page for good: two minutes.
constexpr int kDownloadSteps = 360;

}  // namespace

const TypeLibDescription& PluginTypeLib() { return kTypeLib; }

// The file: test ignores case and comes first, so a file address is decided by the page's scheme
// alone and does not reach WebFetchAllowed. An empty page address is no file page, so it gets no
// file address.
bool PluginFetchAllowed(const std::string& page, const std::string& url) {
  if (StringCompareNoCaseN(url.c_str(), "file:", 5) == 0)
    return StringCompareNoCaseN(page.c_str(), "file:", 5) == 0;
  return WebFetchAllowed(page, url, nullptr);
}

// ---- the non-delegating unknown and the helper objects ----

class CPluginCtl::CInner final : public IUnknown {
 public:
  explicit CInner(CPluginCtl* control) : control_(control) {}
  // Asks the control directly instead of its public QueryInterface, which would go to outer_ and,
  // without an outer object, straight back here.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return control_->InnerQueryInterface(iid, object);
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is copied first because deleting the control also deletes this object, in the
    // control's destructor. After the delete only the local may be touched.
    const ULONG left = --references_;
    if (left == 0) delete control_;
    return left;
  }

 private:
  CPluginCtl* control_;
  // Starts at zero, unlike the bind callback's count: Create takes the first reference itself.
  ULONG references_ = 0;
};

// A part of the control with a COM identity of its own for IConnectionPoint. It keeps no count:
// its references are counted on the control, whose destructor deletes it.
class CPluginCtl::CConnectionPoint final : public IConnectionPoint {
 public:
  explicit CConnectionPoint(CPluginCtl* control) : control_(control) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryOneInterface<IConnectionPoint>(this, iid, IID_IConnectionPoint, object);
  }
  // Lives as long as the control.
  ULONG AddRef() override { return control_->AddRef(); }
  ULONG Release() override { return control_->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = IID_IPropertyNotifySink;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
    if (container == nullptr) return E_POINTER;
    return control_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
  }
  HRESULT Advise(IUnknown* sink, uint32_t* cookie) override {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    CComPtr<IPropertyNotifySink> notify;
    if (Failed(sink->QueryInterface(IID_IPropertyNotifySink, notify.OutVoid()))) return CONNECT_E_ADVISELIMIT;
    // The cookie is the slot number plus one, so 0 is no valid cookie. Slots are not reused: after
    // cookies 1 and 2, dropping 1 leaves 2 valid and the next sink gets 3.
    sinks_.push_back(notify);
    *cookie = static_cast<uint32_t>(sinks_.size());
    return S_OK;
  }
  HRESULT Unadvise(uint32_t cookie) override {
    // Refuses zero, a number beyond the last slot and a slot already emptied, so a second Unadvise
    // with the same cookie fails.
    if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1]) return CONNECT_E_NOCONNECTION;
    // Empties the slot but keeps it in the vector; erasing it would shift the later sinks away
    // from their cookies.
    sinks_[cookie - 1].Reset();
    return S_OK;
  }
  void Clear() { sinks_.clear(); }

 private:
  CPluginCtl* control_;
  std::vector<CComPtr<IPropertyNotifySink>> sinks_;
};

// Carries a binding's events to the control. It has its own count because the bind host may hold
// it longer than GetData waits, and control_ is cut as soon as the control must not be called any
// more.
class CPluginCtl::CBindCallback final : public IBindStatusCallback {
 public:
  explicit CBindCallback(CPluginCtl* control) : control_(control) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryOneInterface<IBindStatusCallback>(this, iid, IID_IBindStatusCallback, object);
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Asks for an asynchronous binding, so BindToStream may return before the data is there; this is
  // why GetData waits in a loop. The other flags ask for the newest version and keep the data out
  // of the cache.
  HRESULT GetBindInfo(uint32_t* flags) override {
    if (flags == nullptr) return E_POINTER;
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_GETNEWESTVERSION | BINDF_NOWRITECACHE;
    return S_OK;
  }
  HRESULT OnStartBinding() override { return S_OK; }
  HRESULT OnDataAvailable(const uint8_t* data, uint32_t length) override {
    // An empty chunk is dropped here because OnData takes a zero length as the end of the
    // download.
    if (control_ != nullptr && length > 0 && data != nullptr) control_->OnData(data, length);
    return S_OK;
  }
  HRESULT OnStopBinding(HRESULT) override {
    // Ends the wait in GetData, then lets go of the control so that later events of this binding
    // have no effect.
    if (control_ != nullptr) control_->OnData(nullptr, 0);
    control_ = nullptr;
    return S_OK;
  }
  // The control stops waiting: later data of this binding goes nowhere.
  void Detach() { control_ = nullptr; }

 private:
  // Not owned. GetData calls Detach before it gives up its reference, so the pointer is not used
  // after the wait.
  CPluginCtl* control_;
  // The first reference belongs to GetData, which creates the object with new and releases it
  // after Detach.
  ULONG references_ = 1;
};

// ---- life ----

HRESULT CPluginCtl::Create(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  auto* control = new (std::nothrow) CPluginCtl(outer);
  if (control == nullptr) return E_OUTOFMEMORY;
  // Holds the control during the query. If the query fails, the Release below takes the count from
  // 1 to 0 and deletes the control; if it succeeds without an outer object, the count goes 1, 2, 1
  // and the caller's reference remains.
  control->inner_->AddRef();
  const HRESULT hr = control->InnerQueryInterface(iid, object);
  control->inner_->Release();
  return hr;
}

CPluginCtl::CPluginCtl(IUnknown* outer) : inner_(new CInner(this)), notifyPoint_(new CConnectionPoint(this)) {
  // A plain pointer, with no reference taken on the outer object: the outer object owns this one,
  // and counting back would keep both alive for good.
  outer_ = outer != nullptr ? outer : inner_;
  ModuleLock();
  download_.assign(2, 0);
  web_.Initialize(GetDataCallback, this, PostDataCallback, this);
}

CPluginCtl::~CPluginCtl() {
  // Comes first, while the members that the two callbacks work on still exist.
  web_.Finalize();
  notifyPoint_->Clear();
  delete notifyPoint_;
  delete inner_;
  ModuleUnlock();
}

// These three are what the interfaces other than the inner unknown share. Aggregated, they give
// the outer object's identity and count; standing alone, outer_ is inner_ and they end in the
// control's own count.
HRESULT CPluginCtl::QueryInterface(REFIID iid, void** object) { return outer_->QueryInterface(iid, object); }
ULONG CPluginCtl::AddRef() { return outer_->AddRef(); }
ULONG CPluginCtl::Release() { return outer_->Release(); }

HRESULT CPluginCtl::InnerQueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  void* found = nullptr;
  // IUnknown is answered with the inner object, not with one of the control's bases: it is the one
  // pointer through which an outer object can reach the control's own interfaces without being
  // sent back to itself.
  if (iid == IID_IUnknown) {
    found = static_cast<IUnknown*>(inner_);
  } else if (iid == IID_IPluginCtl || iid == IID_IDispatch) {
    found = static_cast<IPluginCtl*>(this);
  } else if (iid == IID_IViewObjectEx || iid == IID_IViewObject2 || iid == IID_IViewObject) {
    found = static_cast<IViewObjectEx*>(this);
  } else if (iid == IID_IOleInPlaceObjectWindowless || iid == IID_IOleInPlaceObject) {
    found = static_cast<IOleInPlaceObjectWindowless*>(this);
  } else if (iid == IID_IOleWindow) {
    // Two bases derive from IOleWindow, so a direct cast would be ambiguous; the path through one
    // of them is chosen. IPersist below has the same need.
    found = static_cast<IOleWindow*>(static_cast<IOleInPlaceObjectWindowless*>(this));
  } else if (iid == IID_IOleInPlaceActiveObject) {
    found = static_cast<IOleInPlaceActiveObject*>(this);
  } else if (iid == IID_IOleControl) {
    found = static_cast<IOleControl*>(this);
  } else if (iid == IID_IOleObject) {
    found = static_cast<IOleObject*>(this);
  } else if (iid == IID_IPersistStreamInit) {
    found = static_cast<IPersistStreamInit*>(this);
  } else if (iid == IID_IPersist) {
    found = static_cast<IPersist*>(static_cast<IPersistStreamInit*>(this));
  } else if (iid == IID_ISupportErrorInfo) {
    found = static_cast<ISupportErrorInfo*>(this);
  } else if (iid == IID_IConnectionPointContainer) {
    found = static_cast<IConnectionPointContainer*>(this);
  } else if (iid == IID_IPersistPropertyBag) {
    found = static_cast<IPersistPropertyBag*>(this);
  }
  *object = found;
  if (found == nullptr) return E_NOINTERFACE;
  // The reference is counted where the returned pointer will later release it: on inner_ for
  // IUnknown, through outer_ for the others.
  static_cast<IUnknown*>(found)->AddRef();
  return S_OK;
}

// ---- IDispatch ----

HRESULT CPluginCtl::GetTypeInfoCount(uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

// One library a control, made at the first request: its types are the same
// objects at every request.
HRESULT CPluginCtl::GetTypeInfo(uint32_t index, LCID, ITypeInfo** typeInfo) {
  if (typeInfo == nullptr) return E_POINTER;
  *typeInfo = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  // Kept in typeLib_ only once it is made; a failed creation is reported to the caller.
  if (!typeLib_) {
    const HRESULT hr = TypeLibCreate(kTypeLib, typeLib_.Out());
    if (Failed(hr)) return hr;
  }
  return TypeLibDispatchTypeInfo(typeLib_.get(), IID_IPluginCtl, index, typeInfo);
}

HRESULT CPluginCtl::GetIDsOfNames(REFIID, LPOLESTR* names, uint32_t count, LCID, DISPID* ids) {
  return DispatchGetIDsOfNames(kMembers, names, count, ids);
}

HRESULT CPluginCtl::Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO*, uint32_t* argumentError) {
  // The cast to IPluginCtl matters: the pointer travels as void* and CallMember casts it back to
  // IPluginCtl. With this many bases, passing a pointer to another one would give a wrong address
  // there.
  return DispatchInvoke(kMembers, static_cast<IPluginCtl*>(this), CallMember, id, flags, params, result,
                        argumentError);
}

// Through the interface alone, as the type information calls it.
HRESULT CPluginCtl::CallMember(void* object, const DispatchMember& member, uint16_t kind,
                               std::span<const BSTR> arguments, void* result) {
  auto* control = static_cast<IPluginCtl*>(object);
  // The range check guards the table index; the methods' ids start at 0x65 and fall through to the
  // switch.
  if (member.id >= 1 && static_cast<size_t>(member.id) <= kPropertyCount) {
    const Accessors& accessors = kAccessors[member.id - 1];
    if (kind == DISPATCH_PROPERTYPUT) return (control->*accessors.put)(arguments[0]);
    return (control->*accessors.get)(static_cast<BSTR*>(result));
  }
  switch (member.id) {
    case kGetProperty:
      return control->GetProperty(arguments[0], static_cast<BSTR*>(result));
    case kSetProperty:
      return control->SetProperty(arguments[0], arguments[1]);
    case kEnumProperty:
      return control->EnumProperty(arguments[0], arguments[1], static_cast<BSTR*>(result));
    case kInvoke:
      return control->Invoke(arguments[0], static_cast<int32_t*>(result));
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// ---- IPluginCtl ----

// A get writes a null text: only Signature reads through.
#define PLUGIN_CTL_DEFINE(id, name)                    \
  HRESULT CPluginCtl::get_##name(BSTR* value) {        \
    if (id == 21) return GetNamed("Signature", value); \
    if (value != nullptr) *value = nullptr;            \
    return S_OK;                                       \
  }                                                    \
  HRESULT CPluginCtl::put_##name(BSTR value) {         \
    if (id == 21) return S_OK;                         \
    return SetNamed(#name, value);                     \
  }
// Expands to 42 methods. For 20 properties the put goes to SetNamed and the get answers null with
// S_OK; a script reads their values through GetProperty instead. For Signature it is the reverse:
// the get asks web_, and a put is accepted and ignored.
PLUGIN_CTL_PROPERTIES(PLUGIN_CTL_DEFINE)
#undef PLUGIN_CTL_DEFINE

HRESULT CPluginCtl::GetProperty(BSTR name, BSTR* value) { return DoGetProperty(name, value); }
HRESULT CPluginCtl::SetProperty(BSTR name, BSTR value) { return DoSetProperty(name, value); }
HRESULT CPluginCtl::EnumProperty(BSTR name, BSTR index, BSTR* value) {
  return DoEnumProperty(name, index, value);
}

HRESULT CPluginCtl::Invoke(BSTR name, int32_t* retVal) {
  // The command's own result travels in retVal. The HRESULT is S_OK whatever the command answered,
  // so a caller must look at retVal to see a failure.
  const int32_t result = web_.Invoke(Name(name).c_str());
  if (retVal != nullptr) *retVal = result;
  return S_OK;
}

HRESULT CPluginCtl::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_IPluginCtl ? S_OK : S_FALSE; }

HRESULT CPluginCtl::DoSetProperty(BSTR name, BSTR value) { return SetNamed(Name(name), value); }

HRESULT CPluginCtl::SetNamed(const std::string& text, BSTR value) {
  ReportPage();
  // Only the control itself reports the page's address.
  if (StringCompareNoCase(text.c_str(), "Server") == 0) return S_OK;
  // Null is passed on as null, so the library can tell a missing value from a text. The converted
  // text is a temporary that lives until the call returns.
  if (value == nullptr) {
    web_.SetProperty(text.c_str(), nullptr);
  } else {
    web_.SetProperty(text.c_str(), BstrToUtf8(value).c_str());
  }
  return S_OK;
}

HRESULT CPluginCtl::DoGetProperty(BSTR name, BSTR* value) { return GetNamed(Name(name), value); }

HRESULT CPluginCtl::GetNamed(const std::string& name, BSTR* value) {
  BSTR result = Returned(web_.GetProperty(name.c_str()));
  // The caller owns the new BSTR. When no place is given for it, nobody else could free it, so it
  // is freed here.
  if (value != nullptr)
    *value = result;
  else
    BstrFree(result);
  return S_OK;
}

HRESULT CPluginCtl::DoEnumProperty(BSTR name, BSTR index, BSTR* value) {
  BSTR result = Returned(web_.EnumProperty(Name(name).c_str(), Name(index).c_str()));
  if (value != nullptr)
    *value = result;
  else
    BstrFree(result);
  return S_OK;
}

// ---- the page's address ----

template <class T>
HRESULT CPluginCtl::SiteService(const GUID& service, const IID& iid, CComPtr<T>* out) {
  // Without a site there is no host to ask. GetData then falls back to fetching by itself,
  // PostData fails and the page address stays empty.
  if (!site_) return E_FAIL;
  CComPtr<IServiceProvider> provider;
  HRESULT hr = site_.QueryInto(IID_IServiceProvider, &provider);
  if (Failed(hr)) return hr;
  hr = provider->QueryService(service, iid, out->OutVoid());
  // A provider that reports success but gives no object counts as a failure, so callers may use
  // the pointer after checking the HRESULT alone.
  return Failed(hr) || !*out ? E_FAIL : S_OK;
}

std::string CPluginCtl::PageAddress() {
  CComPtr<IWebBrowser2> browser;
  if (Failed(SiteService(SID_SWebBrowserApp, IID_IWebBrowser2, &browser))) return {};
  CBstr location;
  if (Failed(browser->get_LocationURL(location.Out()))) return {};
  return location.Utf8();
}

// Before the first property from the page: the page's address, or the
// sentinel when the browser gives none. The main library keeps the first
// address it gets, so it is reported once.
void CPluginCtl::ReportPage() {
  if (pageReported_) return;
  // Set whether or not an address is found: the lookup is not repeated, and a site that arrives
  // after the first property set no longer changes what was reported.
  pageReported_ = true;
  pageAddress_ = PageAddress();
  if (pageAddress_.empty()) Trace("Plugin - No page address: '%s' reported", kUnknownPage);
  // The sentinel goes to the library only. pageAddress_ stays empty in that case, and that empty
  // text is what GetData hands to PluginFetchAllowed.
  web_.SetProperty("Server", pageAddress_.empty() ? kUnknownPage : pageAddress_.c_str());
}

// ---- download ----

int32_t CPluginCtl::GetDataCallback(void* context, const char* url, const uint8_t** data, int32_t* length) {
  // The context is the control itself, as the constructor gave it to web_.Initialize.
  return static_cast<CPluginCtl*>(context)->GetData(url, data, length);
}

int32_t CPluginCtl::PostDataCallback(void* context, const char* url, const char* windowName,
                                     const uint8_t* body, int32_t length) {
  return static_cast<CPluginCtl*>(context)->PostData(url, windowName, body, length);
}

void CPluginCtl::OnData(const uint8_t* data, size_t length) {
  // Clearing the flag is the end signal that the loop in GetData watches for; the bytes gathered
  // so far stay.
  if (length == 0 || data == nullptr) {
    downloadRunning_ = false;
    return;
  }
  if (downloadLength_ + length + 2 > download_.max_size()) {
    downloadRunning_ = false;
    return;
  }
  // Cuts off the two closing zeros before appending. With 3 bytes held the buffer has 5; a chunk
  // of 4 first cuts it to 3, then grows it to 7, and the new zeros make 9 while downloadLength_ is
  // 7.
  download_.resize(downloadLength_);
  download_.insert(download_.end(), data, data + length);
  downloadLength_ += length;
  // Two zero bytes end an 8-bit as well as a 16-bit text. They are not counted in the length
  // handed out.
  download_.push_back(0);
  download_.push_back(0);
}

// Without a bind host the control fetches an absolute address itself.
bool CPluginCtl::FetchDirect(const std::string& url) {
  std::string refused;
  const std::string folder = platform::PrivateTempFolder(Brand().tempPrefix, &refused);
  if (folder.empty()) return false;
  char path[kHelperPathSize];
  std::snprintf(path, sizeof path, "%s/%sdownload.XXXXXX", folder.c_str(), Brand().tempPrefix.c_str());
  // Creates the file at once under a unique name, written back into path in place of the X's. The
  // descriptor is closed because the download and the read both work by path.
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  const bool fetched = HttpDownload(url.c_str(), path, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<uint8_t> bytes;
  if (fetched) HelperReadFile(&bytes, path);
  // Runs after a failed download too, so the temporary file does not stay behind.
  unlink(path);
  if (!bytes.empty()) OnData(bytes.data(), bytes.size());
  // Ends the download on success and failure alike. An empty file still returns true here; GetData
  // then answers 1 because no bytes arrived.
  OnData(nullptr, 0);
  return fetched;
}

int32_t CPluginCtl::GetData(const char* url, const uint8_t** data, int32_t* length) {
  const std::string address = url != nullptr ? url : "";
  // Cleared before the first early return, so a caller sees null and 0 on every path that answers
  // 1. Only the end of the method fills them in.
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  // Must come before the buffer is reset: pumping messages below can lead to a second call while
  // the first still waits, and that call must not wipe the bytes being gathered.
  if (downloadRunning_) return 1;
  // Pointers handed out by an earlier call point into this vector, so they hold only until the
  // next download starts.
  download_.assign(2, 0);
  downloadLength_ = 0;
  if (address.empty()) return 1;
  // Checked ahead of both ways of fetching, the bind host and the direct one.
  if (!PluginFetchAllowed(pageAddress_, address)) {
    Trace("Plugin - Download of '%s' refused for the page '%s'", address.c_str(), pageAddress_.c_str());
    return 1;
  }
  // Set before BindToStream, since a host may deliver everything inside that call. The end signal
  // then has already cleared the flag and the loop is not entered.
  downloadRunning_ = true;
  CComPtr<IBindHost> bindHost;
  if (Succeeded(SiteService(SID_IBindHost, IID_IBindHost, &bindHost))) {
    auto* callback = new (std::nothrow) CBindCallback(this);
    if (callback == nullptr) {
      downloadRunning_ = false;
      return 1;
    }
    CBstr wide(address);
    const HRESULT hr = bindHost->BindToStream(wide.get(), callback);
    if (Failed(hr)) {
      // Detached as well as released: the host may have kept a reference, and its late events must
      // not reach the control.
      callback->Detach();
      callback->Release();
      downloadRunning_ = false;
      return 1;
    }
    CComPtr<IMessagePump> pump;
    // The pump is optional, so the result is not checked; without one the loop just sleeps between
    // its looks at the flag.
    SiteService(SID_SMessagePump, IID_IMessagePump, &pump);
    for (int step = 0; downloadRunning_ && step < kDownloadSteps; ++step) {
      if (pump) pump->PumpMessage();
      // Looks at the flag again because the pump may just have delivered the end; this saves a
      // needless last sleep of 333 ms.
      if (downloadRunning_) std::this_thread::sleep_for(kDownloadStep);
    }
    // After the time limit the host may still be sending. Detach keeps those chunks out of a
    // buffer whose address is about to be handed to the caller.
    callback->Detach();
    callback->Release();
    downloadRunning_ = false;
  } else if (address.find("://") == std::string::npos || !FetchDirect(address)) {
    // Reached for a relative address, which cannot be resolved without a bind host, and for a
    // direct fetch that failed.
    downloadRunning_ = false;
    return 1;
  }
  if (downloadLength_ == 0) return 1;
  if (data != nullptr) *data = download_.data();
  if (length != nullptr) *length = static_cast<int32_t>(downloadLength_);
  return 0;
}

// ---- post ----

int32_t CPluginCtl::PostData(const char* url, const char* windowName, const uint8_t* body, int32_t length) {
  // An empty post is allowed, and its body may then be null. Failures are answered with -1 here,
  // where GetData uses 1.
  if (!site_ || length < 0 || (body == nullptr && length > 0)) return -1;
  CComPtr<IWebBrowser2> browser;
  if (Failed(SiteService(SID_SWebBrowserApp, IID_IWebBrowser2, &browser))) return -1;
  const std::string target = url != nullptr ? url : "";
  const std::string window = windowName != nullptr ? windowName : "";
  // A relative address goes to the folder of the current location.
  std::string resolved = target;
  if (target.find("://") == std::string::npos) {
    CBstr location;
    browser->get_LocationURL(location.Out());
    const std::string current = location.Utf8();
    // Keeps the location up to and including its last slash: at /app/page.htm the target done.cgi
    // becomes /app/done.cgi. With no slash, or no location, the target is used as it is.
    const size_t slash = current.rfind('/');
    resolved = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
  }
  CVariant postData;
  // Navigate expects the body of a post as a variant holding a byte array; the content type
  // travels separately in the headers.
  postData.vt = VT_ARRAY | VT_UI1;
  postData.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(length));
  if (postData.parray == nullptr) return -1;
  if (length > 0) std::memcpy(postData.parray->pvData, body, static_cast<size_t>(length));
  CVariant targetFrame(window);
  CVariant headers("Content-type: application/x-www-form-urlencoded\r\n");
  CBstr address(resolved);
  // Registers the browser for the lookup of target names, so it must precede Navigate, which is
  // given the window name as its target frame. Each later step runs only if the one before
  // succeeded.
  HRESULT hr = browser->put_RegisterAsBrowser(VARIANT_TRUE);
  if (Succeeded(hr)) hr = browser->Navigate(address.get(), nullptr, &targetFrame, &postData, &headers);
  if (Succeeded(hr) && StringCompareNoCase(window.c_str(), "_self") == 0)
    hr = browser->put_Visible(VARIANT_TRUE);
  return Succeeded(hr) ? 0 : -1;
}

// ---- view and window: nothing is drawn ----

HRESULT CPluginCtl::Draw(uint32_t, void*, const RECT*) { return S_OK; }
HRESULT CPluginCtl::GetExtent(uint32_t, int32_t* width, int32_t* height) {
  if (width == nullptr || height == nullptr) return E_POINTER;
  *width = *height = 0;
  return S_OK;
}
HRESULT CPluginCtl::GetViewStatus(uint32_t* status) {
  if (status == nullptr) return E_POINTER;
  *status = 0;
  return S_OK;
}

HRESULT CPluginCtl::GetWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = window_.get();
  // A control without a window reports failure but still writes 0 to the caller's variable.
  return *window != 0 ? S_OK : E_FAIL;
}
HRESULT CPluginCtl::ContextSensitiveHelp(int32_t) { return E_NOTIMPL; }
HRESULT CPluginCtl::InPlaceDeactivate() {
  inPlaceActive_ = false;
  window_.Destroy();
  return S_OK;
}
HRESULT CPluginCtl::UIDeactivate() { return S_OK; }
HRESULT CPluginCtl::SetObjectRects(const RECT* position, const RECT*) {
  if (position != nullptr) WindowMove(window_.get(), *position);
  return S_OK;
}
HRESULT CPluginCtl::ReactivateAndUndo() { return E_NOTIMPL; }
HRESULT CPluginCtl::OnWindowMessage(uint32_t, uintptr_t, intptr_t, intptr_t*) { return S_FALSE; }
HRESULT CPluginCtl::TranslateAccelerator(void*) { return S_FALSE; }
HRESULT CPluginCtl::OnFrameWindowActivate(int32_t) { return S_OK; }
HRESULT CPluginCtl::OnDocWindowActivate(int32_t) { return S_OK; }
HRESULT CPluginCtl::EnableModeless(int32_t) { return S_OK; }

HRESULT CPluginCtl::GetControlInfo(void*) { return E_NOTIMPL; }
HRESULT CPluginCtl::OnMnemonic(void*) { return E_NOTIMPL; }
HRESULT CPluginCtl::OnAmbientPropertyChange(DISPID) { return S_OK; }
HRESULT CPluginCtl::FreezeEvents(int32_t freeze) {
  // Counts instead of toggling, so nested freezes need as many thaws.
  freeze_ += freeze != 0 ? 1 : -1;
  return S_OK;
}

// ---- IOleObject ----

HRESULT CPluginCtl::SetClientSite(IOleClientSite* site) {
  // A null site drops the old one, after which SiteService fails and the control is without host
  // services.
  site_ = CComPtr<IOleClientSite>(site);
  return S_OK;
}

HRESULT CPluginCtl::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return E_POINTER;
  *site = site_.get();
  // get() only lends the pointer, and the caller will release what it receives, so a reference is
  // added for it. With no site the answer is S_OK and null.
  if (*site != nullptr) (*site)->AddRef();
  return S_OK;
}

HRESULT CPluginCtl::Close(uint32_t) { return InPlaceDeactivate(); }

// A host that gives no parent gets a control without a window.
HRESULT CPluginCtl::InPlaceActivate(int32_t verb, const RECT* position) {
  inPlaceActive_ = true;
  if (parentWindow_ != 0)
    window_.Create(parentWindow_, kWindowStyle, position != nullptr ? *position : RECT{});
  if (site_) site_->ShowObject();
  // The other accepted verbs show the control without running a command.
  if (verb == OLEIVERB_INPLACEACTIVATE) {
    // The pending command stays, so each such activation runs it again.
    const char* pending = web_.GetPendingAction();
    if (pending != nullptr) {
      // Copied because the text belongs to web_, which is about to run the command and may change
      // it. The command's result is dropped, so activation succeeds either way.
      const std::string command = pending;
      web_.Invoke(command.c_str());
    }
  }
  return S_OK;
}

HRESULT CPluginCtl::DoVerb(int32_t verb, IOleClientSite* site, int32_t, HWND parent, const RECT* position) {
  // The site passed with the verb is only a fallback; one set earlier through SetClientSite is
  // kept.
  if (site != nullptr && !site_) SetClientSite(site);
  // Stored before the verb is looked at, because InPlaceActivate reads it to decide whether to
  // create a window.
  parentWindow_ = parent;
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_UIACTIVATE:
    case OLEIVERB_INPLACEACTIVATE:
      return InPlaceActivate(verb, position);
    default:
      return E_NOTIMPL;
  }
}

HRESULT CPluginCtl::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

HRESULT CPluginCtl::GetMiscStatus(uint32_t, uint32_t* status) {
  // OLEMISC_SETCLIENTSITEFIRST asks the host to set the site before it loads the state. The order
  // counts here: a property set without a site would report the unknown page, and that report is
  // not made again.
  if (status == nullptr) return E_POINTER;
  *status = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT |
            OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
  return S_OK;
}

// ---- persistence ----

HRESULT CPluginCtl::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_PluginCtl;
  return S_OK;
}

HRESULT CPluginCtl::IsDirty() { return S_FALSE; }
HRESULT CPluginCtl::InitNew() { return S_OK; }

HRESULT CPluginCtl::Load(IStream* stream) {
  // Both forms of Load and Save use the same map, built from the property list, so a property
  // added there joins persistence, type information and accessors together.
  return PropertyMapLoadStream(static_cast<IPluginCtl*>(this), kPropertyMap, stream);
}

HRESULT CPluginCtl::Save(IStream* stream, int32_t) {
  return PropertyMapSaveStream(static_cast<IPluginCtl*>(this), kPropertyMap, stream);
}

HRESULT CPluginCtl::GetSizeMax(uint64_t* size) {
  if (size == nullptr) return E_POINTER;
  *size = 0;
  return E_NOTIMPL;
}

HRESULT CPluginCtl::Load(IPropertyBag* bag, IErrorLog*) {
  return PropertyMapLoad(static_cast<IPluginCtl*>(this), kPropertyMap, bag);
}

HRESULT CPluginCtl::Save(IPropertyBag* bag, int32_t, int32_t) {
  return PropertyMapSave(static_cast<IPluginCtl*>(this), kPropertyMap, bag);
}

HRESULT CPluginCtl::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (!(iid == IID_IPropertyNotifySink)) return CONNECT_E_NOCONNECTION;
  // The reference given out is counted on the control, so a client that holds the point keeps the
  // whole control alive.
  return notifyPoint_->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(point));
}
