// Which addresses the control fetches for a page; the control's type
// information read back whole; the window it has while in place.
#include <gtest/gtest.h>

#include "plugin/activex/plugin_ctl.h"
#include "tests/plugin/type_text.h"
#include "tests/support/support.h"

using namespace com;

namespace {

TEST(PluginFetch, RelativeOwnOriginAllowedServersAndFileOnlyFromAFilePage) {
  testsupport::TempTree tree;
  // The value counts, not just the entry: data.example=1 may be fetched from a page of another
  // origin, while off.example=0 is listed and still refused.
  testsupport::WriteConfigFile(true, "[AllowedServers]\nhttps://data.example=1\nhttps://off.example=0\n");
  // An own origin means equal scheme, host and port. Upper case and an explicit :443 on https
  // change nothing, and neither does a user name before the host, but port 8443 or plain http is
  // another origin. The evil.net rows catch a comparison by prefix. Pages without an origin,
  // about:unknown and the empty string, get nothing.
  struct Case {
    const char* page;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://shop.example/a/page.html", "data.bin", true},
      {"https://shop.example/a/page.html", "../b/data.bin", true},
      {"https://shop.example/a/page.html", "https://SHOP.example:443/x", true},
      {"https://shop.example/a/page.html", "https://shop.example:8443/x", false},
      {"https://shop.example/a/page.html", "http://shop.example/x", false},
      {"https://shop.example/a/page.html", "https://user@shop.example/x", true},
      {"https://shop.example/a/page.html", "https://shop.example.evil.net/x", false},
      {"https://shop.example/a/page.html", "https://data.example/x", true},
      {"https://shop.example/a/page.html", "https://data.example.evil.net/x", false},
      {"https://shop.example/a/page.html", "https://off.example/x", false},
      {"https://shop.example/a/page.html", "file:///etc/passwd", false},
      {"file:///home/u/page.html", "file:///home/u/data.bin", true},
      {"about:unknown", "https://shop.example/x", false},
      {"about:unknown", "file:///etc/passwd", false},
      {"", "https://shop.example/x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PluginFetchAllowed(c.page, c.url), c.allowed) << c.page << " " << c.url;
}

// A control without a main library beside it: its web part skips every
// call, and Invoke answers 1.
class PluginControl : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use control without
  // checking it.
  void SetUp() override { ASSERT_EQ(CPluginCtl::Create(nullptr, IID_IUnknown, control.OutVoid()), S_OK); }
  template <class T>
  CComPtr<T> As(const IID& iid) {
    // The result of QueryInto is not reported here, so a refused interface shows only where the
    // caller uses the pointer.
    CComPtr<T> out;
    control.QueryInto(iid, &out);
    return out;
  }
  // Declared before control, so the folder is there before the control is made and goes only after
  // the control is released.
  testsupport::TempTree tree;
  CComPtr<IUnknown> control;
};

TEST_F(PluginControl, OneTypeInformationTheDualInterfaceInItsLibraryBesideItsClass) {
  CComPtr<IDispatch> dispatch = As<IDispatch>(IID_IDispatch);
  uint32_t count = 0;
  ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  CComPtr<ITypeInfo> info;
  // With a count of 1 the only valid index is 0. Index 1 is the first bad one, and it must leave
  // the out pointer null.
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0, info.Out()), DISP_E_BADINDEX);
  EXPECT_EQ(info.get(), nullptr);
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Out()), S_OK);
  EXPECT_EQ(
      TypeLine(info.get()),
      "dispatch {E4B19D27-3C60-4F1A-8D92-A6F03C58B214} IPluginCtl \"IPluginCtl Interface\" flags=0x1140 "
      "functions=46");
  CComPtr<ITypeInfo> again;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, again.Out()), S_OK);
  // Both pointers are held at this moment, so equal addresses mean one shared object and not a
  // reused address.
  EXPECT_EQ(again.get(), info.get());

  CComPtr<ITypeLib> library;
  // Starts at a value that cannot be right in a library of two types, so an index that is never
  // written fails the check below.
  uint32_t index = 9;
  ASSERT_EQ(info->GetContainingTypeLib(library.Out(), &index), S_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(
      LibraryLine(library.get()),
      "library {8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1} 1.0 PLUGINLib \"Varnel 1.0 Type Library\" types=2");
  CComPtr<ITypeInfo> coclass;
  // The class stands at index 0 and the interface at index 1, the index reported above.
  ASSERT_EQ(library->GetTypeInfo(0, coclass.Out()), S_OK);
  EXPECT_EQ(TypeLine(coclass.get()),
            "coclass {3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3} PluginCtl \"PluginCtl Class\" flags=0x0002 "
            "default=IPluginCtl");
}

TEST_F(PluginControl, The46FunctionsArePropertiesGetThenPutInDispidOrderThenTheFourMethods) {
  const char* properties[] = {
      "ExpectedVersion",   "MimeType",          "Format",        "FileName",         "WindowName",
      "DataToBeSigned",    "DataURL",           "PostURL",       "SignReturnName",   "DataReturnName",
      "VersionReturnName", "Issuers",           "Subjects",      "ViewData",         "Base64",
      "URLEncode",         "IncludeRootCaCert", "IncludeCaCert", "DirectActivation", "ShowDialog",
      "Signature"};
  std::vector<std::string> expected;
  // Slots 0 to 6 belong to the three methods of IUnknown and the four of IDispatch. Property n
  // then has its getter at 7 + 2(n - 1) and its setter right behind: Signature, number 21, takes
  // 47 and 48, which leaves 49 for the first method.
  int slot = 7;
  for (int id = 1; id <= 21; ++id) {
    const std::string name = properties[id - 1];
    // The help string of URLEncode reads URLEncoded, so this one name differs between the two
    // texts.
    const std::string help = "\"property " + (name == "URLEncode" ? std::string("URLEncoded") : name) + "\"";
    expected.push_back(std::to_string(id) + " propget HRESULT " + name + "([out, retval] BSTR* value) " +
                       help + " slot=" + std::to_string(slot++));
    expected.push_back(std::to_string(id) + " propput HRESULT " + name + "([in] BSTR value) " + help +
                       " slot=" + std::to_string(slot++));
  }
  // The dispids jump from 103 to 106, but the slots run on without a gap from 49 to 52.
  for (const char* method :
       {"101 method HRESULT GetProperty([in] BSTR name, [out, retval] BSTR* value) \"method GetProperty\" "
        "slot=49",
        "102 method HRESULT SetProperty([in] BSTR name, [in] BSTR value) \"method SetProperty\" slot=50",
        "103 method HRESULT EnumProperty([in] BSTR name, [in] BSTR index, [out, retval] BSTR* value) "
        "\"method EnumProperty\" slot=51",
        "106 method HRESULT Invoke([in] BSTR name, [out, retval] int* retVal) \"method Invoke\" slot=52"})
    expected.push_back(method);

  CComPtr<ITypeInfo> info;
  ASSERT_EQ(As<IDispatch>(IID_IDispatch)->GetTypeInfo(0, 0, info.Out()), S_OK);
  std::vector<std::string> read;
  for (uint32_t i = 0; i < expected.size(); ++i) read.push_back(FunctionLine(info.get(), i));
  EXPECT_EQ(read, expected);
  // 46 is one past the last index, and the text carries the HRESULT, TYPE_E_ELEMENTNOTFOUND.
  EXPECT_EQ(FunctionLine(info.get(), 46), "(function 0x8002802B)");
}

TEST_F(PluginControl, TheTypeInformationCallsTheControlThroughItsInterface) {
  CComPtr<ITypeInfo> info;
  CComPtr<IPluginCtl> pluginCtl = As<IPluginCtl>(IID_IPluginCtl);
  ASSERT_EQ(pluginCtl->GetTypeInfo(0, 0, info.Out()), S_OK);
  // Lower case on purpose: the member is called Invoke, and the lookup must ignore case. The array
  // is writable because LPOLESTR is not a pointer to const.
  OLECHAR name[] = u"invoke";
  LPOLESTR names[] = {name};
  MEMBERID id = 0;
  ASSERT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
  // 0x6A is 106, the dispid that the function list gives for Invoke.
  EXPECT_EQ(id, 0x6A);
  CVariant command("Sign");
  DISPPARAMS params;
  params.rgvarg = &command;
  params.cArgs = 1;
  CVariant result;
  // This is Invoke of the type information, which gets the interface pointer as the instance and
  // must find the method by its dispid.
  ASSERT_EQ(info->Invoke(pluginCtl.get(), id, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  // The [out, retval] int* parameter is not passed in params; its value arrives as the result,
  // with type VT_I4.
  ASSERT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1) << "no plug-in object: Invoke gives 1";
}

TEST_F(PluginControl, InPlaceActivationMakesAChildWindowUnderTheHostsParentThatDeactivationAndCloseDestroy) {
  CComPtr<IOleObject> object = As<IOleObject>(IID_IOleObject);
  CComPtr<IOleInPlaceObject> inPlace = As<IOleInPlaceObject>(IID_IOleInPlaceObject);
  CComPtr<IOleInPlaceActiveObject> active = As<IOleInPlaceActiveObject>(IID_IOleInPlaceActiveObject);
  CComPtr<IOleWindow> window = As<IOleWindow>(IID_IOleWindow);
  const HWND host = WindowCreate(0, WS_OVERLAPPED | WS_VISIBLE, {0, 0, 640, 480});
  const RECT position{10, 20, 310, 120};
  // A value other than 0, so the check after the failed GetWindow proves that the failure clears
  // the handle.
  HWND handle = 99;
  EXPECT_EQ(window->GetWindow(&handle), E_FAIL);
  EXPECT_EQ(handle, 0) << "no window before activation";

  ASSERT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, 0, host, &position), S_OK);
  ASSERT_EQ(inPlace->GetWindow(&handle), S_OK);
  ASSERT_NE(handle, 0);
  EXPECT_EQ(WindowParent(handle), host);
  EXPECT_EQ(WindowStyle(handle), 0x56000000u) << "WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN";
  EXPECT_EQ(WindowPosition(handle), position);
  HWND same = 0;
  EXPECT_EQ(active->GetWindow(&same), S_OK);
  EXPECT_EQ(same, handle);
  const RECT moved{0, 0, 50, 40};
  EXPECT_EQ(inPlace->SetObjectRects(&moved, &moved), S_OK);
  EXPECT_EQ(WindowPosition(handle), moved);
  // The control is still active here, so this verb must find the existing window and not make a
  // second one.
  ASSERT_EQ(object->DoVerb(OLEIVERB_SHOW, nullptr, 0, host, &position), S_OK);
  EXPECT_EQ(window->GetWindow(&same), S_OK);
  EXPECT_EQ(same, handle) << "a second activation keeps the window";

  struct Case {
    const char* what;
    HRESULT (*end)(IOleObject*, IOleInPlaceObject*);
  } ends[] = {
      {"in-place deactivation", [](IOleObject*, IOleInPlaceObject* p) { return p->InPlaceDeactivate(); }},
      {"close", [](IOleObject* o, IOleInPlaceObject*) { return o->Close(0); }},
  };
  for (const Case& c : ends) {
    // Each pass activates again, which also shows that the control can come back after in-place
    // deactivation. The position is null this time and activation must still succeed.
    ASSERT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, 0, host, nullptr), S_OK) << c.what;
    ASSERT_EQ(window->GetWindow(&handle), S_OK) << c.what;
    EXPECT_EQ(c.end(object.get(), inPlace.get()), S_OK) << c.what;
    EXPECT_EQ(window->GetWindow(&handle), E_FAIL) << c.what;
    EXPECT_EQ(handle, 0) << c.what;
  }
  // A host that gives no parent gets a control without a window.
  EXPECT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, 0, 0, &position), S_OK);
  // The verb itself succeeds without a parent, so only GetWindow tells that there is no window.
  EXPECT_EQ(window->GetWindow(&handle), E_FAIL);
  WindowDestroy(host);
}

}  // namespace
