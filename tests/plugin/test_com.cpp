// The COM layer: BSTRs, GUID texts, variants and byte arrays, IDispatch by
// name from a member table, property maps over bags and streams, class
// factories and the module count, and registration scripts written into
// the suite's registry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/module.h"
#include "platform/com/ole.h"
#include "platform/com/persist.h"
#include "platform/com/registrar.h"
#include "platform/registry.h"
#include "tests/support/support.h"

using namespace com;

namespace {

TEST(ComBstr, NullIsAValidEmptyTextAndEmptyIsNotNull) {
  EXPECT_EQ(BstrLen(nullptr), 0u);
  EXPECT_TRUE(BstrView(nullptr).empty());
  EXPECT_EQ(BstrToUtf8(nullptr), "");
  BstrFree(nullptr);

  CBstr empty("");
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(BstrLen(empty.get()), 0u);
  EXPECT_EQ(empty.get()[0], u'\0');
  BSTR fromNull = BstrAlloc(nullptr);
  ASSERT_NE(fromNull, nullptr);
  EXPECT_EQ(BstrLen(fromNull), 0u);
  BstrFree(fromNull);
}

TEST(ComBstr, LengthPrefixCountsBytesAndTextMayHoldZeros) {
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR b = BstrAllocLen(text, 3);
  ASSERT_NE(b, nullptr);
  uint32_t prefix = 0;
  std::memcpy(&prefix, reinterpret_cast<uint8_t*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(BstrLen(b), 3u);
  EXPECT_EQ(b[3], u'\0');
  EXPECT_EQ(BstrToUtf8(b), std::string("a\0b", 3));
  BstrFree(b);
}

TEST(ComBstr, Utf8RoundTripsAndBadBytesBecomeReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"Grüße", u"Grüße"},
      {"\xF0\x9F\x94\x91", u"\U0001F511"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},
      {"\xC0\xAF", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.wide) << c.utf8;
    CBstr b(c.utf8);
    EXPECT_EQ(std::u16string(BstrView(b.get())), c.wide);
  }
  EXPECT_EQ(Utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
}

TEST(ComGuid, TextRoundTripsAndMalformedTextIsRefused) {
  GUID g;
  ASSERT_TRUE(GuidFromString("{8f2c6b40-91d3-4a57-b0e8-5d194c62a7e1}", &g));
  EXPECT_EQ(g.data1, 0x8F2C6B40u);
  EXPECT_EQ(g.data4[7], 0xE1);
  EXPECT_EQ(GuidToString(g), "{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}");
  for (const char* bad : {"", "8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1", "{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E}",
                          "{8F2C6B40-91D3-4A57-B0E8-5D194C62A7EG}", "{8F2C6B40+91D3-4A57-B0E8-5D194C62A7E1}"})
    EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
  EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

TEST(ComSafeArray, ByteVectorHoldsTheBodyWithItsZerosAndTravelsInAVariant) {
  const uint8_t body[] = {'a', '=', '1', 0, 0xFF, '&'};
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, sizeof body);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->cDims, 1);
  EXPECT_EQ(array->cbElements, 1u);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  std::memcpy(data, body, sizeof body);
  EXPECT_EQ(SafeArrayDestroy(array), E_UNEXPECTED) << "a locked array stays";
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);

  VARIANT post;
  post.vt = VT_ARRAY | VT_UI1;
  post.parray = array;
  VARIANT copy;
  ASSERT_EQ(VariantCopy(&copy, &post), S_OK);
  EXPECT_NE(copy.parray, array);
  const auto bytes = SafeArrayBytes(copy.parray);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(body, body + sizeof body));
  VariantClear(&copy);
  VariantClear(&post);
  EXPECT_EQ(post.vt, VT_EMPTY);

  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);
  SAFEARRAY* none = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(SafeArrayBytes(none).empty());
  SafeArrayDestroy(none);
}

TEST(ComVariant, ArgumentsBecomeTextsAsAScriptPassesThem) {
  struct Case {
    const char* what;
    VARIANT v;
    HRESULT hr;
    bool null;
    std::string text;
  };
  CBstr word("Sign");
  BSTR byReference = word.get();
  VARIANT number;
  number.vt = VT_I4;
  number.lVal = -3;
  VARIANT flag;
  flag.vt = VT_BOOL;
  flag.boolVal = VARIANT_TRUE;
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = word.get();
  VARIANT reference;
  reference.vt = VT_BSTR | VT_BYREF;
  reference.pbstrVal = &byReference;
  VARIANT empty;
  VARIANT nullText;
  nullText.vt = VT_BSTR;
  nullText.bstrVal = nullptr;
  VARIANT other;
  other.vt = VT_UNKNOWN;
  other.punkVal = nullptr;
  const Case cases[] = {
      {"an integer in decimal", number, S_OK, false, "-3"},
      {"a boolean as a word", flag, S_OK, false, "true"},
      {"a BSTR as it is", text, S_OK, false, "Sign"},
      {"a BSTR by reference", reference, S_OK, false, "Sign"},
      {"empty as null", empty, S_OK, true, ""},
      {"a null BSTR as null", nullText, S_OK, true, ""},
      {"an interface is no text", other, DISP_E_TYPEMISMATCH, true, ""},
  };
  for (const Case& c : cases) {
    BSTR out = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(VariantToBstr(c.v, &out), c.hr) << c.what;
    EXPECT_EQ(out == nullptr, c.null) << c.what;
    EXPECT_EQ(BstrToUtf8(out), c.text) << c.what;
    BstrFree(out);
  }
}

// A scriptable object of three text properties and two methods that
// records what reaches it.
class CRecorder final : public IDispatch {
 public:
  static constexpr DispatchMember kMembers[] = {
      {u"Alpha", 1, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, DispatchResult::kText},
      {u"Beta", 2, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, DispatchResult::kText},
      {u"Gamma", 3, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, DispatchResult::kText},
      {u"Join", 0x65, DISPATCH_METHOD, 2, DispatchResult::kText},
      {u"Count", 0x66, DISPATCH_METHOD, 1, DispatchResult::kInteger},
  };
  static constexpr PropertyMapEntry kMap[] = {{u"Alpha", 1}, {u"Beta", 2}, {u"Gamma", 3}};

  std::vector<std::string> log;
  std::map<DISPID, std::string> values;
  DISPID failingPut = 0;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, uint32_t count, LCID, DISPID* ids) override {
    return DispatchGetIDsOfNames(kMembers, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 uint32_t* argumentError) override {
    return DispatchInvoke(kMembers, this, Call, id, flags, params, result, argumentError);
  }

 private:
  static std::string Show(BSTR b) { return b == nullptr ? "(null)" : BstrToUtf8(b); }
  static HRESULT Call(void* object, const DispatchMember& member, uint16_t kind, std::span<const BSTR> args,
                      void* out) {
    auto* self = static_cast<CRecorder*>(object);
    std::string line = Utf16ToUtf8(member.name);
    line += kind == DISPATCH_PROPERTYGET ? " get" : kind == DISPATCH_PROPERTYPUT ? " put" : " call";
    for (BSTR a : args) line += " " + Show(a);
    self->log.push_back(line);
    if (kind == DISPATCH_PROPERTYPUT) {
      if (member.id == self->failingPut) return E_FAIL;
      self->values[member.id] = Show(args[0]);
    } else if (kind == DISPATCH_PROPERTYGET) {
      *static_cast<BSTR*>(out) = BstrFromUtf8(self->values[member.id]);
    } else if (member.result == DispatchResult::kText) {
      *static_cast<BSTR*>(out) = BstrFromUtf8(Show(args[0]) + "+" + Show(args[1]));
    } else {
      *static_cast<int32_t*>(out) = static_cast<int32_t>(BstrLen(args[0]));
    }
    return S_OK;
  }
};

TEST(ComDispatch, NamesAreFoundWithoutRegardToCaseAndUnknownNamesAreRefused) {
  CRecorder recorder;
  struct Case {
    const char16_t* name;
    HRESULT hr;
    DISPID id;
  } cases[] = {{u"Join", S_OK, 0x65},
               {u"join", S_OK, 0x65},
               {u"JOIN", S_OK, 0x65},
               {u"gAmMa", S_OK, 3},
               {u"Joi", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
               {u"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}};
  for (const Case& c : cases) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
    DISPID id = 99;
    EXPECT_EQ(recorder.GetIDsOfNames(IID_NULL, names, 1, 0, &id), c.hr) << Utf16ToUtf8(c.name);
    EXPECT_EQ(id, c.id) << Utf16ToUtf8(c.name);
  }
  LPOLESTR nullName[] = {nullptr};
  DISPID id = 0;
  EXPECT_EQ(recorder.GetIDsOfNames(IID_NULL, nullName, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

TEST(ComDispatch, PutsGetsAndMethodsByNameReachTheMembersWithArgumentsInOrder) {
  CRecorder recorder;
  CVariant none;
  EXPECT_EQ(DispatchCallByName(&recorder, "beta", DISPATCH_PROPERTYPUT, {"two"}, nullptr), S_OK);
  CVariant got;
  EXPECT_EQ(DispatchCallByName(&recorder, "BETA", DISPATCH_PROPERTYGET, {}, &got), S_OK);
  ASSERT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(got.bstrVal), "two");
  CVariant joined;
  EXPECT_EQ(DispatchCallByName(&recorder, "join", DISPATCH_METHOD, {"first", "second"}, &joined), S_OK);
  EXPECT_EQ(BstrToUtf8(joined.bstrVal), "first+second");
  CVariant counted;
  EXPECT_EQ(
      DispatchCallByName(&recorder, "Count", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {"four"}, &counted),
      S_OK);
  ASSERT_EQ(counted.vt, VT_I4);
  EXPECT_EQ(counted.lVal, 4);
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"Beta put two", "Beta get", "Join call first second",
                                                    "Count call four"}));
}

TEST(ComDispatch, WrongCallsAreRefusedBeforeTheMemberRuns) {
  CRecorder recorder;
  CVariant result;
  EXPECT_EQ(DispatchCallByName(&recorder, "Join", DISPATCH_METHOD, {"only one"}, &result),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(DispatchCallByName(&recorder, "Join", DISPATCH_PROPERTYPUT, {"x"}, &result),
            DISP_E_MEMBERNOTFOUND);
  DISPPARAMS none;
  EXPECT_EQ(recorder.Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // A put without its named argument.
  CVariant value("v");
  DISPPARAMS unnamed;
  unnamed.rgvarg = &value;
  unnamed.cArgs = 1;
  EXPECT_EQ(recorder.Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTOPTIONAL);
  // An argument that is no text names its position.
  VARIANT args[2];
  args[0].vt = VT_BSTR;
  args[0].bstrVal = nullptr;
  args[1].vt = VT_UNKNOWN;
  args[1].punkVal = nullptr;
  DISPPARAMS bad;
  bad.rgvarg = args;
  bad.cArgs = 2;
  uint32_t position = 9;
  EXPECT_EQ(recorder.Invoke(0x65, IID_NULL, 0, DISPATCH_METHOD, &bad, &result, nullptr, &position),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(position, 1u);
  EXPECT_TRUE(recorder.log.empty());
}

TEST(ComDispatch, NullAndEmptyArgumentsReachTheMemberAsNullBstrs) {
  CRecorder recorder;
  VARIANT args[2];
  args[1].vt = VT_BSTR;
  args[1].bstrVal = nullptr;
  DISPPARAMS params;
  params.rgvarg = args;
  params.cArgs = 2;
  CVariant result;
  EXPECT_EQ(recorder.Invoke(0x65, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(recorder.log, std::vector<std::string>{"Join call (null) (null)"});
}

TEST(ComPersist, BagLoadGoesThroughTheMapInItsOrderGetBeforeEachPut) {
  CRecorder recorder;
  CPropertyBag* bag = CPropertyBag::Create();
  // Written in another order than the map's, with a name in other case and
  // one the map does not know.
  bag->Add("gamma", "3");
  bag->Add("Unknown", "x");
  bag->Add("Alpha", "1");
  EXPECT_EQ(PropertyMapLoad(&recorder, CRecorder::kMap, bag), S_OK);
  EXPECT_EQ(recorder.log,
            (std::vector<std::string>{"Alpha get", "Alpha put 1", "Beta get", "Gamma get", "Gamma put 3"}));
  EXPECT_EQ(bag->Asked(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  bag->Release();
}

TEST(ComPersist, AFailingPutEndsTheLoadWithFail) {
  CRecorder recorder;
  recorder.failingPut = 2;
  CPropertyBag* bag = CPropertyBag::Create();
  bag->Add("Alpha", "1");
  bag->Add("Beta", "2");
  bag->Add("Gamma", "3");
  EXPECT_EQ(PropertyMapLoad(&recorder, CRecorder::kMap, bag), E_FAIL);
  EXPECT_EQ(recorder.log.back(), "Beta put 2");
  EXPECT_EQ(recorder.values.count(3), 0u);
  bag->Release();
}

TEST(ComPersist, SaveWritesEveryPropertyAndAStreamRoundTripsTheValues) {
  CRecorder source;
  source.values = {{1, "one"}, {2, ""}, {3, "drei\xC3\xBC"}};
  CPropertyBag* bag = CPropertyBag::Create();
  EXPECT_EQ(PropertyMapSave(&source, CRecorder::kMap, bag), S_OK);
  EXPECT_EQ(bag->Values(), (std::vector<std::pair<std::string, std::string>>{
                               {"Alpha", "one"}, {"Beta", ""}, {"Gamma", "drei\xC3\xBC"}}));
  bag->Release();

  CMemoryStream* stream = CMemoryStream::Create();
  ASSERT_EQ(PropertyMapSaveStream(&source, CRecorder::kMap, stream), S_OK);
  // "one": type 8, 6 bytes, then the characters.
  const std::vector<uint8_t> head(stream->Bytes().begin(), stream->Bytes().begin() + 12);
  EXPECT_EQ(head, (std::vector<uint8_t>{8, 0, 6, 0, 0, 0, 'o', 0, 'n', 0, 'e', 0}));
  CRecorder target;
  stream->Rewind();
  ASSERT_EQ(PropertyMapLoadStream(&target, CRecorder::kMap, stream), S_OK);
  EXPECT_EQ(target.values, source.values);
  stream->Release();

  // A stream cut short or claiming an odd length loads nothing more.
  for (std::vector<uint8_t> bytes :
       {std::vector<uint8_t>{8, 0, 6, 0, 0, 0, 'o', 0}, std::vector<uint8_t>{8, 0, 3, 0, 0, 0, 'o', 0, 'n'},
        std::vector<uint8_t>{3, 0}}) {
    CMemoryStream* cut = CMemoryStream::Create();
    cut->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    CRecorder reader;
    EXPECT_EQ(PropertyMapLoadStream(&reader, CRecorder::kMap, cut), E_FAIL);
    EXPECT_TRUE(reader.values.empty());
    cut->Release();
  }
}

TEST(ComModule, FactoryLocksTheModuleAndRefusesAggregationForOtherInterfaces) {
  static int made = 0;
  CClassFactory factory([](IUnknown*, REFIID, void** object) -> HRESULT {
    ++made;
    *object = nullptr;
    return S_OK;
  });
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
  IClassFactory* held = nullptr;
  ASSERT_EQ(ClassFactoryGet(factory, IID_IClassFactory, reinterpret_cast<void**>(&held)), S_OK);
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
  void* object = nullptr;
  CRecorder outer;
  EXPECT_EQ(held->CreateInstance(&outer, IID_IDispatch, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(held->CreateInstance(&outer, IID_IUnknown, &object), S_OK);
  EXPECT_EQ(made, 1);
  held->LockServer(1);
  held->Release();
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
  held->LockServer(0);
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
  EXPECT_EQ(ClassFactoryGet(factory, IID_IDispatch, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

class ComRegistrar : public ::testing::Test {
 protected:
  testsupport::TempTree tree;
  platform::CRegistry registry{"vrn"};
  std::string Hive() { return testsupport::ReadFile(registry.HivePath(platform::RegistryRoot::ClassesRoot)); }
  bool Has(const std::string& path) {
    return registry.OpenKey(platform::RegistryRoot::ClassesRoot, path) == platform::kRegistryOk;
  }
  std::string Text(const std::string& path, const std::string& name = "") {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (registry.QueryValue(platform::RegistryRoot::ClassesRoot, path, name, &type, &data) != 0)
      return "(none)";
    return std::string(data.begin(), data.end()).c_str();
  }
};

TEST_F(ComRegistrar, ScriptWritesItsKeysAndUnregistrationKeepsOnlyNoRemoveKeys) {
  const std::vector<ScriptKey> script = {
      {"Thing.1", ScriptRule::kCreate, {{"", "Thing"}}},
      {"CLSID", ScriptRule::kNoRemove, {}},
      {"CLSID\\{1}", ScriptRule::kForceRemove, {{"", "Thing"}}},
      {"CLSID\\{1}\\InprocServer32",
       ScriptRule::kCreate,
       {{"", "%MODULE%"}, {"ThreadingModel", "Apartment"}}},
      {"CLSID\\{1}\\Programmable", ScriptRule::kCreate, {}},
  };
  // Left over from an earlier version: ForceRemove clears it.
  ASSERT_EQ(registry.CreateKey(platform::RegistryRoot::ClassesRoot, "CLSID\\{1}\\Stale"), 0);
  ASSERT_EQ(registry.CreateKey(platform::RegistryRoot::ClassesRoot, "CLSID\\{other}"), 0);
  ASSERT_EQ(ScriptRegister(registry, script, "/opt/a b/thing.so"), S_OK);
  EXPECT_EQ(Text("CLSID\\{1}\\InprocServer32"), "/opt/a b/thing.so");
  EXPECT_EQ(Text("CLSID\\{1}\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_TRUE(Has("CLSID\\{1}\\Programmable"));
  EXPECT_FALSE(Has("CLSID\\{1}\\Stale"));
  EXPECT_EQ(Text("Thing.1"), "Thing");

  ASSERT_EQ(ScriptUnregister(registry, script), S_OK);
  EXPECT_FALSE(Has("Thing.1"));
  EXPECT_FALSE(Has("CLSID\\{1}"));
  EXPECT_TRUE(Has("CLSID"));
  EXPECT_TRUE(Has("CLSID\\{other}"));
  // Twice is no failure.
  EXPECT_EQ(ScriptUnregister(registry, script), S_OK);
}

TEST_F(ComRegistrar, CategoriesAndTheTypeLibraryIdentity) {
  const CLSID clsid = GuidOf("{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}");
  const std::string longText(200, 'd');
  ASSERT_EQ(CategoryRegister(registry, CATID_SafeForScripting, 1033, longText), S_OK);
  EXPECT_EQ(Text("Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "409"),
            std::string(127, 'd'));
  ASSERT_EQ(CategoryRegisterClass(registry, clsid, CATID_SafeForScripting), S_OK);
  EXPECT_TRUE(
      Has("CLSID\\{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}\\Implemented Categories\\"
          "{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));

  const GUID libid = GuidOf("{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}");
  const std::vector<TypeLibInterface> interfaces = {
      {GuidOf("{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}"), "IThing"}};
  ASSERT_EQ(TypeLibRegister(registry, libid, "1.0", "Thing 1.0 Type Library", "/opt/x/thing.so", interfaces),
            S_OK);
  const std::string lib = "TypeLib\\{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}\\1.0";
  EXPECT_EQ(Text(lib), "Thing 1.0 Type Library");
  EXPECT_EQ(Text(lib + "\\0\\win32"), "/opt/x/thing.so");
  EXPECT_EQ(Text(lib + "\\HELPDIR"), "/opt/x/");
  EXPECT_EQ(Text("Interface\\{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}\\TypeLib", "Version"), "1.0");
  ASSERT_EQ(TypeLibUnregister(registry, libid, "1.0", interfaces), S_OK);
  EXPECT_FALSE(Has("TypeLib\\{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}"));
  EXPECT_FALSE(Has("Interface\\{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}"));
  EXPECT_EQ(Hive().find("{8F2C6B40"), std::string::npos) << Hive();
}

}  // namespace
