// The plug-in interface loader against the stand-in main library: what
// reaches the library and what comes back, the direct-activation command,
// "Reload" with the same callbacks, a library that lacks an export, and the
// traces, which never show secret values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "admin/web/web.h"
#include "tests/admin/admin_fixture.h"

namespace {

using admintest::HasLine;
using admintest::HasLineStarting;
using admintest::StubTree;

// The two fakes matter only for their addresses, which the reload test looks for in the library's
// log. Neither writes to its output parameters.
int32_t FakeFetch(void*, const char*, const uint8_t**, int32_t*) { return 1; }
int32_t FakePost(void*, const char*, const char*, const uint8_t*, int32_t) { return 1; }

// The result is compared with pointers in the stub's log, so it has to be the same "%p" text. A
// 64-bit address needs 19 bytes with its prefix and terminator, well within the buffer.
std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Each row starts with a fresh tree and object, so the handle is 1 every time and no pending
// command carries over. In "false-after-true" the two results part: "true" makes "Sign" pending,
// then "false" sends an empty value to the library but leaves "Sign" pending.
TEST(WebTest, DirectActivationSetsThePendingCommandAndPassesItsValueOn) {
  const struct {
    const char* name;
    std::vector<const char*> values;  // set in this order
    const char* pending;              // null: none
    const char* passed;               // what the last set passed on
  } cases[] = {
      {"yes", {"YES"}, "Sign", "Sign"},
      {"true", {"true"}, "Sign", "Sign"},
      {"one", {"1"}, "Sign", "Sign"},
      {"command", {"Verify"}, "Verify", "Verify"},
      {"false-after-true", {"true", "false"}, "Sign", ""},
      {"no-after-command", {"Encrypt", "No"}, "Encrypt", ""},
      {"zero-alone", {"0"}, nullptr, ""},
      {"command-replaces", {"yes", "Decrypt"}, "Decrypt", "Decrypt"},
      {"empty-is-a-command", {""}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubTree tree;
    CWeb web;
    ASSERT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    for (const char* value : c.values) web.SetProperty("directActivation", value);
    const char* pending = web.GetPendingAction();
    // Null means no command, while empty text counts as a command of its own. The value "0" alone
    // must give null, and "" must give a pointer to an empty string.
    if (c.pending == nullptr) {
      EXPECT_EQ(pending, nullptr);
    } else {
      ASSERT_NE(pending, nullptr);
      EXPECT_STREQ(pending, c.pending);
    }
    std::vector<std::string> log = tree.LogLines();
    // Stops the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(log.empty());
    // Only the last line counts, since a row may set the property twice. For "yes" it must end in
    // value='Sign' length=4, and for "Encrypt" then "No" in value='' length=0. The property name
    // keeps the caller's spelling.
    EXPECT_EQ(log.back(), "PlgSetProperty handle=1 name='directActivation' value='" + std::string(c.passed) +
                              "' length=" + std::to_string(std::string(c.passed).size()));
  }
}

TEST(WebTest, OtherPropertiesPassUnchangedAndNullTextsBecomeEmpty) {
  StubTree tree;
  CWeb web;
  ASSERT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
  // "yes" becomes "Sign" only for direct activation; under another name it has to arrive as the
  // same three characters.
  web.SetProperty("KeyUsage", "yes");
  web.SetProperty(nullptr, nullptr);
  EXPECT_STREQ(web.GetProperty(nullptr), "");
  EXPECT_EQ(web.Invoke(nullptr), 0);
  EXPECT_STREQ(web.EnumProperty("Token", nullptr), "");
  // Neither of the two sets above may leave a command pending.
  EXPECT_EQ(web.GetPendingAction(), nullptr);
  std::vector<std::string> log = tree.LogLines();
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='KeyUsage' value='yes' length=3"));
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='' value='' length=0"));
  EXPECT_TRUE(HasLine(log, "PlgGetProperty handle=1 name=''"));
  EXPECT_TRUE(HasLine(log, "PlgInvoke handle=1 command=''"));
  EXPECT_TRUE(HasLine(log, "PlgEnumProperty handle=1 name='Token' index=''"));
}

TEST(WebTest, ReloadRebuildsTheObjectWithTheSameCallbacks) {
  StubTree tree;
  int fetchContext = 0, postContext = 0;
  CWeb web;
  ASSERT_EQ(web.Initialize(FakeFetch, &fetchContext, FakePost, &postContext), 0);
  web.SetProperty("Remember", "this");
  web.SetProperty("DirectActivation", "true");
  EXPECT_STREQ(web.GetProperty("Remember"), "this");
  // Drops the lines logged during setup, so that the exact comparison after the reload sees
  // nothing but the reload's own calls.
  tree.TakeLog();

  // The loader handles this command itself: the log checked below has no PlgInvoke line. The
  // lower-case spelling is accepted too.
  EXPECT_EQ(web.Invoke("reload"), 0);
  // The text stops before the handle because both rebuilds share it: the first yields handle 2,
  // the second handle 3.
  const std::string callbacks = "PlgInitialize fetch=" + Pointer(reinterpret_cast<void*>(FakeFetch)) +
                                " fetchContext=" + Pointer(&fetchContext) +
                                " post=" + Pointer(reinterpret_cast<void*>(FakePost)) +
                                " postContext=" + Pointer(&postContext);
  EXPECT_EQ(tree.TakeLog(), (std::vector<std::string>{"PlgFinalize handle=1", callbacks + " -> handle=2"}));
  // The rebuild keeps the callbacks but not the state: the pending command is gone, and "Remember"
  // now reads as empty.
  EXPECT_EQ(web.GetPendingAction(), nullptr);
  EXPECT_STREQ(web.GetProperty("Remember"), "");
  EXPECT_TRUE(tree.Traced("Web - Reinitialize"));
  EXPECT_TRUE(tree.Traced("Web - Invoke reload (0)"));
  tree.TakeLog();

  // Reinitialize itself does the same, and the object answers after it.
  EXPECT_EQ(web.Reinitialize(), 0);
  EXPECT_EQ(tree.TakeLog(), (std::vector<std::string>{"PlgFinalize handle=2", callbacks + " -> handle=3"}));
  // The scripted result 7 must come back from Invoke unchanged, which shows that handle 3 is in
  // use.
  tree.Script("invoke Sign=7\n");
  EXPECT_EQ(web.Invoke("Sign"), 7);
}

TEST(WebTest, ALibraryWithoutPlgInvokeIsNotUsedAtAll) {
  StubTree tree(VRN_STUB_NOINVOKE);
  CWeb web;
  EXPECT_EQ(web.Initialize(FakeFetch, nullptr, FakePost, nullptr), 1);
  EXPECT_FALSE(web.IsLoaded());
  EXPECT_FALSE(web.HasObject());
  web.SetProperty("Name", "value");
  web.SetParentWnd(5);
  web.Clear();
  // Without an object the getters return null, whereas a live object answers an unknown property
  // with an empty string. Callers can tell the two apart.
  EXPECT_EQ(web.GetProperty("Name"), nullptr);
  EXPECT_EQ(web.EnumProperty("Token", "0"), nullptr);
  EXPECT_EQ(web.Invoke("About"), 1);
  // An empty log proves that not even PlgInitialize was called before the library was given up.
  EXPECT_EQ(tree.LogLines(), std::vector<std::string>{});
  EXPECT_TRUE(tree.Traced("Web - Failed to get procedure addresses for module 'vrn.so'"));
  EXPECT_TRUE(tree.Traced("Web - Load FAILED"));
  EXPECT_TRUE(tree.Traced("Web - Failed to load library"));
  EXPECT_TRUE(tree.Traced("Web - Initialize FAILED"));
}

TEST(WebTest, WithoutAMainLibraryEveryCallIsSkipped) {
  StubTree tree(nullptr);
  CWeb web;
  // These two calls come before any Initialize, so the object has to cope with never having been
  // set up.
  EXPECT_EQ(web.Invoke("About"), 1);
  EXPECT_EQ(web.GetProperty("Version"), nullptr);
  EXPECT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(tree.Traced("Web - Failed to load admin module 'vrn.so'"));
  // With nothing loaded, "Reload" fails like any other command and never reaches Reinitialize, as
  // the missing trace below confirms.
  EXPECT_EQ(web.Invoke("Reload"), 1);
  EXPECT_EQ(web.GetProperty("Version"), nullptr);
  EXPECT_FALSE(tree.Traced("Web - Reinitialize"));
}

TEST(WebTest, ASecondInitializeFailsAndTheFirstObjectKeepsWorking) {
  StubTree tree;
  CWeb web;
  ASSERT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(web.Initialize(FakeFetch, nullptr, nullptr, nullptr), 1);
  tree.Script("get Version=01020304\n");
  EXPECT_STREQ(web.GetProperty("Version"), "01020304");
  std::vector<std::string> log = tree.LogLines();
  // rfind with position 0 can match only at the start of a line, so this counts lines beginning
  // with PlgInitialize. One means that the second call failed before it reached the library.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("PlgInitialize", 0) == 0; }),
            1);
  EXPECT_TRUE(HasLine(log, "PlgGetProperty handle=1 name='Version'"));
}

TEST(WebTest, ARefusedObjectLeavesTheLibraryLoadedUntilFinalize) {
  StubTree tree;
  tree.Script("init FAIL\n");
  CWeb web;
  EXPECT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
  // Loading and creating the object are separate steps: the library stays loaded although it
  // refused the object.
  EXPECT_TRUE(web.IsLoaded());
  EXPECT_FALSE(web.HasObject());
  EXPECT_EQ(web.Invoke("About"), 1);
  // Removes the scripted refusal, so the next failure can come only from the library still being
  // loaded.
  tree.Script("");
  // Loaded already: Load refuses until Finalize has run.
  EXPECT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
  // Finalize has to unload the library even though there is no object to finalise.
  web.Finalize();
  EXPECT_FALSE(web.IsLoaded());
  EXPECT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(HasLineStarting(tree.LogLines(), "PlgInitialize fetch=(nil)"));
}

TEST(WebTest, ClearParentAndFinalizeReachTheObject) {
  StubTree tree;
  {
    // The inner block ends the object's life before the log is read, so the destructor's call is
    // in it.
    CWeb web;
    ASSERT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    web.Clear();
    web.SetParentWnd(-1);
    web.SetProperty("DirectActivation", "Sign");
    web.Finalize();
    EXPECT_EQ(web.GetPendingAction(), nullptr);
    EXPECT_FALSE(web.IsLoaded());
    EXPECT_EQ(web.Invoke("About"), 1);
    // The same CWeb can be initialised again after Finalize, and its new object gets handle 2.
    ASSERT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
  }
  std::vector<std::string> log = tree.LogLines();
  EXPECT_TRUE(HasLine(log, "PlgClear handle=1"));
  EXPECT_TRUE(HasLine(log, "PlgSetParentWnd handle=1 window=-1"));
  EXPECT_TRUE(HasLine(log, "PlgFinalize handle=1"));
  // The destructor finalises the second object.
  EXPECT_EQ(log.back(), "PlgFinalize handle=2");
}

TEST(WebTest, TracesShowSecretValuesByTheirLengthOnly) {
  const struct {
    bool enumerated;
    const char* name;
    const char* value;
    bool secret;
  } cases[] = {
      {false, "CKA_VALUE", "c2VjcmV0LWJveA==", true},   {false, "cka_label", "Private label", true},
      {false, "NewPassword", "hunter22", true},         {false, "UnlockPassword", "PUK-9876", true},
      {false, "TokenData", "VG9rZW5GaWxl", true},       {false, "Data", "ZGVjcnlwdGVk", true},
      {true, "Object", "1;private;cGF5bG9hZA==", true}, {false, "Version", "02000104", false},
      {true, "Token", "4;Card label;1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubTree tree;
    // Builds one script line, such as "get Version=02000104" or "enum Token 0=4;Card label;1234".
    tree.Script(std::string(c.enumerated ? "enum " : "get ") + c.name + (c.enumerated ? " 0=" : "=") +
                c.value + "\n");
    CWeb web;
    ASSERT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    // Sets the same value that is read back, so the search of the whole trace covers writing as
    // well as reading.
    web.SetProperty(c.name, c.value);
    const char* got = c.enumerated ? web.EnumProperty(c.name, "0") : web.GetProperty(c.name);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.value);
    const std::string trace = tree.Trace();
    const char* operation = c.enumerated ? "EnumProperty" : "GetProperty";
    // One comparison checks both directions: a secret must be absent from the trace, and an
    // ordinary value must be present.
    EXPECT_EQ(trace.find(c.value) == std::string::npos, c.secret) << trace;
    // For "hunter22" the trace must show <8 characters>, while Version appears in quotes as
    // '02000104'.
    const std::string shown = c.secret ? "<" + std::to_string(std::string(c.value).size()) + " characters>"
                                       : "'" + std::string(c.value) + "'";
    EXPECT_NE(trace.find("Web - " + std::string(operation) + " '" + c.name + "'=" + shown), std::string::npos)
        << trace;
  }
}

TEST(WebTest, TheLoaderTracesEachStep) {
  StubTree tree;
  {
    // Leaving this block runs the destructor, which writes the Finalize and Release lines expected
    // at the end.
    CWeb web;
    ASSERT_EQ(web.Initialize(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(web.Invoke("About"), 0);
    EXPECT_EQ(web.GetProperty("Absent"), std::string(""));
  }
  const std::string expected[] = {
      "Web - Initialize ...",
      "Web - Load ...",
      "Web - Load OK",
      "Web - Admin module loaded",
      "Web - Initialize OK",
      "Web - Invoke About",
      "Web - Invoke About (0)",
      "Web - GetProperty 'Absent'",
      "Web - GetProperty 'Absent'=''",
      "Web - Finalize",
      "Web - Release ...",
      "Web - Release done",
  };
  const std::string trace = tree.Trace();
  size_t at = 0;
  for (const std::string& line : expected) {
    // Searching from the previous match enforces the order but allows other lines in between. The
    // newline keeps "Web - Invoke About" from matching "Web - Invoke About (0)".
    const size_t found = trace.find(line + "\n", at);
    // Has to stop the test, because a position computed from npos would be meaningless for the
    // next search.
    ASSERT_NE(found, std::string::npos) << line << "\n" << trace;
    at = found + line.size();
  }
}

}  // namespace
