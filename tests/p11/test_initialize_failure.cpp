// C_Initialize when memory runs out at each allocation in turn: no exception
// leaves the export, the module stays uninitialised, and a CryptoKi object
// that failed after marking itself answers CKR_CRYPTOKI_ALREADY_INITIALIZED
// until it is finalised. Its own program: it replaces operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/cryptoki.h"
#include "p11/frame.h"
#include "tests/support/support.h"

namespace {

// Only the test's thread fails: the supervisor's thread must not.
thread_local bool t_armed = false;
thread_local long t_allocations = 0;
thread_local long t_failAt = -1;

}  // namespace

// Every plain form is replaced, so each allocation and its release meet.
void* operator new(size_t size) {
  if (t_armed && t_allocations++ == t_failAt) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(InitializeFailure, EveryAllocationFailingInTurn) {
  testsupport::TempTree tree;
  testsupport::WriteConfigFile(true, "[Pkcs11]\nInsertEmptySlots=2\n[Smart Card Reader]\nDetect=0\n");
  int failures = 0;
  for (long at = 0;; at = at < 64 ? at + 1 : at + at / 8) {
    t_allocations = 0;
    t_failAt = at;
    t_armed = true;
    const CK_RV rv = C_Initialize(nullptr);
    t_armed = false;
    const long made = t_allocations;
    if (rv == CKR_OK) {
      ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      if (made <= at) break;  // the failure came after the last allocation
      continue;
    }
    ++failures;
    EXPECT_TRUE(rv == CKR_HOST_MEMORY || rv == CKR_GENERAL_ERROR || rv == CKR_CANT_LOCK) << at << " " << rv;
    EXPECT_FALSE(P11IsInitialized()) << at;
    const CK_RV again = C_Initialize(nullptr);
    if (again == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      EXPECT_FALSE(P11IsInitialized());
      ASSERT_EQ(TheCryptoKi().Finalize(), CKR_OK);
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK) << at;
    } else {
      ASSERT_EQ(again, CKR_OK) << at;
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
  EXPECT_GT(failures, 10);
}

}  // namespace
