// The built module loaded as an application loads it, and what the tests
// ask of its slots.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"

class ModuleClient {
 public:
  ModuleClient() = default;
  ~ModuleClient() { Unload(); }
  ModuleClient(const ModuleClient&) = delete;
  ModuleClient& operator=(const ModuleClient&) = delete;

  // Loads and initialises the module; a fatal failure of the test when
  // either fails (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  void Load() {
    module = dlopen(VRN_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  }
  void Unload() {
    if (p11 != nullptr) p11->C_Finalize(nullptr);
    p11 = nullptr;
    if (module != nullptr) dlclose(module);
    module = nullptr;
  }

  std::vector<CK_SLOT_ID> Slots(bool tokenPresent) {
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_GetSlotList(tokenPresent, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> ids(count);
    EXPECT_EQ(p11->C_GetSlotList(tokenPresent, ids.data(), &count), CKR_OK);
    ids.resize(count);
    return ids;
  }
  static bool Has(const std::vector<CK_SLOT_ID>& ids, CK_SLOT_ID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // The slot's description without its padding.
  std::string Description(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(p11->C_GetSlotInfo(slot, &info), CKR_OK) << slot;
    std::string text(reinterpret_cast<char*>(info.slotDescription), sizeof info.slotDescription);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  bool TokenPresent(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(p11->C_GetSlotInfo(slot, &info), CKR_OK) << slot;
    return (info.flags & CKF_TOKEN_PRESENT) != 0;
  }

  void* module = nullptr;
  CK_FUNCTION_LIST* p11 = nullptr;
};
