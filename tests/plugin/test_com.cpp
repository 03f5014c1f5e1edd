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
#include "platform/com/typeinfo.h"
#include "platform/com/window.h"
#include "platform/registry.h"
#include "tests/plugin/type_text.h"
#include "tests/support/support.h"

using namespace com;

namespace {

// Null and empty are two states here. Readers and BstrFree accept a null BSTR and treat it as
// length 0, while CBstr("") and BstrAlloc(nullptr) must give a real allocation that holds just the
// terminator. Later tests depend on the difference, since a null argument is logged as "(null)"
// and an empty one as nothing.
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
  // The length sits in the four bytes before the characters and leaves out the terminator: three
  // char16_t units give 6, although b[3] is also allocated. Because length comes from the prefix,
  // the zero in the middle doesn't cut the text.
  std::memcpy(&prefix, reinterpret_cast<uint8_t*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(BstrLen(b), 3u);
  EXPECT_EQ(b[3], u'\0');
  EXPECT_EQ(BstrToUtf8(b), std::string("a\0b", 3));
  BstrFree(b);
}

TEST(ComBstr, Utf8RoundTripsAndBadBytesBecomeReplacementCharacters) {
  // The wide column fixes how many U+FFFD a bad sequence yields, not just that one appears: the
  // cut-off E2 82 gives two, the pair C0 AF gives one. The literal holding \xFF is split in two
  // because a hex escape would otherwise take the following b as another digit.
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
  // The other direction needs its own check: a lone high surrogate, D800 with no low half after
  // it, has no UTF-8 form and becomes EF BF BD, the encoding of U+FFFD. The y after it must
  // survive.
  EXPECT_EQ(Utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
}

TEST(ComGuid, TextRoundTripsAndMalformedTextIsRefused) {
  GUID g;
  // Lower-case digits are accepted, but GuidToString writes upper case, so a round trip normalises
  // the text instead of keeping it. Registry key names built from GUIDs are compared in that
  // upper-case form further down.
  ASSERT_TRUE(GuidFromString("{8f2c6b40-91d3-4a57-b0e8-5d194c62a7e1}", &g));
  EXPECT_EQ(g.data1, 0x8F2C6B40u);
  EXPECT_EQ(g.data4[7], 0xE1);
  EXPECT_EQ(GuidToString(g), "{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}");
  // Each text breaks one rule: no text at all, no braces, one digit short, a G that is no hex
  // digit, and a plus sign where a hyphen belongs.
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
  // The access above still holds a lock, so destruction must fail and leave the array usable. The
  // unlock on the next line and the copy after it both work on the same pointer.
  EXPECT_EQ(SafeArrayDestroy(array), E_UNEXPECTED) << "a locked array stays";
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);

  VARIANT post;
  post.vt = VT_ARRAY | VT_UI1;
  // From here the variant owns the array: VariantClear(&post) releases it, and a separate
  // SafeArrayDestroy would free it twice.
  post.parray = array;
  VARIANT copy;
  ASSERT_EQ(VariantCopy(&copy, &post), S_OK);
  // VariantCopy duplicates the array instead of sharing the pointer, which is why copy and post
  // are each cleared. The bytes are read before copy is cleared, as they lie in its storage.
  EXPECT_NE(copy.parray, array);
  const auto bytes = SafeArrayBytes(copy.parray);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(body, body + sizeof body));
  VariantClear(&copy);
  VariantClear(&post);
  EXPECT_EQ(post.vt, VT_EMPTY);

  // An element type of VT_BSTR is refused with null, whereas a byte vector of zero elements is a
  // valid array that still has to be destroyed.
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
    // Tells whether the returned BSTR must be null. The text column can't show it, because
    // BstrToUtf8 gives "" for null as well as for empty.
    bool null;
    std::string text;
  };
  CBstr word("Sign");
  // A by-reference variant stores the address of a BSTR variable, so this local has to live as
  // long as the table that uses it.
  BSTR byReference = word.get();
  VARIANT number;
  number.vt = VT_I4;
  number.lVal = -3;
  VARIANT flag;
  flag.vt = VT_BOOL;
  flag.boolVal = VARIANT_TRUE;
  VARIANT text;
  text.vt = VT_BSTR;
  // Borrowed from word, which stays the owner; none of the variants in this test is cleared, so
  // the text is freed once.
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
    // Seeded with a non-null value so that the null cases prove something: VariantToBstr must
    // overwrite out even when it returns DISP_E_TYPEMISMATCH. The BSTR it gives is the caller's
    // own, so freeing it leaves word intact for the next case.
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
  static constexpr uint16_t kProperty = DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT;
  // The number after the flags counts input arguments, and the name list may run one longer: Join
  // takes 2 and names 3, the last being its result. Properties state 0 although a put carries one
  // value. The same table drives name lookup, Invoke and the type library, so a changed row shows
  // up in all three groups of tests.
  static constexpr DispatchMember kMembers[] = {
      {u"Alpha", 1, kProperty, 0, DispatchResult::kText, u"property Alpha", {u"value"}},
      {u"Beta", 2, kProperty, 0, DispatchResult::kText, u"property Beta", {u"value"}},
      {u"Gamma", 3, kProperty, 0, DispatchResult::kText, nullptr, {u"value"}},
      {u"Join",
       0x65,
       DISPATCH_METHOD,
       2,
       DispatchResult::kText,
       u"method Join",
       {u"first", u"second", u"joined"}},
      {u"Count", 0x66, DISPATCH_METHOD, 1, DispatchResult::kInteger, u"method Count", {u"text", u"length"}},
  };
  // The order of this map sets the order of loading and saving, for bags and for streams. A stream
  // holds values without names, so reordering entries would assign old data to the wrong
  // properties. The ids must match those in kMembers.
  static constexpr PropertyMapEntry kMap[] = {{u"Alpha", 1}, {u"Beta", 2}, {u"Gamma", 3}};

  std::vector<std::string> log;
  // Keyed by DISPID. A get also creates an entry, because operator[] inserts an empty string for a
  // missing key, so an absent key proves that the property was neither read nor written.
  std::map<DISPID, std::string> values;
  // Id of the property whose put fails; 0 matches no row of kMembers, so by default every put
  // succeeds.
  DISPID failingPut = 0;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts, because the recorder lives on the test's stack: Release can't delete it, and
  // QueryInterface has no count to raise. It must outlive whatever holds a pointer to it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, uint32_t count, LCID, DISPID* ids) override {
    return DispatchGetIDsOfNames(kMembers, names, count, ids);
  }
  // The shared DispatchInvoke does the checking and argument conversion against kMembers and comes
  // back through Call, with this passed as a bare pointer. The interface id, locale and EXCEPINFO
  // play no part.
  HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 uint32_t* argumentError) override {
    return DispatchInvoke(kMembers, this, Call, id, flags, params, result, argumentError);
  }

 private:
  static std::string Show(BSTR b) { return b == nullptr ? "(null)" : BstrToUtf8(b); }
  // The type behind out depends on the member: BSTR* for text results and gets, int32_t* for
  // Count, and it is left untouched by a put. A BSTR stored there passes to the caller. args come
  // in declared order, the reverse of how DISPPARAMS stores them.
  static HRESULT Call(void* object, const DispatchMember& member, uint16_t kind, std::span<const BSTR> args,
                      void* out) {
    auto* self = static_cast<CRecorder*>(object);
    std::string line = Utf16ToUtf8(member.name);
    line += kind == DISPATCH_PROPERTYGET ? " get" : kind == DISPATCH_PROPERTYPUT ? " put" : " call";
    for (BSTR a : args) line += " " + Show(a);
    // Logged before the put can fail, so a refused put still shows in the log while its value is
    // missing from values.
    self->log.push_back(line);
    if (kind == DISPATCH_PROPERTYPUT) {
      if (member.id == self->failingPut) return E_FAIL;
      // The new value is stored as shown text, so putting a null BSTR leaves the literal "(null)"
      // in values.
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
    // A preset that is neither a real id nor DISPID_UNKNOWN, so the refused names show that the id
    // is written on failure too. "Joi" guards against matching by prefix.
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
  // The log at the end reads "Beta get" for this call because Call takes the name from the member
  // table, not the caller's spelling.
  EXPECT_EQ(DispatchCallByName(&recorder, "BETA", DISPATCH_PROPERTYGET, {}, &got), S_OK);
  ASSERT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(got.bstrVal), "two");
  CVariant joined;
  EXPECT_EQ(DispatchCallByName(&recorder, "join", DISPATCH_METHOD, {"first", "second"}, &joined), S_OK);
  EXPECT_EQ(BstrToUtf8(joined.bstrVal), "first+second");
  CVariant counted;
  // A script engine may pass both flags when an expression could be a method call or a property
  // read. Count is a method only, so the call must be accepted and reach Call as a method, logged
  // as "call" and not "get".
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
  // Join declares two inputs, so one text is a wrong count. The next call fails differently: the
  // name exists, but its row allows DISPATCH_METHOD alone, so a put finds no member.
  EXPECT_EQ(DispatchCallByName(&recorder, "Join", DISPATCH_METHOD, {"only one"}, &result),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(DispatchCallByName(&recorder, "Join", DISPATCH_PROPERTYPUT, {"x"}, &result),
            DISP_E_MEMBERNOTFOUND);
  DISPPARAMS none;
  EXPECT_EQ(recorder.Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // A put without its named argument.
  CVariant value("v");
  // A property put must mark its value with the named argument DISPID_PROPERTYPUT. With only
  // rgvarg and cArgs set, the value counts as missing even though one is present.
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
  // The position is an index into rgvarg, which holds the last argument first. The VT_UNKNOWN in
  // args[1] is therefore Join's first parameter and is reported as 1; the null BSTR in args[0]
  // converts without complaint. The 9 shows that the value is really written.
  uint32_t position = 9;
  EXPECT_EQ(recorder.Invoke(0x65, IID_NULL, 0, DISPATCH_METHOD, &bad, &result, nullptr, &position),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(position, 1u);
  EXPECT_TRUE(recorder.log.empty());
}

TEST(ComDispatch, NullAndEmptyArgumentsReachTheMemberAsNullBstrs) {
  CRecorder recorder;
  // args[0], the second parameter, keeps its initial empty state while args[1] is a BSTR variant
  // with a null pointer. Both must arrive as null, not as an empty text, or the log would lack its
  // "(null)" entries.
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
  // Beta is not in the bag, so it is read and asked for but never put, and the load still
  // succeeds. The bag finds its "gamma" under the map's spelling "Gamma", and "Unknown" is never
  // requested.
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
  // Stronger than checking the log's end: a mere get of Gamma would have created the entry, so the
  // load stopped before touching the third property at all.
  EXPECT_EQ(recorder.values.count(3), 0u);
  bag->Release();
}

TEST(ComPersist, SaveWritesEveryPropertyAndAStreamRoundTripsTheValues) {
  CRecorder source;
  // The empty Beta is there on purpose: it must be saved as a value of its own instead of being
  // dropped, in the bag and in the stream. The last text carries a two-byte UTF-8 character
  // through the UTF-16 form.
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
  // Little-endian fields: two bytes of type, four of byte length, then UTF-16 units. Three
  // characters make 6 bytes, so the first record's header and text fill exactly these 12.
  EXPECT_EQ(head, (std::vector<uint8_t>{8, 0, 6, 0, 0, 0, 'o', 0, 'n', 0, 'e', 0}));
  CRecorder target;
  // Saving leaves the position at the end of the data; without the rewind the load would find
  // nothing to read.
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
    // The first stream promises 6 bytes and has 2, the second has all 3 bytes it promises but half
    // a character among them, and the third starts with a type other than 8. An empty values map
    // also shows that no property was read, since a get would have added an entry.
    EXPECT_EQ(PropertyMapLoadStream(&reader, CRecorder::kMap, cut), E_FAIL);
    EXPECT_TRUE(reader.values.empty());
    cut->Release();
  }
}

TEST(ComModule, FactoryLocksTheModuleAndRefusesAggregationForOtherInterfaces) {
  // Static, so the lambda below can count without a capture. The creator returns S_OK with a null
  // object, as only the fact of being called matters here.
  static int made = 0;
  CClassFactory factory([](IUnknown*, REFIID, void** object) -> HRESULT {
    ++made;
    *object = nullptr;
    return S_OK;
  });
  // The count belongs to the whole module, so this baseline holds only if earlier tests in the
  // process released everything they took. The closing S_OK does the same for later ones.
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
  IClassFactory* held = nullptr;
  ASSERT_EQ(ClassFactoryGet(factory, IID_IClassFactory, reinterpret_cast<void**>(&held)), S_OK);
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
  void* object = nullptr;
  CRecorder outer;
  // COM lets an outer object ask for nothing but IUnknown when it aggregates. The refusal has to
  // come before the creator runs, which the unchanged counter confirms.
  EXPECT_EQ(held->CreateInstance(&outer, IID_IDispatch, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(held->CreateInstance(&outer, IID_IUnknown, &object), S_OK);
  EXPECT_EQ(made, 1);
  held->LockServer(1);
  // Releasing while the server lock is held shows that the lock alone keeps the module in use.
  // held may still be called afterwards because it points at factory, a local that the reference
  // count doesn't delete.
  held->Release();
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
  held->LockServer(0);
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
  EXPECT_EQ(ClassFactoryGet(factory, IID_IDispatch, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

// The recorder as a library describes it: a class and its dual interface.
const TypeDescription kRecorderTypes[] = {
    {TKIND_COCLASS,
     GuidOf("{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}"),
     u"Recorder",
     u"Recorder Class",
     TYPEFLAG_FCANCREATE,
     {},
     1},
    {TKIND_DISPATCH, GuidOf("{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}"), u"IRecorder", nullptr,
     TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, CRecorder::kMembers, 0},
};
// The numbers 1 and 2 are the major and minor version, which reappear as "1.2" in the library's
// text and in its registry path. The position in kRecorderTypes is the index GetTypeInfo takes: 0
// for the class, 1 for the interface.
const TypeLibDescription kRecorderLib = {GuidOf("{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}"),
                                         1,
                                         2,
                                         u"RECORDERLib",
                                         u"Recorder 1.2 Type Library",
                                         kRecorderTypes};

// Gives each test a fresh library and its type 1, the IRecorder interface. A fatal failure in
// SetUp keeps the test body from running, so the bodies use both pointers without checking them.
class ComTypeInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TypeLibCreate(kRecorderLib, library.Out()), S_OK);
    ASSERT_EQ(library->GetTypeInfo(1, recorder.Out()), S_OK);
  }
  CComPtr<ITypeLib> library;
  CComPtr<ITypeInfo> recorder;
};

TEST_F(ComTypeInfo, TheLibraryGivesItsIdentityAndTypesAndTheClassItsDefaultInterface) {
  EXPECT_EQ(
      LibraryLine(library.get()),
      "library {8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1} 1.2 RECORDERLib \"Recorder 1.2 Type Library\" types=2");
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
  EXPECT_EQ(attributes->syskind, SYS_WIN64);
  // Attributes are lent by the library and have to go back to the object that gave them; the same
  // pairing holds for GetTypeAttr and ReleaseTypeAttr.
  library->ReleaseTLibAttr(attributes);
  CComPtr<ITypeInfo> type;
  TYPEKIND kind = TKIND_INTERFACE;
  ASSERT_EQ(library->GetTypeInfo(0, type.Out()), S_OK);
  EXPECT_EQ(library->GetTypeInfoType(0, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_COCLASS);
  EXPECT_EQ(TypeLine(type.get()),
            "coclass {3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3} Recorder \"Recorder Class\" flags=0x0002 "
            "default=IRecorder");
  // Eight functions come from five table rows: three properties counted twice, for get and put,
  // plus two methods. The flags 0x1140 are dual 0x40, automation 0x100 and dispatchable 0x1000
  // combined.
  EXPECT_EQ(TypeLine(recorder.get()),
            "dispatch {E4B19D27-3C60-4F1A-8D92-A6F03C58B214} IRecorder (none) flags=0x1140 functions=8");
  HREFTYPE reference = 0;
  // The class implements one interface, so index 1 is already past the end; the interface itself
  // lists none, so even 0 is refused.
  EXPECT_EQ(type->GetRefTypeOfImplType(1, &reference), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(recorder->GetRefTypeOfImplType(0, &reference), TYPE_E_ELEMENTNOTFOUND);

  CComPtr<ITypeInfo> byGuid;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kRecorderTypes[1].guid, byGuid.Out()), S_OK);
  // Lookup by GUID and by index must lead to the same object, not to an equal copy. The failed
  // lookup after it has to clear the pointer, so a caller can't go on using the earlier type.
  EXPECT_EQ(byGuid.get(), recorder.get());
  EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IDispatch, byGuid.Out()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(byGuid.get(), nullptr);
  EXPECT_EQ(library->GetTypeInfo(2, byGuid.Out()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(library->GetDocumentation(2, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  CComPtr<ITypeLib> containing;
  uint32_t index = 9;
  ASSERT_EQ(recorder->GetContainingTypeLib(containing.Out(), &index), S_OK);
  EXPECT_EQ(containing.get(), library.get());
  EXPECT_EQ(index, 1u);
}

TEST_F(ComTypeInfo, EachPropertyIsAGetThenAPutAndEachMethodListsItsParametersAndResult) {
  // Slots start at 7 because IUnknown takes three vtable entries and IDispatch four. A property's
  // single name serves both forms, as the get's return value and the put's input. For methods the
  // name after the inputs becomes the retval, as "joined" does. Ids print in decimal: 0x65 is 101.
  const char* expected[] = {
      "1 propget HRESULT Alpha([out, retval] BSTR* value) \"property Alpha\" slot=7",
      "1 propput HRESULT Alpha([in] BSTR value) \"property Alpha\" slot=8",
      "2 propget HRESULT Beta([out, retval] BSTR* value) \"property Beta\" slot=9",
      "2 propput HRESULT Beta([in] BSTR value) \"property Beta\" slot=10",
      "3 propget HRESULT Gamma([out, retval] BSTR* value) (none) slot=11",
      "3 propput HRESULT Gamma([in] BSTR value) (none) slot=12",
      "101 method HRESULT Join([in] BSTR first, [in] BSTR second, [out, retval] BSTR* joined) \"method "
      "Join\" "
      "slot=13",
      "102 method HRESULT Count([in] BSTR text, [out, retval] int* length) \"method Count\" slot=14",
  };
  for (uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(FunctionLine(recorder.get(), i), expected[i]);
  FUNCDESC* function = nullptr;
  EXPECT_EQ(recorder->GetFuncDesc(8, &function), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(function, nullptr);
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(recorder->GetTypeAttr(&attributes), S_OK);
  // Seven inherited entries plus the eight listed above make 15 pointers, one more than the last
  // slot number, 14.
  EXPECT_EQ(attributes->cbSizeVft, 15 * sizeof(void*));
  recorder->ReleaseTypeAttr(attributes);
}

TEST_F(ComTypeInfo, NamesStopWhereTheCallerAsksAndUnknownMembersAreRefused) {
  BSTR names[2] = {};
  uint32_t count = 9;
  // Names come with the member first and its parameters after it. Join has more than fit, so the
  // array's size of 2 cuts the list after "first", and count reports what was stored. The caller
  // frees each BSTR.
  ASSERT_EQ(recorder->GetNames(0x65, names, 2, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(BstrToUtf8(names[0]), "Join");
  EXPECT_EQ(BstrToUtf8(names[1]), "first");
  for (BSTR name : names) BstrFree(name);
  // A failed lookup resets count to 0, so a caller looping over count touches nothing; the entries
  // of names were freed just above and must not be read again.
  EXPECT_EQ(recorder->GetNames(77, names, 2, &count), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(count, 0u);
  // 0x8002802B is TYPE_E_ELEMENTNOTFOUND, the same refusal GetNames gives for this id.
  EXPECT_EQ(TypeDocumentation(recorder.get(), 77), "(documentation 0x8002802B)");
  EXPECT_EQ(TypeDocumentation(recorder.get(), 2), "Beta \"property Beta\"");
}

TEST_F(ComTypeInfo, NamesAndCallsGoThroughTheDispatcherOfTheInstanceGiven) {
  CRecorder instance;
  OLECHAR join[] = u"JOIN";
  LPOLESTR names[] = {join};
  MEMBERID id = 0;
  // The type info resolves the name from its own table without an instance; the recorder comes in
  // only at Invoke.
  ASSERT_EQ(recorder->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, 0x65);
  CVariant first("a");
  CVariant second("b");
  VARIANT args[2];
  args[0] = second;  // the last argument first
  args[1] = first;
  DISPPARAMS params;
  params.rgvarg = args;
  params.cArgs = 2;
  CVariant result;
  ASSERT_EQ(recorder->Invoke(static_cast<IDispatch*>(&instance), id, DISPATCH_METHOD, &params, &result,
                             nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(result.bstrVal), "a+b");
  EXPECT_EQ(instance.log, std::vector<std::string>{"Join call a b"});
  EXPECT_EQ(recorder->Invoke(&instance, 77, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(recorder->Invoke(nullptr, id, DISPATCH_METHOD, &params, &result, nullptr, nullptr), E_INVALIDARG);
  // Neither the unknown id nor the null instance reached Call, so the log still holds just the
  // Join line.
  EXPECT_EQ(instance.log.size(), 1u);
}

TEST(ComTypeLib, AHostHoldingOneTypeKeepsTheLibraryAndTheModuleAlive) {
  ASSERT_EQ(ModuleCanUnloadNow(), S_OK);
  CComPtr<ITypeLib> library;
  ASSERT_EQ(TypeLibCreate(kRecorderLib, library.Out()), S_OK);
  CComPtr<ITypeInfo> type;
  // A dispatch object has one type info at most, so any index but 0 is refused before the GUID
  // matters.
  EXPECT_EQ(TypeLibDispatchTypeInfo(library.get(), kRecorderTypes[1].guid, 1, type.Out()), DISP_E_BADINDEX);
  ASSERT_EQ(TypeLibDispatchTypeInfo(library.get(), kRecorderTypes[1].guid, 0, type.Out()), S_OK);
  // Drops the test's only direct reference to the library. The type must keep it alive by itself,
  // or reading the documentation below would use freed memory, and the module could be unloaded
  // under a host that still holds the type.
  library.Reset();
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
  // MEMBERID_NIL asks for the documentation of the type itself instead of one of its members.
  // "(none)" stands for the null help text in its description.
  EXPECT_EQ(TypeDocumentation(type.get(), MEMBERID_NIL), "IRecorder (none)");
  type.Reset();
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
}

TEST(ComWindow, AChildNeedsAParentAndItsHandleReadsBackItsParentStylesAndPosition) {
  const HWND top = WindowCreate(0, WS_OVERLAPPED | WS_VISIBLE, {0, 0, 800, 600});
  ASSERT_NE(top, 0);
  EXPECT_EQ(WindowParent(top), 0);
  EXPECT_EQ(WindowCreate(0, WS_CHILD, {}), 0) << "a child without a parent";
  {
    // Scoped so that the child is gone before its parent is destroyed at the end of the test.
    CWindow child;
    EXPECT_EQ(child.get(), 0);
    const HWND made = child.Create(top, WS_CHILD | WS_VISIBLE, {10, 20, 110, 70});
    ASSERT_NE(made, 0);
    // The second call passes neither WS_VISIBLE nor a rectangle, so the style and position checks
    // below also prove that it changed nothing on the existing window.
    EXPECT_EQ(child.Create(top, WS_CHILD, {}), made) << "a second creation keeps the window";
    EXPECT_EQ(WindowParent(made), top);
    EXPECT_EQ(WindowStyle(made), WS_CHILD | WS_VISIBLE);
    EXPECT_EQ(WindowPosition(made), (RECT{10, 20, 110, 70}));
    WindowMove(made, {1, 2, 3, 4});
    EXPECT_EQ(WindowPosition(made), (RECT{1, 2, 3, 4}));
    child.Destroy();
    EXPECT_EQ(child.get(), 0);
  }
  // The null handle is a legal question: each reader answers with zero values instead of failing.
  EXPECT_EQ(WindowParent(0), 0);
  EXPECT_EQ(WindowStyle(0), 0u);
  EXPECT_EQ(WindowPosition(0), RECT{});
  WindowDestroy(top);
}

class ComRegistrar : public ::testing::Test {
 protected:
  testsupport::TempTree tree;
  platform::CRegistry registry{"vrn"};
  // The raw text of the hive file, for checks that a string is gone everywhere and not just under
  // the keys a test thinks of.
  std::string Hive() { return testsupport::ReadFile(registry.HivePath(platform::RegistryRoot::ClassesRoot)); }
  bool Has(const std::string& path) {
    return registry.OpenKey(platform::RegistryRoot::ClassesRoot, path) == platform::kRegistryOk;
  }
  // An empty name reads the key's default value. A missing value comes back as "(none)", which
  // keeps it apart from a value that exists but is empty.
  std::string Text(const std::string& path, const std::string& name = "") {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (registry.QueryValue(platform::RegistryRoot::ClassesRoot, path, name, &type, &data) != 0)
      return "(none)";
    // Going through c_str() cuts the data at its first zero, so a stored terminator doesn't spoil
    // the comparison: the bytes of "Thing" plus a zero compare equal to "Thing".
    return std::string(data.begin(), data.end()).c_str();
  }
};

TEST_F(ComRegistrar, ScriptWritesItsKeysAndUnregistrationKeepsOnlyNoRemoveKeys) {
  // Parents come before their children, and each key carries its own rule. CLSID is shared with
  // other classes, hence kNoRemove; {1} belongs to this script alone and may be wiped. %MODULE% is
  // replaced by the path given to ScriptRegister.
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
  // A neighbour that belongs to some other class. It must survive both the forced removal of {1}
  // during registration and the later unregistration.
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

TEST_F(ComRegistrar, CategoriesAndTheTypeLibraryFromItsDescription) {
  const CLSID clsid = GuidOf("{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}");
  // Longer than a category description may be: the stored text is cut to 127 characters, and the
  // registration still succeeds.
  const std::string longText(200, 'd');
  ASSERT_EQ(CategoryRegister(registry, CATID_SafeForScripting, 1033, longText), S_OK);
  // The value's name is the locale in hex without a prefix: 1033 is 0x409, so "409".
  EXPECT_EQ(Text("Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "409"),
            std::string(127, 'd'));
  // Membership is expressed by the mere presence of a key named after the category, so the test
  // looks for the key and reads no value.
  ASSERT_EQ(CategoryRegisterClass(registry, clsid, CATID_SafeForScripting), S_OK);
  EXPECT_TRUE(
      Has("CLSID\\{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}\\Implemented Categories\\"
          "{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));

  ASSERT_EQ(TypeLibRegister(registry, kRecorderLib, "/opt/x/thing.so"), S_OK);
  const std::string lib = "TypeLib\\{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}\\1.2";
  EXPECT_EQ(Text(lib), "Recorder 1.2 Type Library");
  EXPECT_EQ(Text(lib + "\\FLAGS"), "0");
  EXPECT_EQ(Text(lib + "\\0\\win64"), "/opt/x/thing.so");
  // Derived from the module path by cutting after the last slash: "/opt/x/thing.so" leaves
  // "/opt/x/", with the slash kept.
  EXPECT_EQ(Text(lib + "\\HELPDIR"), "/opt/x/");
  const std::string dual = "Interface\\{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}";
  EXPECT_EQ(Text(dual), "IRecorder");
  // This is the system's automation marshaler, which works from the type library; the TypeLib
  // subkey and its Version value below tell it which library to load.
  EXPECT_EQ(Text(dual + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(Text(dual + "\\TypeLib"), "{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}");
  EXPECT_EQ(Text(dual + "\\TypeLib", "Version"), "1.2");
  EXPECT_FALSE(Has("Interface\\{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}")) << "a class is no interface";
  ASSERT_EQ(TypeLibUnregister(registry, kRecorderLib), S_OK);
  EXPECT_FALSE(Has("TypeLib\\{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}"));
  EXPECT_FALSE(Has(dual));
  // A search of the whole file finds leftovers under any key. The category and class entries
  // written earlier remain, but they carry other GUIDs and can't match.
  EXPECT_EQ(Hive().find("{8F2C6B40"), std::string::npos) << Hive();
}

}  // namespace
