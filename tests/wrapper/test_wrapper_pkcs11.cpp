// The client wrapper over fake modules that log every call: counted
// initialisation and finalisation, the already-initialised module, the
// reinitialisation, slot events, and signatures checked before any of a
// module's code runs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/signature/signature.h"
#include "tests/support/support.h"

namespace {

using testsupport::TempTree;

// Gives each test its own tree and call log. A test names its module with UseModule, drives a
// wrapper, and then reads from the log which calls really reached the module.
class WrapperTest : public ::testing::Test {
 protected:
  // The module file the wrapper finds in the install folder.
  void UseModule(const char* file, bool reset = true) {
    std::filesystem::create_directories(tree_.Path("lib"));
    // create_symlink fails on a name that exists, and a test may call UseModule twice.
    std::filesystem::remove(tree_.Path("lib/vrnp11.so"));
    std::filesystem::create_symlink(file, tree_.Path("lib/vrnp11.so"));
    testsupport::WriteConfigFile(
        true, "[Install]\nDirectory=" + tree_.Path("lib/") + "\n[Smart Card Reader]\nDetect=0\n");
    // Set before the module is opened below, because its constructor already writes to this log.
    setenv("FAKE_P11_LOG", log_.c_str(), 1);
    unsetenv("FAKE_P11_INITIALIZE");
    unsetenv("FAKE_P11_EVENTS");
    // A module this process loaded before starts afresh (the loader finds
    // it by its inode, whatever name it was loaded under).
    if (void* loaded = reset ? dlopen(file, RTLD_NOW) : nullptr) {
      // dlopen gives back the image that is already loaded, if there is one, so this clears the
      // counts an earlier test left in it. With reset false the module is not opened at all, which
      // the tests of refused modules need: opening it would run its constructor.
      reinterpret_cast<void (*)()>(dlsym(loaded, "FakeReset"))();
      dlclose(loaded);
    }
    // Comes last, since the dlopen above may have logged a "load" line that the test did not
    // cause.
    std::filesystem::remove(log_);
  }

  // The logged lines in the order they were written. A missing log reads as empty text, so no
  // calls give an empty list.
  std::vector<std::string> Calls() {
    std::istringstream text(testsupport::ReadFile(log_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Compares whole lines and reads the log afresh, so the result covers everything since the log
  // was last removed.
  size_t Count(const std::string& call) {
    size_t n = 0;
    for (const std::string& line : Calls()) n += line == call;
    return n;
  }

  TempTree tree_;
  // Built from tree_, so it must stay declared after it.
  std::string log_ = tree_.Path("calls.txt");
};

// The wrapper counts two starts but passes on the first alone. The first Finalize just lowers the
// count, the second reaches the module, and the third is refused by the wrapper, so the log still
// shows one C_Finalize.
TEST_F(WrapperTest, TwoInitializeCallsAndOneFinalizeLeaveTheModuleInitialised) {
  UseModule(FAKE_SIGNED);
  CWrapperPkcs11 wrapper;
  EXPECT_EQ(wrapper.Initialize(nullptr, true), CKR_OK);
  EXPECT_EQ(wrapper.Initialize(nullptr, true), CKR_OK);
  EXPECT_EQ(wrapper.initializeCount(), 2u);
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_OK);
  EXPECT_EQ(Count("C_Initialize"), 1u);
  EXPECT_EQ(Count("C_Finalize"), 0u);
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_OK);
  EXPECT_EQ(Count("C_Finalize"), 1u);
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Count("C_Finalize"), 1u);
}

// Plug-in objects of several threads start and end the module at once.
TEST_F(WrapperTest, ThreadsInitializingAndFinalizingAtOnceKeepOneCount) {
  UseModule(FAKE_SIGNED);
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    CWrapperPkcs11 wrapper;
    std::atomic<int> arrived{0};
    // A meeting point: each thread adds itself and spins until the count is a multiple of eight.
    // It stands at 8 after the first phase and 16 after the second. The threads must be joined
    // between phases, or a new arrival could move the count on while others still wait for the
    // multiple.
    const auto together = [&] {
      ++arrived;
      while (arrived.load() % kThreads != 0) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        together();
        if (wrapper.Initialize(nullptr, true) != CKR_OK) ++failed;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
    ASSERT_EQ(wrapper.initializeCount(), static_cast<unsigned>(kThreads)) << "round " << round;
    // The eight calls overlap, yet one alone may reach the module; a second line here would mean
    // that two threads both saw a count of zero.
    ASSERT_EQ(Count("C_Initialize"), 1u) << "round " << round;
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        together();
        if (wrapper.Finalize(nullptr) != CKR_OK) ++failed;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
    ASSERT_EQ(wrapper.initializeCount(), 0u) << "round " << round;
    ASSERT_EQ(Count("C_Finalize"), 1u) << "round " << round;
    // The counts above are per round, so the log starts empty for the next one.
    std::filesystem::remove(log_);
  }
}

TEST_F(WrapperTest, AModuleInitialisedByAnotherUserIsUsedButNeverFinalised) {
  UseModule(FAKE_SIGNED);
  // The fake reads this as hexadecimal and answers 0x191, CKR_CRYPTOKI_ALREADY_INITIALIZED. The
  // wrapper turns that into success but does not count it as its own start, so its Finalize is
  // refused and the module stays up for whoever started it.
  setenv("FAKE_P11_INITIALIZE", "191", 1);
  CWrapperPkcs11 wrapper;
  EXPECT_EQ(wrapper.Initialize(nullptr, true), CKR_OK);
  EXPECT_FALSE(wrapper.initialized());
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Count("C_Finalize"), 0u);
  CK_ULONG count = 0;
  // The module can still be used through this wrapper; the fake always reports one slot.
  EXPECT_EQ(wrapper.GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(WrapperTest, ReinitializeOfAModuleInitialisedThreeTimesFinalizesFourAndInitializesThree) {
  UseModule(FAKE_SIGNED);
  // Three separate wrappers share one loaded module, whose own count reaches 3 while each wrapper
  // stands at 1.
  CWrapperPkcs11 first, second, third;
  ASSERT_EQ(first.Initialize(nullptr, true), CKR_OK);
  ASSERT_EQ(second.Initialize(nullptr, true), CKR_OK);
  ASSERT_EQ(third.Initialize(nullptr, true), CKR_OK);
  // Drops the three starts above, so the list below holds the calls of Reinitialize alone.
  std::filesystem::remove(log_);
  EXPECT_EQ(first.Reinitialize(), CKR_OK);
  // Three finalisations succeed and the fourth is answered CKR_CRYPTOKI_NOT_INITIALIZED, which
  // shows that the module is fully down. It is then started three times, so the other two wrappers
  // keep a valid start each.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"C_Finalize", "C_Finalize", "C_Finalize", "C_Finalize",
                                               "C_Initialize", "C_Initialize", "C_Initialize"}));
  EXPECT_EQ(first.initializeCount(), 1u);
  EXPECT_TRUE(first.initialized());
  for (CWrapperPkcs11* w : {&first, &second, &third}) EXPECT_EQ(w->Finalize(nullptr), CKR_OK);
  // Four from Reinitialize and one for each of the three wrappers.
  EXPECT_EQ(Count("C_Finalize"), 7u);
}

TEST_F(WrapperTest, AnUnsignedModuleIsRefusedWithoutOneCallIntoIt) {
  UseModule(FAKE_UNSIGNED, false);
  CWrapperPkcs11 wrapper;
  EXPECT_EQ(wrapper.Initialize(nullptr, true), kSignatureInvalid);
  // Asked twice, because a refusal must not leave a state in which the next attempt gets through.
  EXPECT_EQ(wrapper.Initialize(nullptr, true), kSignatureInvalid);
  CK_ULONG count = 0;
  EXPECT_EQ(wrapper.GetSlotList(CK_TRUE, nullptr, &count), CKR_GENERAL_ERROR);
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_FALSE(wrapper.loaded());
  EXPECT_EQ(Calls(), std::vector<std::string>{}) << "not even its constructors ran";
  // RTLD_NOLOAD loads nothing and returns a handle just for a library already in the process, so
  // null proves that the refused module was never left loaded.
  EXPECT_EQ(dlopen(FAKE_UNSIGNED, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The signing command takes it unchecked; a checked use then refuses it.
  EXPECT_EQ(wrapper.Initialize(nullptr, false), CKR_OK);
  EXPECT_EQ(Count("C_Initialize"), 1u);
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_OK);
  // The earlier unchecked use must not count as a check. The number of C_Initialize lines stays at
  // 1, so this refusal too comes before any call.
  EXPECT_EQ(wrapper.Initialize(nullptr, true), kSignatureInvalid);
  EXPECT_EQ(Count("C_Initialize"), 1u);
}

TEST_F(WrapperTest, AChangedByteInASignedModuleIsRefused) {
  // Works on a copy, so the signed module that other tests use stays intact.
  std::string copy = tree_.Path("changed.so");
  std::filesystem::copy_file(FAKE_SIGNED, copy);
  {
    std::string bytes = testsupport::ReadFile(copy);
    // Flipping one bit always changes the byte and leaves the file's length as it was, so the
    // content alone gives the change away.
    bytes[bytes.size() / 2] ^= 0x20;
    testsupport::WriteFile(copy, bytes);
  }
  UseModule(copy.c_str(), false);
  CWrapperPkcs11 wrapper;
  EXPECT_EQ(wrapper.Initialize(nullptr, true), kSignatureInvalid);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(WrapperTest, TheUnlockPinEntryIsWrittenOnlyBehindTheListOfOurOwnModule) {
  UseModule(FAKE_SIGNED);
  CWrapperPkcs11 ours;
  // Loading is enough to fill the entry; the module is not initialised in this test.
  ASSERT_TRUE(ours.EnsureLoaded(false));
  void* handle = dlopen(FAKE_SIGNED, RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  // The second handle refers to the same loaded image, so the function shows the very memory that
  // the wrapper wrote to.
  auto spare = reinterpret_cast<CK_VOID_PTR (*)(int)>(dlsym(handle, "FakeSpareEntry"));
  // The fake fills both spare entries with 0x5AFE. Entry 1 must now hold the module's C_UnlockPIN,
  // while entry 0 keeps its filling, which shows that nothing beside the target was overwritten.
  EXPECT_EQ(spare(1), dlsym(handle, "C_UnlockPIN"));
  EXPECT_EQ(spare(0), reinterpret_cast<CK_VOID_PTR>(0x5AFE));
  EXPECT_EQ(ours.UnlockPIN(1, nullptr, 0, nullptr, 0), CKR_OK);
  EXPECT_EQ(Count("C_UnlockPIN"), 1u);
  dlclose(handle);

  UseModule(FAKE_FOREIGN_MODULE);
  CWrapperPkcs11 foreign;
  ASSERT_TRUE(foreign.Load("vrnp11.so", false, false));
  handle = dlopen(FAKE_FOREIGN_MODULE, RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  spare = reinterpret_cast<CK_VOID_PTR (*)(int)>(dlsym(handle, "FakeSpareEntry"));
  // A foreign module's list may have anything behind it, so the filling must be untouched, and
  // UnlockPIN answers an error instead of calling through it.
  EXPECT_EQ(spare(1), reinterpret_cast<CK_VOID_PTR>(0x5AFE));
  EXPECT_EQ(foreign.UnlockPIN(1, nullptr, 0, nullptr, 0), CKR_GENERAL_ERROR);
  dlclose(handle);
}

TEST_F(WrapperTest, CheckSlotEventIsTrueOncePerEvent) {
  UseModule(FAKE_SIGNED);
  setenv("FAKE_P11_EVENTS", "2", 1);
  CWrapperPkcs11 wrapper;
  ASSERT_EQ(wrapper.Initialize(nullptr, true), CKR_OK);
  // Each caller keeps its own mark of the events it has seen. The two queued events move it from 0
  // to 1 and then 2, and the third call finds the queue empty and leaves it at 2.
  uint32_t seen = 0;
  EXPECT_TRUE(wrapper.CheckSlotEvent(&seen));
  EXPECT_EQ(seen, 1u);
  EXPECT_TRUE(wrapper.CheckSlotEvent(&seen));
  EXPECT_FALSE(wrapper.CheckSlotEvent(&seen));
  EXPECT_EQ(seen, 2u);
  // Another caller that saw nothing yet learns of the events once.
  uint32_t other = 0;
  // The module has no event left, so this answer comes from the wrapper's own count. One call
  // catches up with both events, and the next has nothing new to tell.
  EXPECT_TRUE(wrapper.CheckSlotEvent(&other));
  EXPECT_FALSE(wrapper.CheckSlotEvent(&other));
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_OK);
}

TEST_F(WrapperTest, VendorFunctionsAreBoundByNameInTheVerifiedModule) {
  UseModule(FAKE_SIGNED);
  CK_ULONG length = 0;
  // These are free functions, so the test needs no wrapper object of its own; the second call
  // shows that the binding also works when used again.
  EXPECT_EQ(WrapperListCards(CK_FALSE, nullptr, &length), CKR_OK);
  EXPECT_EQ(WrapperListCards(CK_FALSE, nullptr, &length), CKR_OK);
  EXPECT_EQ(Count("C_ListCards"), 2u);
  // The fake has no C_ResetToken.
  EXPECT_EQ(WrapperResetToken(7, nullptr, 0), CKR_GENERAL_ERROR);
}

TEST_F(WrapperTest, AMissingModuleAnswersGeneralErrorEverywhere) {
  // UseModule is not called and the folder named here is never made, so there is no module to
  // find.
  testsupport::WriteConfigFile(
      true, "[Install]\nDirectory=" + tree_.Path("empty/") + "\n[Smart Card Reader]\nDetect=0\n");
  CWrapperPkcs11 wrapper;
  EXPECT_EQ(wrapper.Initialize(nullptr, true), CKR_GENERAL_ERROR);
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(wrapper.OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_GENERAL_ERROR);
  EXPECT_EQ(wrapper.Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // With nothing started there is nothing to bring back, so this answers CKR_OK where the calls
  // that need the module fail.
  EXPECT_EQ(wrapper.Reinitialize(), CKR_OK);
  uint32_t seen = 0;
  EXPECT_FALSE(wrapper.CheckSlotEvent(&seen));
}

}  // namespace
