// The browser's control: the COM class PluginCtl, through which a page
// drives the main library's plug-in interface. Each control is one CWeb
// and so one plug-in object of the main library; it fetches the data a
// page names through its container's bind host and posts results through
// the container's browser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admin/web/web.h"
#include "platform/com/ole.h"
#include "platform/com/persist.h"
#include "platform/com/typeinfo.h"
#include "platform/com/window.h"

// The dual interface: for each property in DISPID order its get and its
// put, then the four methods.
#define PLUGIN_CTL_PROPERTIES(X)                                                                    \
  X(1, ExpectedVersion)                                                                             \
  X(2, MimeType)                                                                                    \
  X(3, Format)                                                                                      \
  X(4, FileName)                                                                                    \
  X(5, WindowName) X(6, DataToBeSigned) X(7, DataURL) X(8, PostURL) X(9, SignReturnName)            \
      X(10, DataReturnName) X(11, VersionReturnName) X(12, Issuers) X(13, Subjects) X(14, ViewData) \
          X(15, Base64) X(16, URLEncode) X(17, IncludeRootCaCert) X(18, IncludeCaCert)              \
              X(19, DirectActivation) X(20, ShowDialog) X(21, Signature)

class IPluginCtl : public com::IDispatch {
 public:
#define PLUGIN_CTL_DECLARE(id, name)                     \
  virtual com::HRESULT get_##name(com::BSTR* value) = 0; \
  virtual com::HRESULT put_##name(com::BSTR value) = 0;
  PLUGIN_CTL_PROPERTIES(PLUGIN_CTL_DECLARE)
#undef PLUGIN_CTL_DECLARE
  virtual com::HRESULT GetProperty(com::BSTR name, com::BSTR* value) = 0;
  virtual com::HRESULT SetProperty(com::BSTR name, com::BSTR value) = 0;
  virtual com::HRESULT EnumProperty(com::BSTR name, com::BSTR index, com::BSTR* value) = 0;
  virtual com::HRESULT Invoke(com::BSTR name, int32_t* retVal) = 0;
  using com::IDispatch::Invoke;

 protected:
  ~IPluginCtl() = default;
};

extern const com::CLSID CLSID_PluginCtl;
extern const com::IID IID_IPluginCtl;
extern const com::GUID LIBID_PLUGINLib;

// The type library PLUGINLib: the class PluginCtl and its default
// interface IPluginCtl, read back through the control's GetTypeInfo and
// registered by the module.
const com::TypeLibDescription& PluginTypeLib();

// What the page's address leaves to its fetches: a relative address, the
// page's own origin (scheme, host, port), an [AllowedServers] key of the
// machine file; file:// only from a file:// page.
bool PluginFetchAllowed(const std::string& page, const std::string& url);

class CPluginCtl final : public IPluginCtl,
                         public com::IViewObjectEx,
                         public com::IOleInPlaceObjectWindowless,
                         public com::IOleInPlaceActiveObject,
                         public com::IOleControl,
                         public com::IOleObject,
                         public com::IPersistStreamInit,
                         public com::ISupportErrorInfo,
                         public com::IConnectionPointContainer,
                         public com::IPersistPropertyBag {
 public:
  // The class factory's creation function.
  static com::HRESULT Create(com::IUnknown* outer, com::REFIID iid, void** object);

  // The Server that stands for a page whose address the browser does not
  // give: not empty, so the main library refuses the guarded names.
  static constexpr const char* kUnknownPage = "about:unknown";

  // IUnknown: through the outer object when aggregated.
  com::HRESULT QueryInterface(com::REFIID iid, void** object) override;
  com::ULONG AddRef() override;
  com::ULONG Release() override;

  // IDispatch
  com::HRESULT GetTypeInfoCount(uint32_t* count) override;
  com::HRESULT GetTypeInfo(uint32_t index, com::LCID locale, com::ITypeInfo** typeInfo) override;
  com::HRESULT GetIDsOfNames(com::REFIID iid, com::LPOLESTR* names, uint32_t count, com::LCID locale,
                             com::DISPID* ids) override;
  com::HRESULT Invoke(com::DISPID id, com::REFIID iid, com::LCID locale, uint16_t flags,
                      com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* exception,
                      uint32_t* argumentError) override;

  // IPluginCtl
#define PLUGIN_CTL_OVERRIDE(id, name)                 \
  com::HRESULT get_##name(com::BSTR* value) override; \
  com::HRESULT put_##name(com::BSTR value) override;
  PLUGIN_CTL_PROPERTIES(PLUGIN_CTL_OVERRIDE)
#undef PLUGIN_CTL_OVERRIDE
  com::HRESULT GetProperty(com::BSTR name, com::BSTR* value) override;
  com::HRESULT SetProperty(com::BSTR name, com::BSTR value) override;
  com::HRESULT EnumProperty(com::BSTR name, com::BSTR index, com::BSTR* value) override;
  com::HRESULT Invoke(com::BSTR name, int32_t* retVal) override;

  // ISupportErrorInfo, then the control's own operations.
  com::HRESULT InterfaceSupportsErrorInfo(com::REFIID iid) override;
  com::HRESULT DoSetProperty(com::BSTR name, com::BSTR value);
  com::HRESULT DoGetProperty(com::BSTR name, com::BSTR* value);
  com::HRESULT DoEnumProperty(com::BSTR name, com::BSTR index, com::BSTR* value);

  // IViewObjectEx: nothing is drawn.
  com::HRESULT Draw(uint32_t aspect, void* device, const com::RECT* bounds) override;
  com::HRESULT GetExtent(uint32_t aspect, int32_t* width, int32_t* height) override;
  com::HRESULT GetViewStatus(uint32_t* status) override;

  // IOleWindow, IOleInPlaceObject(Windowless), IOleInPlaceActiveObject:
  // the window is made at in-place activation under the parent the host
  // gives, and goes at deactivation and close.
  com::HRESULT GetWindow(com::HWND* window) override;
  com::HRESULT ContextSensitiveHelp(int32_t enter) override;
  com::HRESULT InPlaceDeactivate() override;
  com::HRESULT UIDeactivate() override;
  com::HRESULT SetObjectRects(const com::RECT* position, const com::RECT* clip) override;
  com::HRESULT ReactivateAndUndo() override;
  com::HRESULT OnWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam,
                               intptr_t* result) override;
  com::HRESULT TranslateAccelerator(void* message) override;
  com::HRESULT OnFrameWindowActivate(int32_t activate) override;
  com::HRESULT OnDocWindowActivate(int32_t activate) override;
  com::HRESULT EnableModeless(int32_t enable) override;

  // IOleControl
  com::HRESULT GetControlInfo(void* info) override;
  com::HRESULT OnMnemonic(void* message) override;
  com::HRESULT OnAmbientPropertyChange(com::DISPID id) override;
  com::HRESULT FreezeEvents(int32_t freeze) override;

  // IOleObject
  com::HRESULT SetClientSite(com::IOleClientSite* site) override;
  com::HRESULT GetClientSite(com::IOleClientSite** site) override;
  com::HRESULT Close(uint32_t saveOption) override;
  com::HRESULT DoVerb(int32_t verb, com::IOleClientSite* site, int32_t index, com::HWND parent,
                      const com::RECT* position) override;
  com::HRESULT GetUserClassID(com::CLSID* clsid) override;
  com::HRESULT GetMiscStatus(uint32_t aspect, uint32_t* status) override;

  // IPersist, IPersistStreamInit, IPersistPropertyBag
  com::HRESULT GetClassID(com::CLSID* clsid) override;
  com::HRESULT IsDirty() override;
  com::HRESULT Load(com::IStream* stream) override;
  com::HRESULT Save(com::IStream* stream, int32_t clearDirty) override;
  com::HRESULT GetSizeMax(uint64_t* size) override;
  com::HRESULT InitNew() override;
  com::HRESULT Load(com::IPropertyBag* bag, com::IErrorLog* log) override;
  com::HRESULT Save(com::IPropertyBag* bag, int32_t clearDirty, int32_t saveAll) override;

  // IConnectionPointContainer: one point, for IPropertyNotifySink.
  com::HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) override;

  // The host callbacks the main library gets.
  static int32_t GetDataCallback(void* context, const char* url, const uint8_t** data, int32_t* length);
  static int32_t PostDataCallback(void* context, const char* url, const char* windowName, const uint8_t* body,
                                  int32_t length);
  int32_t GetData(const char* url, const uint8_t** data, int32_t* length);
  int32_t PostData(const char* url, const char* windowName, const uint8_t* body, int32_t length);
  // A chunk of the running download; a zero length ends it.
  void OnData(const uint8_t* data, size_t length);

  int freezeCount() const { return freeze_; }

 private:
  class CInner;
  class CConnectionPoint;
  class CBindCallback;

  explicit CPluginCtl(com::IUnknown* outer);
  ~CPluginCtl();
  com::HRESULT InnerQueryInterface(com::REFIID iid, void** object);
  com::HRESULT InPlaceActivate(int32_t verb, const com::RECT* position);
  void ReportPage();
  com::HRESULT SetNamed(const std::string& name, com::BSTR value);
  com::HRESULT GetNamed(const std::string& name, com::BSTR* value);
  std::string PageAddress();
  template <class T>
  com::HRESULT SiteService(const com::GUID& service, const com::IID& iid, com::CComPtr<T>* out);
  static com::HRESULT CallMember(void* object, const com::DispatchMember& member, uint16_t kind,
                                 std::span<const com::BSTR> arguments, void* result);
  bool FetchDirect(const std::string& url);

  CWeb web_;
  com::IUnknown* outer_;
  CInner* inner_;
  com::CComPtr<com::IOleClientSite> site_;
  bool pageReported_ = false;
  std::string pageAddress_;
  bool downloadRunning_ = false;
  std::vector<uint8_t> download_;  // the bytes, then two zero bytes
  size_t downloadLength_ = 0;
  int freeze_ = 0;
  bool inPlaceActive_ = false;
  com::HWND parentWindow_ = 0;  // the host's, as the last DoVerb gave it
  com::CWindow window_;
  com::CComPtr<com::ITypeLib> typeLib_;
  CConnectionPoint* notifyPoint_;
};
