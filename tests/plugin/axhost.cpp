// A COM container for tests, playing the browser a control lives in: it
// loads an in-process server, gets the control's class object through
// DllGetClassObject, gives the control a client site whose services are a
// browser (the page's address; navigations recorded with their posted
// bodies) and a bind host (loopback http through libcurl, relative
// addresses resolved against the page, data delivered in chunks as the
// container's messages are pumped), loads PARAMs as a property bag and
// drives puts, gets and methods through IDispatch by name.
//
//   axhost LIBRARY [SCRIPT|-]
//
// Script lines (values run to the end of the line; "\n", "\t", "\\" and
// "\xNN" stand for their bytes; '#' starts a comment line):
//   page URL | page -        the page's address (none: the browser gives none)
//   nosite                   the next control gets no client site
//   nobind                   the site offers no bind host from now on
//   param NAME VALUE         a PARAM of the OBJECT element, in page order
//   create                   makes the control, sets the site, loads the PARAMs
//                            -> "create=HRESULT"
//   frame L T R B | frame -  the position the next activations give, under the
//                            container's window; "-": no parent and no position
//                            (default: the container's window, no position)
//   activate [VERB]          IOleObject::DoVerb (default -5, in place) -> "activate=HRESULT"
//   deactivate               IOleInPlaceObject::InPlaceDeactivate -> "deactivate=HRESULT"
//   close                    IOleObject::Close -> "close=HRESULT"
//   window                   IOleWindow::GetWindow of the in-place object, the same
//                            through the active object -> "window=HRESULT" and, for a
//                            window, " parent=container|HANDLE style=0xNNNNNNNN
//                            position=L,T,R,B same=1|0"
//   typeinfo                 IDispatch's type information: "typeinfo count=N
//                            0=HRESULT 1=HRESULT", then its library, each type and
//                            each function of the interface (tests/plugin/type_text.h)
//   put NAME VALUE | putnull NAME
//                            a property put by name -> "put NAME=HRESULT"
//   get NAME                 a property get -> "get NAME=VALUE" ("(null)" for none)
//   call METHOD ARG...       a method by name, arguments separated by '|'
//                            -> "call METHOD=RESULT"
//   chunk N                  the bind host delivers N bytes a message (default 4096)
//   release                  releases the control -> "release unload=HRESULT"
//   query IID                QueryInterface -> "query IID=HRESULT"
//   misc                     IOleObject::GetMiscStatus -> "misc=VALUE"
//   stream                   saves to a stream and loads a new control from it
//                            -> "stream=HRESULT bytes=N"
// Records: "bind URL", "pump N", "navigate url=U target=T headers=H
// length=N body=TEXT", "register-as-browser", "visible". Exit status 0, or
// 2 when the library or the script cannot be read.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/module.h"
#include "platform/com/ole.h"
#include "platform/com/persist.h"
#include "tests/plugin/host_text.h"
#include "tests/plugin/type_text.h"

using namespace com;

namespace {

const CLSID kClsid = GuidOf("{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}");

// The cast to unsigned keeps a failure code, which is negative as an HRESULT, at eight digits:
// E_FAIL shows as 0x80004005.
std::string Hr(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Shared base of the container's COM objects. A derived class matches its own interfaces first and
// falls back to this QueryInterface, which clears the out pointer and refuses. The count is kept
// only for its return values: reaching zero destroys nothing.
template <class Base>
class CObject : public Base {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }  // the container's objects live on the stack

 protected:
  // Protected and not virtual, so that code outside the class hierarchy cannot delete an object
  // through a CObject pointer.
  ~CObject() = default;
  ULONG references_ = 1;
};

// The page state here is set by the script's "page" line and read from two sides: by the control
// through get_LocationURL and by CBindHost when it resolves a relative address.
class CBrowser final : public CObject<IWebBrowser2> {
 public:
  std::string page;
  bool hasPage = false;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IWebBrowser2) {
      *object = static_cast<IWebBrowser2*>(this);
      AddRef();
      return S_OK;
    }
    return CObject::QueryInterface(iid, object);
  }
  // Without a page the out string is set to null and the call fails, which is how a script plays a
  // browser that does not tell its address. With a page the new string passes to the caller, as
  // usual for a BSTR out parameter.
  HRESULT get_LocationURL(BSTR* url) override {
    if (url == nullptr) return E_POINTER;
    *url = hasPage ? BstrFromUtf8(page) : nullptr;
    return hasPage ? S_OK : E_FAIL;
  }
  // Only records the request; no page is loaded and the page address stays as it was. Target and
  // headers count as empty unless they hold a BSTR.
  HRESULT Navigate(BSTR url, VARIANT*, VARIANT* target, VARIANT* postData, VARIANT* headers) override {
    std::string body;
    // The body is read only from an array of bytes. A variant of another type gives length=0 in
    // the record.
    if (postData != nullptr && postData->vt == (VT_ARRAY | VT_UI1)) {
      const auto bytes = SafeArrayBytes(postData->parray);
      body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const std::string frame = target != nullptr && target->vt == VT_BSTR ? BstrToUtf8(target->bstrVal) : "";
    const std::string head = headers != nullptr && headers->vt == VT_BSTR ? BstrToUtf8(headers->bstrVal) : "";
    std::cout << "navigate url=" << Show(BstrToUtf8(url)) << " target=" << Show(frame)
              << " headers=" << Show(head) << " length=" << body.size() << " body=" << Show(body)
              << std::endl;
    return S_OK;
  }
  HRESULT put_RegisterAsBrowser(VARIANT_BOOL value) override {
    std::cout << "register-as-browser " << (value != VARIANT_FALSE ? 1 : 0) << std::endl;
    return S_OK;
  }
  HRESULT put_Visible(VARIANT_BOOL value) override {
    std::cout << "visible " << (value != VARIANT_FALSE ? 1 : 0) << std::endl;
    return S_OK;
  }
};

// Fetched at bind time; each pumped message hands one chunk on.
class CBindHost final : public CObject<IBindHost>, public IMessagePump {
 public:
  // The browser is held by reference, so a "page" line that comes later applies to the next bind
  // without telling this object.
  explicit CBindHost(const CBrowser& browser) : browser_(browser) {}
  // Read afresh at each pumped message, so a "chunk" line also changes the pace of transfers
  // already queued.
  size_t chunk = 4096;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IBindHost) {
      *object = static_cast<IBindHost*>(this);
      AddRef();
      return S_OK;
    }
    // The cast selects the second base's part of the object. Storing the pointer for IBindHost
    // instead would make the caller use the wrong virtual table.
    if (iid == IID_IMessagePump) {
      *object = static_cast<IMessagePump*>(this);
      AddRef();
      return S_OK;
    }
    return CObject::QueryInterface(iid, object);
  }
  // IUnknown is inherited through both interfaces. These two overrides serve both of them, so
  // references taken through either one share a single count.
  ULONG AddRef() override { return CObject::AddRef(); }
  ULONG Release() override { return CObject::Release(); }

  // Fetches the whole body before it returns, but hands none of it over: the job waits in the
  // queue until PumpMessage delivers it. A failed fetch still returns S_OK here, and the callback
  // learns of it from OnStopBinding.
  HRESULT BindToStream(LPOLESTR url, IBindStatusCallback* callback) override {
    if (callback == nullptr) return E_POINTER;
    std::string address = Utf16ToUtf8(url != nullptr ? std::u16string_view(url) : std::u16string_view());
    // An address without "://" replaces what follows the page's last slash: with a page ending in
    // /dir/page.html, data.txt becomes /dir/data.txt. Without a page there is nothing to resolve
    // against and the bind fails before the callback is called.
    if (address.find("://") == std::string::npos) {
      const size_t slash = browser_.page.rfind('/');
      if (!browser_.hasPage || slash == std::string::npos) return E_FAIL;
      address = browser_.page.substr(0, slash + 1) + address;
    }
    // The callback's flags go into the record only; they do not change how the data is fetched.
    // Zero is shown if the callback leaves them alone.
    uint32_t flags = 0;
    callback->GetBindInfo(&flags);
    std::cout << "bind " << Show(address) << " flags=" << Hr(static_cast<HRESULT>(flags)) << std::endl;
    Job job;
    // The job keeps the callback beyond this call, because its data and its end are reported from
    // later PumpMessage calls.
    job.callback = CComPtr<IBindStatusCallback>(callback);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &job.data);
    // Makes libcurl fail on HTTP statuses of 400 and above; otherwise the text of an error page
    // would reach the control as data.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    job.result = curl_easy_perform(curl) == CURLE_OK ? S_OK : E_FAIL;
    curl_easy_cleanup(curl);
    // Bytes that came in before a failure are dropped, so that the first message pumped for such a
    // job goes straight to OnStopBinding.
    if (Failed(job.result)) job.data.clear();
    // The start is reported inside the bind call, before the job is in the queue, so it precedes
    // the data and the stop.
    callback->OnStartBinding();
    jobs_.push_back(std::move(job));
    return S_OK;
  }

  // Does one step for the oldest job: hands on a chunk or, when all bytes are gone, ends the job.
  // S_FALSE means that no job is waiting. With 10000 bytes and a chunk of 4096, three calls
  // deliver 4096, 4096 and 1808 bytes and a fourth reports the stop.
  HRESULT PumpMessage() override {
    if (jobs_.empty()) return S_FALSE;
    Job& job = jobs_.front();
    ++pumped_;
    if (job.at < job.data.size()) {
      const size_t n = std::min(chunk, job.data.size() - job.at);
      job.callback->OnDataAvailable(reinterpret_cast<const uint8_t*>(job.data.data() + job.at),
                                    static_cast<uint32_t>(n));
      job.at += n;
      return S_OK;
    }
    // Callback and result are taken out before the job is removed, since pop_front destroys what
    // the reference refers to. The job is gone before OnStopBinding runs, so a callback that binds
    // or pumps again finds the queue in order.
    CComPtr<IBindStatusCallback> callback = job.callback;
    const HRESULT result = job.result;
    jobs_.pop_front();
    std::cout << "pump " << pumped_ << std::endl;
    callback->OnStopBinding(result);
    return S_OK;
  }

 private:
  struct Job {
    CComPtr<IBindStatusCallback> callback;
    std::string data;
    size_t at = 0;
    HRESULT result = S_OK;
  };
  const CBrowser& browser_;
  std::deque<Job> jobs_;
  // Runs on over all jobs and is not reset, so the "pump" record of a second transfer includes the
  // messages of the first.
  int pumped_ = 0;
};

// The client site itself just agrees to what the control asks. Its use is QueryService, through
// which the control reaches the browser, the bind host and the message pump.
class CSite final : public CObject<IOleClientSite>, public IServiceProvider {
 public:
  CSite(CBrowser& browser, CBindHost& bindHost) : browser_(browser), bindHost_(bindHost) {}
  // Cleared by "nobind"; nothing sets it again, so it holds for the rest of the script.
  bool bind = true;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IOleClientSite) {
      *object = static_cast<IOleClientSite*>(this);
      AddRef();
      return S_OK;
    }
    if (iid == IID_IServiceProvider) {
      *object = static_cast<IServiceProvider*>(this);
      AddRef();
      return S_OK;
    }
    return CObject::QueryInterface(iid, object);
  }
  ULONG AddRef() override { return CObject::AddRef(); }
  ULONG Release() override { return CObject::Release(); }
  HRESULT SaveObject() override { return S_OK; }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(int32_t) override { return S_OK; }
  HRESULT QueryService(REFGUID service, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The browser stays available after "nobind". The bind host and the pump go together, as both
    // are the same object and the pump is what moves the bind host's queue.
    if (service == SID_SWebBrowserApp) return browser_.QueryInterface(iid, object);
    if ((service == SID_IBindHost || service == SID_SMessagePump) && bind)
      return bindHost_.QueryInterface(iid, object);
    return E_NOINTERFACE;
  }

 private:
  CBrowser& browser_;
  CBindHost& bindHost_;
};

// Holds the control and the objects it talks to, and carries out the script one line at a time.
// State set by one line, such as PARAMs or the frame, waits here for the later line that uses it.
class CContainer {
 public:
  explicit CContainer(void* library) : bindHost_(browser_), site_(browser_, bindHost_) {
    // dlsym gives null for an absent export. The caller has to check Bound() before Run, because
    // "create", "stream" and "release" call these pointers without a test.
    getClassObject_ = reinterpret_cast<DllGetClassObjectProc>(dlsym(library, "DllGetClassObject"));
    canUnloadNow_ = reinterpret_cast<DllCanUnloadNowProc>(dlsym(library, "DllCanUnloadNow"));
    // Serves as the parent for activations and as the reference by which the "window" line tells
    // "container" from another handle.
    window_.Create(0, WS_OVERLAPPED | WS_VISIBLE, {0, 0, 1024, 768});
  }
  bool Bound() const { return getClassObject_ != nullptr && canUnloadNow_ != nullptr; }

  // Cuts the line at its first blank into verb and rest, and the rest at its next blank into a
  // name and a value. In "put Title a b" the name is "Title" and the value "a b", blanks included.
  void Run(const std::string& line) {
    const size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    const size_t second = rest.find(' ');
    const std::string first = Unescape(rest.substr(0, second));
    const std::string value = second == std::string::npos ? "" : Unescape(rest.substr(second + 1));
    if (verb == "page") {
      browser_.hasPage = rest != "-";
      browser_.page = browser_.hasPage ? Unescape(rest) : "";
    } else if (verb == "nosite") {
      withSite_ = false;
    } else if (verb == "nobind") {
      site_.bind = false;
    } else if (verb == "param") {
      // PARAMs gather here until the next "create" that gets as far as loading them.
      params_.emplace_back(first, value);
    } else if (verb == "chunk") {
      bindHost_.chunk = std::stoul(rest);
    } else if (verb == "create") {
      const HRESULT hr = Create();
      std::cout << "create=" << Hr(hr) << std::endl;
    } else if (verb == "frame") {
      // "-" takes away the parent and the position. A line whose four numbers cannot all be read
      // keeps the container as parent but gives no position, even if some coordinates were already
      // stored.
      parent_ = rest != "-";
      hasPosition_ = false;
      std::istringstream numbers(rest);
      if (parent_ && numbers >> position_.left >> position_.top >> position_.right >> position_.bottom)
        hasPosition_ = true;
    } else if (verb == "activate") {
      CComPtr<IOleObject> object;
      // If the control lacks the interface, the code of the failed query is printed as the
      // activation's result and no verb runs. The site is passed to DoVerb even for a control
      // created after "nosite".
      HRESULT hr = control_.QueryInto(IID_IOleObject, &object);
      if (Succeeded(hr))
        hr = object->DoVerb(rest.empty() ? OLEIVERB_INPLACEACTIVATE : std::stoi(rest), &site_, 0,
                            parent_ ? window_.get() : 0, hasPosition_ ? &position_ : nullptr);
      std::cout << "activate=" << Hr(hr) << std::endl;
    } else if (verb == "deactivate") {
      CComPtr<IOleInPlaceObject> object;
      HRESULT hr = control_.QueryInto(IID_IOleInPlaceObject, &object);
      if (Succeeded(hr)) hr = object->InPlaceDeactivate();
      std::cout << "deactivate=" << Hr(hr) << std::endl;
    } else if (verb == "close") {
      CComPtr<IOleObject> object;
      HRESULT hr = control_.QueryInto(IID_IOleObject, &object);
      if (Succeeded(hr)) hr = object->Close(0);
      std::cout << "close=" << Hr(hr) << std::endl;
    } else if (verb == "window") {
      Window();
    } else if (verb == "typeinfo") {
      TypeInfo();
    } else if (verb == "put" || verb == "putnull") {
      // A null pointer, not an empty string, tells Put to send a null BSTR; "put NAME" without a
      // value sends an empty string.
      const HRESULT hr = Put(first, verb == "put" ? &value : nullptr);
      std::cout << "put " << first << "=" << Hr(hr) << std::endl;
    } else if (verb == "get") {
      CVariant result;
      const HRESULT hr = DispatchCallByName(Dispatch(), first, DISPATCH_PROPERTYGET, {}, &result);
      std::cout << "get " << first << "=" << (Failed(hr) ? Hr(hr) : Text(result)) << std::endl;
    } else if (verb == "call") {
      // The arguments are split before their escapes are decoded, so "\x7C" puts a literal bar
      // into an argument without starting a new one.
      std::vector<std::string> arguments =
          second == std::string::npos ? std::vector<std::string>{} : Split(rest.substr(second + 1), '|');
      CVariant result;
      const HRESULT hr = DispatchCallByName(Dispatch(), first, DISPATCH_METHOD, arguments, &result);
      std::cout << "call " << first << "=" << (Failed(hr) ? Hr(hr) : Text(result)) << std::endl;
    } else if (verb == "query") {
      GUID iid;
      GuidFromString(rest, &iid);
      CComPtr<IUnknown> other;
      std::cout << "query " << rest << "=" << Hr(control_.QueryInto(iid, &other)) << std::endl;
    } else if (verb == "misc") {
      CComPtr<IOleObject> object;
      // Zero is printed when the control has no IOleObject.
      uint32_t status = 0;
      if (Succeeded(control_.QueryInto(IID_IOleObject, &object))) object->GetMiscStatus(1, &status);
      std::cout << "misc=" << status << std::endl;
    } else if (verb == "stream") {
      Stream();
    } else if (verb == "release") {
      // Both references have to go before the library is asked whether it can unload, since an
      // object still held would keep it in use. 0x00000000 then means yes and 0x00000001 no.
      dispatch_.Reset();
      control_.Reset();
      std::cout << "release unload=" << Hr(canUnloadNow_()) << std::endl;
    } else {
      std::cout << "unknown line: " << line << std::endl;
    }
  }

 private:
  // Keeps a null string, shown as "(null)", apart from an empty one, shown as nothing. Types other
  // than integer, string and empty appear only by number.
  static std::string Text(const VARIANT& v) {
    if (v.vt == VT_I4) return std::to_string(v.lVal);
    if (v.vt == VT_BSTR) return v.bstrVal == nullptr ? "(null)" : Show(BstrToUtf8(v.bstrVal));
    if (v.vt == VT_EMPTY) return "(empty)";
    return "(type " + std::to_string(v.vt) + ")";
  }

  // Queries afresh each time, so the answer belongs to the current control even after "create" or
  // "stream" replaced it. The pointer is borrowed from dispatch_: callers must not release it, and
  // the next call of this method ends its validity.
  IDispatch* Dispatch() {
    dispatch_.Reset();
    control_.QueryInto(IID_IDispatch, &dispatch_);
    return dispatch_.get();
  }

  // DispatchCallByName takes its arguments as strings and has no way to express a null one, so
  // that case looks up the name and builds the Invoke call by hand.
  HRESULT Put(const std::string& name, const std::string* value) {
    IDispatch* target = Dispatch();
    if (target == nullptr) return E_POINTER;
    if (value != nullptr) return DispatchCallByName(target, name, DISPATCH_PROPERTYPUT, {*value}, nullptr);
    CBstr wide(name);
    LPOLESTR names[] = {wide.get()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (Failed(hr)) return hr;
    VARIANT none;
    none.vt = VT_BSTR;
    none.bstrVal = nullptr;
    // Automation requires the new value of a property put to be passed as a named argument with
    // this id.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params;
    params.rgvarg = &none;
    params.cArgs = 1;
    params.rgdispidNamedArgs = &named;
    params.cNamedArgs = 1;
    return target->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
  }

  // The order is class object, instance, client site, PARAMs. The site comes before Load so that a
  // control can already reach the browser and the bind host while it reads its properties.
  HRESULT Create() {
    CComPtr<IClassFactory> factory;
    HRESULT hr = getClassObject_(kClsid, IID_IClassFactory, factory.OutVoid());
    if (Failed(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IUnknown, control_.OutVoid());
    if (Failed(hr)) return hr;
    if (withSite_) {
      CComPtr<IOleObject> object;
      hr = control_.QueryInto(IID_IOleObject, &object);
      if (Succeeded(hr)) hr = object->SetClientSite(&site_);
      if (Failed(hr)) return hr;
    }
    // "nosite" holds for one control, so the default returns once the instance exists.
    withSite_ = true;
    // Without PARAMs the property bag interface is not even queried, and no "bag asked" record
    // appears.
    if (params_.empty()) return S_OK;
    CComPtr<IPersistPropertyBag> persist;
    hr = control_.QueryInto(IID_IPersistPropertyBag, &persist);
    if (Failed(hr)) return hr;
    CPropertyBag* bag = CPropertyBag::Create();
    for (const auto& [name, text] : params_) bag->Add(name, text);
    // Emptied before Load, so the PARAMs do not carry over to the next control even if loading
    // fails.
    params_.clear();
    hr = persist->Load(bag, nullptr);
    // Shows the names the bag reports as asked for, joined by commas. The bag is released only
    // after this, because Asked() reads from it.
    std::string asked;
    for (const std::string& name : bag->Asked()) asked += (asked.empty() ? "" : ",") + name;
    std::cout << "bag asked=" << asked << std::endl;
    bag->Release();
    return hr;
  }

  // Gets the window by two ways and compares them. The printed result comes from the in-place
  // object alone; if the active object gives no window, the record says same=0.
  void Window() {
    CComPtr<IOleInPlaceObject> inPlace;
    CComPtr<IOleInPlaceActiveObject> active;
    HWND window = 0;
    HWND same = 0;
    HRESULT hr = control_.QueryInto(IID_IOleInPlaceObject, &inPlace);
    if (Succeeded(hr)) hr = inPlace->GetWindow(&window);
    if (Succeeded(control_.QueryInto(IID_IOleInPlaceActiveObject, &active))) active->GetWindow(&same);
    std::cout << "window=" << Hr(hr);
    if (window != 0) {
      const HWND parent = WindowParent(window);
      const RECT r = WindowPosition(window);
      std::cout << " parent=" << (parent == window_.get() ? std::string("container") : std::to_string(parent))
                << " style=" << Hr(static_cast<HRESULT>(WindowStyle(window))) << " position=" << r.left << ","
                << r.top << "," << r.right << "," << r.bottom << " same=" << (same == window ? 1 : 0);
    } else {
      std::cout << " handle=0";
    }
    std::cout << std::endl;
  }

  void TypeInfo() {
    IDispatch* dispatch = Dispatch();
    uint32_t count = 0;
    CComPtr<ITypeInfo> info;
    CComPtr<ITypeInfo> beyond;
    if (dispatch == nullptr || Failed(dispatch->GetTypeInfoCount(&count))) {
      std::cout << "typeinfo none" << std::endl;
      return;
    }
    const HRESULT first = dispatch->GetTypeInfo(0, 0, info.Out());
    // Index 1 is asked for as well, to record how the control answers beyond its first type
    // information.
    const HRESULT second = dispatch->GetTypeInfo(1, 0, beyond.Out());
    std::cout << "typeinfo count=" << count << " 0=" << Hr(first) << " 1=" << Hr(second) << std::endl;
    CComPtr<ITypeLib> library;
    // Receives the position of the interface within its library, printed as "interface=".
    uint32_t index = 0;
    if (!info || Failed(info->GetContainingTypeLib(library.Out(), &index))) return;
    std::cout << LibraryLine(library.get()) << " interface=" << index << std::endl;
    for (uint32_t i = 0; i < library->GetTypeInfoCount(); ++i) {
      CComPtr<ITypeInfo> type;
      if (Succeeded(library->GetTypeInfo(i, type.Out()))) std::cout << TypeLine(type.get()) << std::endl;
    }
    TYPEATTR* attributes = nullptr;
    if (Failed(info->GetTypeAttr(&attributes))) return;
    // The count is copied out because the attributes belong to the type information and may not be
    // read after ReleaseTypeAttr.
    const uint16_t functions = attributes->cFuncs;
    info->ReleaseTypeAttr(attributes);
    for (uint32_t i = 0; i < functions; ++i)
      std::cout << "function " << FunctionLine(info.get(), i) << std::endl;
  }

  // Saves the current control and puts a new one, loaded from the saved bytes, in its place, so
  // later script lines drive the copy. The copy gets no client site and no PARAMs; what it knows
  // comes from the stream.
  void Stream() {
    CComPtr<IPersistStreamInit> persist;
    HRESULT hr = control_.QueryInto(IID_IPersistStreamInit, &persist);
    CMemoryStream* stream = CMemoryStream::Create();
    if (Succeeded(hr)) hr = persist->Save(stream, 1);
    // Taken before anything is loaded, so the record shows what Save wrote, also when a later step
    // fails.
    const size_t bytes = stream->Bytes().size();
    if (Succeeded(hr)) {
      // Saving leaves the position behind the written bytes; Load has to start at the first one.
      stream->Rewind();
      CComPtr<IClassFactory> factory;
      getClassObject_(kClsid, IID_IClassFactory, factory.OutVoid());
      CComPtr<IPersistStreamInit> loaded;
      hr = factory->CreateInstance(nullptr, IID_IUnknown, control_.OutVoid());
      if (Succeeded(hr)) hr = control_.QueryInto(IID_IPersistStreamInit, &loaded);
      if (Succeeded(hr)) hr = loaded->Load(stream);
    }
    stream->Release();
    std::cout << "stream=" << Hr(hr) << " bytes=" << bytes << std::endl;
  }

  DllGetClassObjectProc getClassObject_ = nullptr;
  DllCanUnloadNowProc canUnloadNow_ = nullptr;
  // The order of these members matters: bindHost_ refers to browser_, and site_ to both. They are
  // also declared before control_ and dispatch_, so they are destroyed later and a control that
  // still holds them can release them.
  CBrowser browser_;
  CBindHost bindHost_;
  CSite site_;
  bool withSite_ = true;
  std::vector<std::pair<std::string, std::string>> params_;
  CComPtr<IUnknown> control_;
  CComPtr<IDispatch> dispatch_;
  CWindow window_;
  bool parent_ = true;
  bool hasPosition_ = false;
  RECT position_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: axhost LIBRARY [SCRIPT|-]" << std::endl;
    return 2;
  }
  // RTLD_NOW resolves every symbol at once, so an unresolved function shows as a load error here
  // and not in the middle of a script. The library is not closed again, which keeps its code in
  // place while the container is torn down.
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "axhost: " << dlerror() << std::endl;
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::ifstream file;
  std::istream* in = &std::cin;
  if (argc > 2 && std::string(argv[2]) != "-") {
    file.open(argv[2]);
    if (!file) return 2;
    in = &file;
  }
  int status = 0;
  {
    // The inner block destroys the container, and with it a control the script did not release,
    // before curl_global_cleanup.
    CContainer container(library);
    if (!container.Bound()) {
      std::cerr << "axhost: no DllGetClassObject" << std::endl;
      return 2;
    }
    std::string line;
    while (std::getline(*in, line)) {
      if (line.empty() || line[0] == '#') continue;
      container.Run(line);
    }
  }
  curl_global_cleanup();
  return status;
}
