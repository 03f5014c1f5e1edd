// The built module as clients see it: loaded with dlopen, its function list
// against its named exports, a soft token's start and end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "common/pkcs11/pkcs11_api.h"
#include "tests/support/support.h"

namespace {

// Stringifies each entry of the function table, so the names stand in table order; the comparison
// by index below relies on that.
const char* const kNames[] = {
#define VRN_NAME(name, ...) #name,
    CK_FUNCTION_TABLE(VRN_NAME)
#undef VRN_NAME
};

class Module : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not TearDown, which is why TearDown checks the
  // handle for null.
  void SetUp() override {
    handle_ = dlopen(VRN_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    getList_ = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    ASSERT_NE(getList_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // Built before SetUp loads the module and destroyed after TearDown closes it, so the tree is
  // there for as long as the module is loaded.
  testsupport::TempTree tree_;
  void* handle_ = nullptr;
  CK_C_GetFunctionList getList_ = nullptr;
};

TEST_F(Module, FunctionListEqualsTheNamedExports) {
  CK_FUNCTION_LIST_PTR first = nullptr, second = nullptr;
  ASSERT_EQ(getList_(&first), CKR_OK);
  ASSERT_EQ(getList_(&second), CKR_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->version.major, 2);
  EXPECT_EQ(first->version.minor, 11);
  static_assert(std::size(kNames) == 68);
  // Reads the members from C_Initialize on as an array of pointers. Entry i has to be the export
  // called kNames[i], so two swapped entries fail even though both exist.
  const auto* entries = reinterpret_cast<void* const*>(&first->C_Initialize);
  for (size_t i = 0; i < std::size(kNames); ++i) {
    void* named = dlsym(handle_, kNames[i]);
    ASSERT_NE(named, nullptr) << kNames[i];
    EXPECT_EQ(entries[i], named) << kNames[i];
  }
  EXPECT_EQ(getList_(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Module, SpareEntriesBehindTheListSurvive) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getList_(&list), CKR_OK);
  // The extension starts directly behind the list, hence list + 1.
  auto* extension = reinterpret_cast<FunctionListExtension*>(list + 1);
  void* unlock = dlsym(handle_, "C_UnlockPIN");
  ASSERT_NE(unlock, nullptr);
  // Only a recognisable value that is never called; the second slot gets a real function address.
  // Both must outlast another C_GetFunctionList and a full initialise and finalise.
  extension->spare[0] = reinterpret_cast<void*>(0x1234);
  extension->spare[1] = unlock;
  ASSERT_EQ(getList_(&list), CKR_OK);
  ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(list->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(extension->spare[0], reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(extension->spare[1], unlock);
}

// Initialisation is counted: after two C_Initialize calls the first C_Finalize leaves C_GetInfo
// working, and only the second shuts the module down.
TEST_F(Module, InitializeCountsThroughTheList) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getList_(&list), CKR_OK);
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(list->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(list->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
  CK_INFO info;
  EXPECT_EQ(list->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(list->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Linux lists one directory per thread of the process under this path, so counting the entries
// counts the threads.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    n += entry.exists() ? 1 : 0;
  return n;
}

// With no reader detection and PC/SC off no reader can appear: the module
// starts no polling thread, and the soft token's slot events still come.
TEST_F(Module, ASoftTokenWithoutReadersStartsNoThread) {
  const std::string token = tree_.Path("tokens/alone.tkn");
  testsupport::WriteFile(token, "");
  testsupport::WriteFile(tree_.Path("machine/etc/vrn/vrn.ini"),
                         "[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
                         "[Soft Tokens]\n1=" +
                             token + "\n");
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  ASSERT_EQ(getList_(&p11), CKR_OK);
  // Taken after the module is loaded but before C_Initialize, so a difference can only come from
  // initialising.
  const size_t before = ThreadCount();
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(ThreadCount(), before);
  CK_SLOT_ID slot = 0;
  // Shows that no event is pending yet, so the one seen after C_CreateObject comes from that call.
  EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // A change of the token's objects is an event of its slot.
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(p11->C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  // CKA_TOKEN makes it an object of the token rather than of the session, which is what changes
  // the token.
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(p11->C_CreateObject(session, object, 2, &handle), CKR_OK);
  EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 100u);
  // A blocking wait ends at C_Finalize.
  auto waiter = std::async(std::launch::async, [&] {
    // Flags of 0 ask for a blocking wait.
    CK_SLOT_ID id = 0;
    return p11->C_WaitForSlotEvent(0, &id, nullptr);
  });
  while (ThreadCount() == before) std::this_thread::yield();
  // The loop above only shows that the waiter's thread exists, not that it is already waiting. The
  // expected result is the same either way, since a call made after C_Finalize also finds the
  // module uninitialised.
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
