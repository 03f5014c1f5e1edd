// The built module as clients see it: loaded with dlopen, its function list
// against its named exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/pkcs11/pkcs11_api.h"
#include "tests/support/support.h"

namespace {

const char* const kNames[] = {
#define VRN_NAME(name, ...) #name,
    CK_FUNCTION_TABLE(VRN_NAME)
#undef VRN_NAME
};

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(VRN_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    getList_ = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    ASSERT_NE(getList_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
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
  auto* extension = reinterpret_cast<FunctionListExtension*>(list + 1);
  void* unlock = dlsym(handle_, "C_UnlockPIN");
  ASSERT_NE(unlock, nullptr);
  extension->spare[0] = reinterpret_cast<void*>(0x1234);
  extension->spare[1] = unlock;
  ASSERT_EQ(getList_(&list), CKR_OK);
  ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(list->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(extension->spare[0], reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(extension->spare[1], unlock);
}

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

}  // namespace
