// The embedding interfaces between a control and its container, reduced
// to what controls here use: the client site and its services, the
// control's object, window, in-place, view and control interfaces, error
// information, connection points, and a browser's page address,
// navigation and data binding. Members that no party here calls are left
// out; both sides compile against these declarations.
#pragma once

#include <cstdint>

#include "platform/com/dispatch.h"
#include "platform/com/window.h"

namespace com {

using REFGUID = const GUID&;

inline constexpr int32_t OLEIVERB_PRIMARY = 0;
inline constexpr int32_t OLEIVERB_SHOW = -1;
inline constexpr int32_t OLEIVERB_UIACTIVATE = -4;
inline constexpr int32_t OLEIVERB_INPLACEACTIVATE = -5;

inline constexpr uint32_t OLEMISC_RECOMPOSEONRESIZE = 0x1;
inline constexpr uint32_t OLEMISC_CANTLINKINSIDE = 0x10;
inline constexpr uint32_t OLEMISC_INSIDEOUT = 0x80;
inline constexpr uint32_t OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
inline constexpr uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;

inline constexpr HRESULT OLE_E_NOTRUNNING = static_cast<HRESULT>(0x80040005);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);

class IServiceProvider : public IUnknown {
 public:
  virtual HRESULT QueryService(REFGUID service, REFIID iid, void** object) = 0;

 protected:
  ~IServiceProvider() = default;
};

class IOleClientSite : public IUnknown {
 public:
  virtual HRESULT SaveObject() = 0;
  virtual HRESULT ShowObject() = 0;
  virtual HRESULT OnShowWindow(int32_t show) = 0;

 protected:
  ~IOleClientSite() = default;
};

class IOleObject : public IUnknown {
 public:
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
  virtual HRESULT Close(uint32_t saveOption) = 0;
  virtual HRESULT DoVerb(int32_t verb, IOleClientSite* site, int32_t index, HWND parent,
                         const RECT* position) = 0;
  virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
  virtual HRESULT GetMiscStatus(uint32_t aspect, uint32_t* status) = 0;

 protected:
  ~IOleObject() = default;
};

class IOleWindow : public IUnknown {
 public:
  virtual HRESULT GetWindow(HWND* window) = 0;
  virtual HRESULT ContextSensitiveHelp(int32_t enter) = 0;

 protected:
  ~IOleWindow() = default;
};

class IOleInPlaceObject : public IOleWindow {
 public:
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;
  virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;

 protected:
  ~IOleInPlaceObject() = default;
};

class IOleInPlaceObjectWindowless : public IOleInPlaceObject {
 public:
  virtual HRESULT OnWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) = 0;

 protected:
  ~IOleInPlaceObjectWindowless() = default;
};

class IOleInPlaceActiveObject : public IOleWindow {
 public:
  virtual HRESULT TranslateAccelerator(void* message) = 0;
  virtual HRESULT OnFrameWindowActivate(int32_t activate) = 0;
  virtual HRESULT OnDocWindowActivate(int32_t activate) = 0;
  virtual HRESULT EnableModeless(int32_t enable) = 0;

 protected:
  ~IOleInPlaceActiveObject() = default;
};

class IOleControl : public IUnknown {
 public:
  virtual HRESULT GetControlInfo(void* info) = 0;
  virtual HRESULT OnMnemonic(void* message) = 0;
  virtual HRESULT OnAmbientPropertyChange(DISPID id) = 0;
  virtual HRESULT FreezeEvents(int32_t freeze) = 0;

 protected:
  ~IOleControl() = default;
};

class IViewObject : public IUnknown {
 public:
  // Draws the aspect into the device context given (a QPainter* here).
  virtual HRESULT Draw(uint32_t aspect, void* device, const RECT* bounds) = 0;

 protected:
  ~IViewObject() = default;
};

class IViewObject2 : public IViewObject {
 public:
  virtual HRESULT GetExtent(uint32_t aspect, int32_t* width, int32_t* height) = 0;

 protected:
  ~IViewObject2() = default;
};

class IViewObjectEx : public IViewObject2 {
 public:
  virtual HRESULT GetViewStatus(uint32_t* status) = 0;

 protected:
  ~IViewObjectEx() = default;
};

class ISupportErrorInfo : public IUnknown {
 public:
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

class IConnectionPoint;

class IConnectionPointContainer : public IUnknown {
 public:
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

class IConnectionPoint : public IUnknown {
 public:
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

class IPropertyNotifySink : public IUnknown {
 public:
  virtual HRESULT OnChanged(DISPID id) = 0;
  virtual HRESULT OnRequestEdit(DISPID id) = 0;

 protected:
  ~IPropertyNotifySink() = default;
};

// The browser a control lives in: the page's address, navigation with a
// posted body, and the two window flags a post sets.
class IWebBrowser2 : public IUnknown {
 public:
  virtual HRESULT get_LocationURL(BSTR* url) = 0;
  // flags, target, postData and headers may be null or VT_EMPTY; postData
  // is VT_ARRAY | VT_UI1 and headers a VT_BSTR when given.
  virtual HRESULT Navigate(BSTR url, VARIANT* flags, VARIANT* target, VARIANT* postData,
                           VARIANT* headers) = 0;
  virtual HRESULT put_RegisterAsBrowser(VARIANT_BOOL value) = 0;
  virtual HRESULT put_Visible(VARIANT_BOOL value) = 0;

 protected:
  ~IWebBrowser2() = default;
};

inline constexpr uint32_t BINDF_ASYNCHRONOUS = 0x1;
inline constexpr uint32_t BINDF_ASYNCSTORAGE = 0x2;
inline constexpr uint32_t BINDF_NOWRITECACHE = 0x20;
inline constexpr uint32_t BINDF_GETNEWESTVERSION = 0x10;

// Receives a binding's data: every chunk as it arrives, then the end.
class IBindStatusCallback : public IUnknown {
 public:
  virtual HRESULT GetBindInfo(uint32_t* flags) = 0;
  virtual HRESULT OnStartBinding() = 0;
  virtual HRESULT OnDataAvailable(const uint8_t* data, uint32_t length) = 0;
  virtual HRESULT OnStopBinding(HRESULT result) = 0;

 protected:
  ~IBindStatusCallback() = default;
};

// The container's binding of addresses to data: an address with "://" is
// taken as it is, any other is resolved against the page. The data comes
// through the callback later, as the container's messages are pumped.
class IBindHost : public IUnknown {
 public:
  virtual HRESULT BindToStream(LPOLESTR url, IBindStatusCallback* callback) = 0;

 protected:
  ~IBindHost() = default;
};

// The container's message queue: handles one pending message if there is
// one (S_OK), S_FALSE when none was waiting.
class IMessagePump : public IUnknown {
 public:
  virtual HRESULT PumpMessage() = 0;

 protected:
  ~IMessagePump() = default;
};

extern const IID IID_IServiceProvider;
extern const IID IID_IOleClientSite;
extern const IID IID_IOleObject;
extern const IID IID_IOleWindow;
extern const IID IID_IOleInPlaceObject;
extern const IID IID_IOleInPlaceObjectWindowless;
extern const IID IID_IOleInPlaceActiveObject;
extern const IID IID_IOleControl;
extern const IID IID_IViewObject;
extern const IID IID_IViewObject2;
extern const IID IID_IViewObjectEx;
extern const IID IID_ISupportErrorInfo;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IPropertyNotifySink;
extern const IID IID_IWebBrowser2;
extern const IID IID_IWebBrowserApp;
extern const IID IID_IBindStatusCallback;
extern const IID IID_IBindHost;
extern const IID IID_IMessagePump;
// Services of a client site.
extern const GUID SID_SWebBrowserApp;
extern const GUID SID_IBindHost;
extern const GUID SID_SMessagePump;
// Component categories of controls.
extern const CATID CATID_SafeForScripting;
extern const CATID CATID_SafeForInitializing;

}  // namespace com
