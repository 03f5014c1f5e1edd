// The export frame: filters, initialisation, the checks before any lookup,
// null arguments and the output rule. No slot or session exists here.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "common/base/critical.h"
#include "common/base/trace.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/pkcs11_names.h"
#include "p11/frame.h"
#include "tests/support/support.h"

namespace {

// The codes that pass for every filtered export without standing in its list. The table test below
// adds them to each row, so a change to the module's base set has to be made here too.
constexpr CK_RV kBase[] = {
    CKR_OK, CKR_CANCEL, CKR_HOST_MEMORY, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_FUNCTION_NOT_SUPPORTED};

// The loops rely on the exports being numbered from 0 up to kP11ExportCount without gaps.
P11Export Id(size_t i) { return static_cast<P11Export>(i); }

TEST(Filter, BaseSetPassesEveryFilteredExport) {
  for (size_t i = 0; i < kP11ExportCount; ++i) {
    for (CK_RV rv : kBase) EXPECT_TRUE(P11CodeAllowed(Id(i), rv)) << P11ExportName(Id(i)) << " " << rv;
  }
}

// Every code that has a name, for every export, against the lists written
// down apart from the module's table (tests/fixtures/p11/filters.txt).
TEST(Filter, EveryExportsListMatchesTheWrittenTable) {
  // Maps each name to its value, so that the table file can be written in names alone.
  std::map<std::string, CK_RV> codes;
  auto name = [](CK_RV rv) { return std::string(GetCkrName(rv)); };
  // Codes are found by trying values in two ranges, the standard one from 0 to 0x3FF and 0x10000
  // values from CKR_VENDOR_DEFINED. A code outside both would be missing here, and a table line
  // that names it would fail as unknown.
  for (CK_RV rv = 0; rv < 0x400; ++rv) {
    if (name(rv).starts_with("CKR_")) codes[name(rv)] = rv;
  }
  for (CK_RV rv = CKR_VENDOR_DEFINED; rv < CKR_VENDOR_DEFINED + 0x10000; ++rv) {
    if (name(rv).starts_with("CKR_")) codes[name(rv)] = rv;
  }
  // Without this floor, a fault in the name lookup would leave the map nearly empty and the
  // comparison at the end would check next to nothing.
  ASSERT_GT(codes.size(), 80u);

  // One export's line in the table. It counts as filtered unless the line has a lone dash.
  struct Row {
    bool filtered = true;
    std::set<CK_RV> codes;
  };
  // A group has to be defined above the rows that use it. A group name met earlier is taken for a
  // code name and fails the check.
  std::map<std::string, std::vector<std::string>> groups;
  std::map<std::string, Row> rows;
  std::set<std::string> pointers;
  std::istringstream table(
      testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/fixtures/p11/filters.txt"));
  // Each line is a head, a colon and words split at blanks. The head is a group definition, the
  // word pointers or the name of an export; empty lines and lines that begin with # are skipped.
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    std::istringstream words(line.substr(colon + 1));
    std::vector<std::string> items{std::istream_iterator<std::string>(words), {}};
    const std::string head = line.substr(0, colon);
    if (head.starts_with("group ")) {
      groups[head.substr(6)] = items;
      continue;
    }
    // The exports on this line may answer CKR_ARGUMENTS_BAD in addition to the codes in their own
    // rows.
    if (head == "pointers") {
      pointers.insert(items.begin(), items.end());
      continue;
    }
    // Creates the row even when no words follow, so an export with nothing beyond the base set
    // still counts in the size check below.
    Row& row = rows[head];
    for (const std::string& item : items) {
      // The lone dash must be tested before the dash with a code name, because that later test
      // looks only at the first character.
      if (item == "-") {
        row.filtered = false;
      } else if (groups.count(item) > 0) {
        // Using at() makes an unknown name in a group throw. The index operator would add it with
        // the value 0, which is CKR_OK.
        for (const std::string& code : groups[item]) row.codes.insert(codes.at(code));
      } else if (item[0] == '-') {
        ASSERT_EQ(codes.count(item.substr(1)), 1u) << item;
        // Removes only what earlier words on the line have added, so an exclusion must follow its
        // group. With a group of A and B, the group followed by -A leaves B, while -A followed by
        // the group leaves both.
        row.codes.erase(codes[item.substr(1)]);
      } else {
        ASSERT_EQ(codes.count(item), 1u) << item;
        row.codes.insert(codes[item]);
      }
    }
  }
  // Together with the lookup of every export name in the loop, equal counts mean that no row has a
  // name the module does not know.
  ASSERT_EQ(rows.size(), kP11ExportCount);
  for (size_t i = 0; i < kP11ExportCount; ++i) {
    const std::string exportName = P11ExportName(Id(i));
    ASSERT_EQ(rows.count(exportName), 1u) << exportName;
    const Row& row = rows[exportName];
    EXPECT_EQ(P11ExportIsFiltered(Id(i)), row.filtered) << exportName;
    if (!row.filtered) {
      EXPECT_TRUE(P11CodeAllowed(Id(i), CKR_VENDOR_DEFINED)) << exportName;
      continue;
    }
    for (const auto& [codeName, rv] : codes) {
      // Excluding a base code in a row has no effect, since the base set is consulted separately
      // from the row.
      const bool expected = std::find(std::begin(kBase), std::end(kBase), rv) != std::end(kBase) ||
                            row.codes.count(rv) > 0 ||
                            (rv == CKR_ARGUMENTS_BAD && pointers.count(exportName) > 0);
      EXPECT_EQ(P11CodeAllowed(Id(i), rv), expected) << exportName << " " << codeName;
    }
  }
}

// Each test has its own directory tree with configuration and trace file, and ends with the module
// finalised, so neither settings nor the initialise count reach the next test in the process.
class TracedFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // No card readers here, so no wait for the smart-card service.
    testsupport::WriteConfigFile(true, "[Smart Card Reader]\nDetect=0\n");
    // Set before any C_Initialize, so that calls refused for want of initialisation are traced as
    // well.
    TraceSetFile(trace_.c_str());
  }
  // Tracing stops first, so the clean-up writes nothing to a file whose tree is about to go.
  // P11Finalize is then repeated because a test may leave several initialisations counted.
  void TearDown() override {
    TraceSetFile(nullptr);
    while (P11IsInitialized()) P11Finalize(nullptr);
  }
  // Reads the whole file each time. A test that wants only the lines of one call notes the size
  // before it and cuts the text there.
  std::string Trace() { return testsupport::ReadFile(trace_); }
  // The user configuration file of the private tree.
  void Configure(const std::string& text) {
    char path[512] = {};
    ASSERT_EQ(ConfigGetPath(ConfigFile::User, path, sizeof(path)), kConfigOk);
    const std::string file(path);
    // Creates each parent directory in turn. For /a/b/c the search starts after the leading slash
    // and makes /a, then /a/b; the last part has no slash after it and is left to WriteFile. For a
    // directory that exists mkdir merely fails, so its result is not looked at.
    for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
      mkdir(file.substr(0, at).c_str(), 0700);
    }
    testsupport::WriteFile(file, text);
  }
  // Must stay declared above trace_, which is initialised from it.
  testsupport::TempTree tree_;
  std::string trace_ = tree_.Path("trace.txt");
};

TEST_F(TracedFrame, CodeOutsideTheListBecomesGeneralError) {
  // The frame refuses exports on a module that is not initialised, so without this the lambdas
  // below would not decide the answer.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  for (size_t i = 0; i < kP11ExportCount; ++i) {
    const P11Export id = Id(i);
    if (!P11ExportIsFiltered(id) || id == P11Export::C_Initialize || id == P11Export::C_Finalize) continue;
    const CK_RV outside = CKR_X_FILE_INCOMPATIBLE;
    EXPECT_EQ(P11Frame(id, [] { return CKR_X_FILE_INCOMPATIBLE; }), CKR_GENERAL_ERROR) << P11ExportName(id);
    // A code of the base set passes through the same frame unchanged, which shows that only
    // unlisted codes are replaced.
    EXPECT_EQ(P11Frame(id, [] { return CKR_FUNCTION_FAILED; }), CKR_FUNCTION_FAILED);
    (void)outside;
  }
  const std::string trace = Trace();
  // C_Sign itself is never called here, so the entry line comes from the frame, which takes the
  // name from the export's number.
  EXPECT_NE(trace.find("Pkcs11 - C_Sign ...\n"), std::string::npos) << trace;
  // The trace keeps the value that was replaced, here that of CKR_X_FILE_INCOMPATIBLE, because the
  // caller sees only the general error.
  EXPECT_NE(trace.find("Pkcs11 - Invalid return code 0x80006661, CKR_GENERAL_ERROR returned instead"),
            std::string::npos);
  EXPECT_NE(trace.find("Pkcs11 - Return CKR_GENERAL_ERROR"), std::string::npos);
}

// A card that goes during a call: the slot functions that name
// CKR_TOKEN_NOT_PRESENT answer it, every other export that can report a
// removal answers CKR_DEVICE_REMOVED, and none says CKR_GENERAL_ERROR
// unless its list has neither.
TEST_F(TracedFrame, ATokenGoneDuringTheCallIsTheRemovalCode) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  int removed = 0;
  for (size_t i = 0; i < kP11ExportCount; ++i) {
    // Unlike the test above, this one keeps the unfiltered exports in. The order of the expected
    // answers matters: an export that allows both codes must keep CKR_TOKEN_NOT_PRESENT.
    const P11Export id = Id(i);
    if (id == P11Export::C_Initialize || id == P11Export::C_Finalize) continue;
    const CK_RV rv = P11Frame(id, [] { return CKR_TOKEN_NOT_PRESENT; });
    const CK_RV expected = P11CodeAllowed(id, CKR_TOKEN_NOT_PRESENT) ? CKR_TOKEN_NOT_PRESENT
                           : P11CodeAllowed(id, CKR_DEVICE_REMOVED)  ? CKR_DEVICE_REMOVED
                                                                     : CKR_GENERAL_ERROR;
    EXPECT_EQ(rv, expected) << P11ExportName(id);
    removed += rv == CKR_DEVICE_REMOVED;
  }
  // The expectation in the loop is computed from the module's own filter table and would follow a
  // mistake in it. The named exports here and below pin the result for the calls that matter.
  for (P11Export id : {P11Export::C_FindObjects, P11Export::C_Sign, P11Export::C_SignInit, P11Export::C_Login,
                       P11Export::C_GetAttributeValue, P11Export::C_Decrypt}) {
    EXPECT_EQ(P11Frame(id, [] { return CKR_TOKEN_NOT_PRESENT; }), CKR_DEVICE_REMOVED) << P11ExportName(id);
  }
  for (P11Export id : {P11Export::C_GetTokenInfo, P11Export::C_OpenSession, P11Export::C_InitToken}) {
    EXPECT_EQ(P11Frame(id, [] { return CKR_TOKEN_NOT_PRESENT; }), CKR_TOKEN_NOT_PRESENT) << P11ExportName(id);
  }
  // Guards against a table in which hardly any export can report a removal, which the computed
  // expectation alone would accept.
  EXPECT_GT(removed, 30);
  EXPECT_NE(Trace().find("Pkcs11 - Token removed during the call, CKR_DEVICE_REMOVED returned"),
            std::string::npos);
}

TEST_F(TracedFrame, ExceptionsNeverReachTheCaller) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The lambda has to state its return type, since a body that only throws would be deduced as
  // void.
  EXPECT_EQ(P11Frame(P11Export::C_Sign, []() -> CK_RV { throw std::bad_alloc(); }), CKR_HOST_MEMORY);
  EXPECT_EQ(P11Frame(P11Export::C_Sign, []() -> CK_RV { throw 1; }), CKR_GENERAL_ERROR);
}

// The count goes 0, 1, 2, then back to 1 with the first C_Finalize, stays at 1 when the argument
// is refused, and reaches 0 with the last one.
TEST_F(TracedFrame, InitializeAndFinalizeCount) {
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  // The second call looks at nothing, also not a broken argument block.
  CK_C_INITIALIZE_ARGS half{};
  // The plus turns the lambda into a plain function pointer, because reinterpret_cast does not
  // accept the lambda object itself.
  half.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(+[](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; });
  EXPECT_EQ(C_Initialize(&half), CKR_OK);
  EXPECT_EQ(P11InitializeCount(), 2u);
  int reserved = 0;
  EXPECT_EQ(C_Finalize(&reserved), CKR_OK);  // above 1: not checked
  // Now the count is 1 and this call would really finalise, so the reserved pointer must be null.
  // The refusal leaves the module initialised, as the next line checks.
  EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(P11IsInitialized());
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_FALSE(P11IsInitialized());
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  const std::string trace = Trace();
  for (const char* line :
       {"Pkcs11 - C_Finalize() Not initialized", "Pkcs11 - C_Initialize() Already initialized",
        "Pkcs11 - C_Finalize() Multiple initialize (1 left)", "Pkcs11 - C_Finalize() Bad argument",
        "Pkcs11 - Return CKR_CRYPTOKI_NOT_INITIALIZED"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

// Two of the four callbacks are given, those that create and lock. The refusal must come before
// the module counts as initialised, so that the second C_Initialize is a first one again.
TEST_F(TracedFrame, ExternalMutexesNeedAllFourCallbacks) {
  // Callbacks are taken only while no lock exists: ctest runs this test in a
  // process of its own.
  if (CCritical::LockCount() > 0) GTEST_SKIP() << "locks of earlier tests exist in this process";
  // Must be written before C_Initialize. The setting makes the module use the callbacks in the
  // argument block.
  Configure("[Pkcs11]\nEnableExternalMutex=1\n");
  CK_C_INITIALIZE_ARGS half{};
  half.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(+[](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; });
  half.LockMutex = reinterpret_cast<CK_LOCKMUTEX>(+[](CK_VOID_PTR) -> CK_RV { return CKR_OK; });
  EXPECT_EQ(C_Initialize(&half), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(P11IsInitialized());
  EXPECT_NE(Trace().find("Pkcs11 - C_Initialize() Installation of mutex pointers failed"), std::string::npos);
  CK_C_INITIALIZE_ARGS none{};
  none.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(C_Initialize(&none), CKR_OK);
}

// The slot and session numbers belong to nothing, and still the answer is the missing
// initialisation. That check therefore comes before every lookup.
TEST_F(TracedFrame, EveryFramedExportNeedsInitialization) {
  CK_INFO info;
  CK_ULONG count = 0;
  CK_SESSION_HANDLE session = 0;
  CK_BYTE data[4] = {};
  CK_ULONG length = sizeof(data);
  CK_MECHANISM mechanism = {CKM_SHA_1, nullptr, 0};
  const CK_RV n = CKR_CRYPTOKI_NOT_INITIALIZED;
  EXPECT_EQ(C_GetInfo(&info), n);
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), n);
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), n);
  EXPECT_EQ(C_Login(1, CKU_USER, data, 4), n);
  EXPECT_EQ(C_DigestInit(1, &mechanism), n);
  EXPECT_EQ(C_Sign(1, data, 4, data, &length), n);
  EXPECT_EQ(C_GenerateRandom(1, data, 4), n);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &count, nullptr), n);
  EXPECT_EQ(C_UnlockPIN(1, data, 4, data, 4), n);
  EXPECT_NE(Trace().find("Pkcs11 - Initialization of CryptoKi not done"), std::string::npos);
  // These work in both states.
  CK_FUNCTION_LIST_PTR list = nullptr;
  // The function list must be available first, since an application uses it to find C_Initialize.
  EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetTraceFile(trace_.c_str()), CKR_OK);
  EXPECT_EQ(C_FindAuthenticationCertificate(nullptr, &length), CKR_FUNCTION_FAILED);
  EXPECT_FALSE(P11IsInitialized()) << "the search leaves the module as it found it";
}

// Templates are traced after the entry line, the initialisation check and
// the session lookup.
TEST_F(TracedFrame, TemplatesAreTracedInsideTheFrame) {
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE one = {CKA_TOKEN, &yes, 1};
  CK_MECHANISM mechanism = {CKM_DES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = 0, other = 0;
  const CK_RV n = CKR_CRYPTOKI_NOT_INITIALIZED;
  EXPECT_EQ(C_SetAttributeValue(1, 1, &one, 1), n);
  EXPECT_EQ(C_FindObjectsInit(1, &one, 1), n);
  EXPECT_EQ(C_GenerateKey(1, &mechanism, &one, 1, &key), n);
  EXPECT_EQ(C_GenerateKeyPair(1, &mechanism, &one, 1, &one, 1, &key, &other), n);
  // Four calls were given a readable template, yet none of it may appear, as each call stopped at
  // the initialisation check.
  EXPECT_EQ(Trace().find("Template[0]"), std::string::npos) << Trace();
  // A soft token to open a session on: its empty file becomes a new token.
  const std::string token = tree_.Path("frame.tkn");
  testsupport::WriteFile(token, "");
  // Written after the calls above, which need the module uninitialised, and before C_Initialize,
  // which sets up the slots.
  Configure("[Soft Tokens]\n1=" + token + "\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[16] = {};
  CK_ULONG count = 16;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  ASSERT_GT(count, 0u) << "the soft token";
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  // The text before this point is cut off, so the search below cannot match the entry line of the
  // earlier, refused C_FindObjectsInit.
  const size_t start = Trace().size();
  EXPECT_EQ(C_FindObjectsInit(session, &one, 1), CKR_OK);
  const std::string trace = Trace().substr(start);
  const size_t entry = trace.find("Pkcs11 - C_FindObjectsInit ...");
  const size_t element = trace.find("Template[0] type:  CKA_TOKEN");
  ASSERT_NE(entry, std::string::npos) << trace;
  ASSERT_NE(element, std::string::npos) << trace;
  // The position in the file stands for the order in time: the entry line first, the template
  // afterwards.
  EXPECT_LT(entry, element) << trace;
}

// One attribute at the very end of a page whose next page may not be read:
// an element past the first faults at once, with or without ASan.
class CGuardedTemplate {
 public:
  // Maps two pages, closes the second and puts the attribute against the border. With a page of
  // 4096 bytes and an attribute of 24 it starts at 4072, and element 1 would start at 4096, the
  // first byte that may not be read.
  CGuardedTemplate() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* base = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A constructor cannot return an error, so get() stays null after any failure and the test has
    // to check it.
    if (base == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(base);
    // Leaving here is no leak: base_ is already set, and the destructor unmaps both pages.
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) return;
    attribute_ = reinterpret_cast<CK_ATTRIBUTE*>(base_ + page_ - sizeof(CK_ATTRIBUTE));
    *attribute_ = {CKA_TOKEN, &yes_, 1};
  }
  ~CGuardedTemplate() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  // A copy would unmap the same pages a second time, and its attribute would still point at the
  // flag inside the first object.
  CGuardedTemplate(const CGuardedTemplate&) = delete;
  CGuardedTemplate& operator=(const CGuardedTemplate&) = delete;
  CK_ATTRIBUTE* get() const { return attribute_; }

 private:
  size_t page_;
  unsigned char* base_ = nullptr;
  CK_ATTRIBUTE* attribute_ = nullptr;
  // The attribute points at this member, so the template is valid only while the object lives.
  CK_BBOOL yes_ = CK_TRUE;
};

// With the trace on, a call with a session that does not exist and a count
// far beyond the caller's one attribute answers its code without reading
// the template.
TEST_F(TracedFrame, NoTemplateIsReadForASessionThatDoesNotExist) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CGuardedTemplate guarded;
  ASSERT_NE(guarded.get(), nullptr);
  CK_BBOOL yes = CK_TRUE;
  // A proper template for the half of C_GenerateKeyPair that is not under test.
  CK_ATTRIBUTE one = {CKA_TOKEN, &yes, 1};
  CK_MECHANISM mechanism = {CKM_DES_KEY_GEN, nullptr, 0};
  CK_BYTE wrapped[16] = {};
  CK_OBJECT_HANDLE a = 0, b = 0;
  using Call = std::function<CK_RV(CK_ATTRIBUTE*, CK_ULONG)>;
  // No session is opened in this test, so the handle cannot exist.
  const CK_SESSION_HANDLE none = 0x77;
  const CK_RV invalid = CKR_SESSION_HANDLE_INVALID;
  // Each call gets the guarded template in one position, with its other arguments usable, so that
  // nothing but the handle explains the answer. C_DeriveKey differs because it is refused as
  // unsupported before any session matters.
  const struct Case {
    const char* name;
    Call call;
    CK_RV expected;
  } cases[] = {
      {"C_CreateObject", [&](CK_ATTRIBUTE* t, CK_ULONG n) { return C_CreateObject(none, t, n, &a); },
       invalid},
      {"C_CopyObject", [&](CK_ATTRIBUTE* t, CK_ULONG n) { return C_CopyObject(none, 1, t, n, &a); }, invalid},
      {"C_GetAttributeValue", [&](CK_ATTRIBUTE* t, CK_ULONG n) { return C_GetAttributeValue(none, 1, t, n); },
       invalid},
      {"C_SetAttributeValue", [&](CK_ATTRIBUTE* t, CK_ULONG n) { return C_SetAttributeValue(none, 1, t, n); },
       invalid},
      {"C_FindObjectsInit", [&](CK_ATTRIBUTE* t, CK_ULONG n) { return C_FindObjectsInit(none, t, n); },
       invalid},
      {"C_GenerateKey",
       [&](CK_ATTRIBUTE* t, CK_ULONG n) { return C_GenerateKey(none, &mechanism, t, n, &a); }, invalid},
      {"C_GenerateKeyPair, public template",
       [&](CK_ATTRIBUTE* t, CK_ULONG n) {
         // The guarded template stands in the public place here and in the private place in the
         // next case, so a read of either one is caught.
         return C_GenerateKeyPair(none, &mechanism, t, n, &one, 1, &a, &b);
       },
       invalid},
      {"C_GenerateKeyPair, private template",
       [&](CK_ATTRIBUTE* t, CK_ULONG n) {
         return C_GenerateKeyPair(none, &mechanism, &one, 1, t, n, &a, &b);
       },
       invalid},
      {"C_UnwrapKey",
       [&](CK_ATTRIBUTE* t, CK_ULONG n) {
         return C_UnwrapKey(none, &mechanism, 1, wrapped, sizeof wrapped, t, n, &a);
       },
       invalid},
      {"C_DeriveKey", [&](CK_ATTRIBUTE* t, CK_ULONG n) { return C_DeriveKey(none, &mechanism, 1, t, n, &a); },
       CKR_FUNCTION_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t start = Trace().size();
    // The count claims 1000 attributes where one exists. Reading the second ends the process on
    // the closed page instead of failing an expectation.
    EXPECT_EQ(c.call(guarded.get(), 1000), c.expected);
    const std::string trace = Trace().substr(start);
    // Reading the first attribute would not fault, as it lies in the open page. The trace is what
    // shows that it was not printed either.
    EXPECT_EQ(trace.find("Template["), std::string::npos) << trace;
  }
}

// Slot 1 and session 1 are not set up by the test. The answer is the bad argument and not an
// invalid handle, so pointers are checked before the lookups.
TEST_F(TracedFrame, NullPointersAreBadArguments) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_BYTE data[4] = {};
  const CK_RV bad = CKR_ARGUMENTS_BAD;
  EXPECT_EQ(C_GetInfo(nullptr), bad);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, nullptr), bad);
  EXPECT_EQ(C_GetSlotInfo(1, nullptr), bad);
  EXPECT_EQ(C_GetTokenInfo(1, nullptr), bad);
  EXPECT_EQ(C_GetMechanismList(1, nullptr, nullptr), bad);
  EXPECT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS, nullptr), bad);
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), bad);
  EXPECT_EQ(C_GetSessionInfo(1, nullptr), bad);
  EXPECT_EQ(C_CreateObject(1, nullptr, 1, nullptr), bad);
  // A null template is wrong here because the count says that two attributes follow.
  EXPECT_EQ(C_GetAttributeValue(1, 1, nullptr, 2), bad);
  EXPECT_EQ(C_FindObjects(1, nullptr, 1, nullptr), bad);
  EXPECT_EQ(C_EncryptInit(1, nullptr, 1), bad);
  EXPECT_EQ(C_Encrypt(1, nullptr, 4, data, nullptr), bad);
  EXPECT_EQ(C_Sign(1, data, 4, data, nullptr), bad);
  EXPECT_EQ(C_Verify(1, data, 4, nullptr, 4), bad);
  EXPECT_EQ(C_SeedRandom(1, nullptr, 1), bad);
  EXPECT_EQ(C_GenerateRandom(1, nullptr, 1), bad);
  EXPECT_EQ(C_Login(1, CKU_USER, nullptr, 4), bad);
  EXPECT_EQ(C_WrapKey(1, nullptr, 1, 2, nullptr, nullptr), bad);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), bad);
  EXPECT_EQ(C_ListCards(CK_TRUE, nullptr, nullptr), bad);
  EXPECT_EQ(C_FindAuthenticationCertificate(nullptr, nullptr), bad);
}

TEST_F(TracedFrame, LookupsFailWithTheirCodes) {
  // No slot at all: no reader, no token, no padding.
  Configure("[Pkcs11]\nInsertEmptySlots=0\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO token;
  CK_BYTE data[4] = {};
  CK_ULONG length = 0;
  EXPECT_EQ(C_GetTokenInfo(7, &token), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_CloseSession(3), CKR_SESSION_HANDLE_INVALID);
  // A null output with a valid length pointer is a size query and no bad argument, so the call
  // gets as far as the session lookup.
  EXPECT_EQ(C_Sign(3, data, 4, nullptr, &length), CKR_SESSION_HANDLE_INVALID);
  // The trace names this export C_UnlockPIN, as the last expectation of this test shows.
  EXPECT_EQ(C_UnblockPIN(3, data, 4, data, 4), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetFunctionStatus(3), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(C_GetObjectSize(3, 1, &length), CKR_FUNCTION_NOT_SUPPORTED);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // Starts at 5 so that the 0 below must have been written by the call.
  CK_ULONG count = 5;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("Pkcs11 - C_GetTokenInfo() Failed to get slot"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Pkcs11 - C_CloseSession() Failed to get session"), std::string::npos);
  EXPECT_NE(trace.find("Pkcs11 - C_UnlockPIN() Failed to get session"), std::string::npos);
}

TEST_F(TracedFrame, ModuleInformation) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_INFO info;
  // The fill makes a field that the call leaves untouched show up as 0xEE, above all the flags and
  // the blanks after the names.
  std::memset(&info, 0xEE, sizeof(info));
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 11);
  EXPECT_EQ(info.libraryVersion.major, 4);
  EXPECT_EQ(info.libraryVersion.minor, 4);
  EXPECT_EQ(info.flags, 0u);
  // The text fields are 32 characters filled up with blanks and have no closing null: 13 + 19 here
  // and 6 + 26 below. They must be read with an explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            "Strelmo Group" + std::string(19, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "Varnel" + std::string(26, ' '));
}

TEST_F(TracedFrame, PinPolicyComesBeforeTheSession) {
  Configure("[Pkcs11]\nPinMinDigits=4\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_UTF8CHAR old[] = "0000";
  CK_UTF8CHAR weak[] = "ab12";
  CK_UTF8CHAR strong[] = "abcd1234";
  // Session 99 does not exist, but the PIN has two digits where four are required, and that answer
  // wins. The PIN with four digits passes the policy and then meets the missing session.
  EXPECT_EQ(C_SetPIN(99, old, 4, weak, 4), CKR_PIN_INVALID);
  EXPECT_EQ(C_SetPIN(99, old, 4, strong, 8), CKR_SESSION_HANDLE_INVALID);
  EXPECT_NE(Trace().find("Pkcs11 - C_SetPIN() Pin not according to pin policy"), std::string::npos);
}

// Only digits count, so 12x3 has three and meets a maximum of 3, while 1234 exceeds it. A bound of
// 0 sets no limit, and neither do the negative ones in the last case.
TEST(PinPolicy, DigitBounds) {
  struct Case {
    int minDigits, maxDigits;
    const char* pin;
    CK_RV expected;
  } cases[] = {
      {0, 0, "", CKR_OK},         {4, 0, "ab12", CKR_PIN_INVALID},
      {4, 0, "abcd1234", CKR_OK}, {0, 3, "1234", CKR_PIN_INVALID},
      {0, 3, "12x3", CKR_OK},     {2, 3, "1", CKR_PIN_INVALID},
      {-1, -5, "x", CKR_OK},
  };
  for (const Case& c : cases) {
    P11Settings settings;
    settings.pinMinDigits = c.minDigits;
    settings.pinMaxDigits = c.maxDigits;
    EXPECT_EQ(P11CheckPinPolicy(reinterpret_cast<const unsigned char*>(c.pin), strlen(c.pin), settings),
              c.expected)
        << c.pin;
  }
}

TEST_F(TracedFrame, RandomDisabledRefusesBeforeAnyLookup) {
  Configure("[Pkcs11]\nRandomDisabled=1\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_BYTE data[8];
  EXPECT_EQ(C_GenerateRandom(12345, data, sizeof(data)), CKR_FUNCTION_NOT_SUPPORTED);
  // The setting covers generation only. Seeding goes on to the session lookup and fails there.
  EXPECT_EQ(C_SeedRandom(12345, data, sizeof(data)), CKR_SESSION_HANDLE_INVALID);
  EXPECT_NE(Trace().find("Pkcs11 - C_GenerateRandom() Random functionality disabled"), std::string::npos);
}

TEST(OutputRule, SizeQueryShortBufferAndCopy) {
  const unsigned char result[] = {1, 2, 3, 4, 5, 6};
  // The operation: writes six bytes or says how many it needs.
  auto operate = [&](CBuffer& out) {
    // The length of the buffer is the room the operation has. When that is too little, it sets the
    // length to what it needs, and Finish passes this on to the caller.
    if (out.GetLength() < sizeof(result)) {
      (void)out.SetLength(sizeof(result));
      return CKR_BUFFER_TOO_SMALL;
    }
    return out.Set(result, sizeof(result));
  };
  // The first case is the size query: the 100 is ignored, the operation says that its buffer is
  // too small, and Finish turns this into CKR_OK with 6. With a real buffer of 5 the same answer
  // stays an error, but the length still tells 6.
  struct Case {
    bool withBuffer;
    CK_ULONG length;
    CK_RV expected;
    CK_ULONG lengthAfter;
  } cases[] = {
      {false, 100, CKR_OK, 6},
      {true, 5, CKR_BUFFER_TOO_SMALL, 6},
      {true, 6, CKR_OK, 6},
      {true, 64, CKR_OK, 6},
  };
  for (const Case& c : cases) {
    unsigned char out[64] = {};
    CK_ULONG length = c.length;
    CP11Output output(c.withBuffer ? out : nullptr, &length);
    ASSERT_EQ(output.Prepare(), CKR_OK);
    EXPECT_EQ(output.Finish(operate(output.Buffer())), c.expected) << c.length;
    EXPECT_EQ(length, c.lengthAfter);
    // The last result byte shows whether the copy took place. In the case with room for 5, index 5
    // lies just past that room and must stay 0.
    EXPECT_EQ(out[5], c.expected == CKR_OK && c.withBuffer ? 6 : 0);
  }
  // Any other failure leaves the length as the first step set it.
  CK_ULONG length = 50;
  // Without an output buffer the constructor alone sets the length to 0, before Prepare is called.
  CP11Output output(nullptr, &length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(output.Finish(CKR_DATA_LEN_RANGE), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(length, 0u);
  // With no place for the length there is nothing to report to, so the object marks the arguments
  // as bad.
  CP11Output broken(nullptr, nullptr);
  EXPECT_TRUE(broken.ArgumentsBad());
}

// The card list needs no entry frame and no initialisation.
TEST(ListCards, AnswersWithoutInitialization) {
  CK_ULONG length = 0;
  EXPECT_EQ(C_ListCards(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_ListCards(CK_TRUE, nullptr, &length), CKR_OK);
  EXPECT_GT(length, 1u);
  char text[4] = "xyz";
  length = sizeof(text);
  // A buffer that is too short must come back as an empty string, so that a caller who ignores the
  // code does not read the old text as a card list.
  EXPECT_EQ(C_ListCards(CK_TRUE, text, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(text, "");
}

}  // namespace
