// The library file a caller verifies and then loads from the same
// descriptor: only a regular file of root or of the user that neither group
// nor others may write, so nobody else can change it between the two.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/library.h"
#include "tests/support/support.h"

namespace {

using platform::LibraryRefusal;

TEST(LibraryOpenFile, OnlyFilesNobodyElseMayWriteAreOpened) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // -1: ours
    LibraryRefusal refusal;
  };
  const uid_t ours = static_cast<uid_t>(-1);
  const Case cases[] = {
      {"ours, 0755", 0755, ours, LibraryRefusal::kNone},
      {"ours, 0600", 0600, ours, LibraryRefusal::kNone},
      {"ours, group-writable", 0775, ours, LibraryRefusal::kWritableByOthers},
      {"ours, writable by others", 0757, ours, LibraryRefusal::kWritableByOthers},
      {"root's, 0755", 0755, 0, LibraryRefusal::kNone},
      {"another user's, 0755", 0755, 65534, LibraryRefusal::kWritableByOthers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ours && geteuid() != 0) continue;
    testsupport::TempTree tree;
    const std::string path = tree.Path("lib.so");
    testsupport::WriteFile(path, "not really a library");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.owner != ours) {
      ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    }
    LibraryRefusal refusal = LibraryRefusal::kUnopened;
    const int fd = platform::LibraryOpenFile(path, &refusal);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(fd >= 0, c.refusal == LibraryRefusal::kNone);
    if (fd >= 0) close(fd);
  }
}

TEST(LibraryOpenFile, WhatIsNotAnAbsoluteRegularFileIsNotOpened) {
  testsupport::TempTree tree;
  LibraryRefusal refusal = LibraryRefusal::kNone;
  EXPECT_LT(platform::LibraryOpenFile("relative/lib.so", &refusal), 0);
  EXPECT_EQ(refusal, LibraryRefusal::kUnopened);
  EXPECT_LT(platform::LibraryOpenFile(tree.Path("missing.so"), &refusal), 0);
  EXPECT_EQ(refusal, LibraryRefusal::kUnopened);
  EXPECT_LT(platform::LibraryOpenFile(tree.root(), &refusal), 0);
  EXPECT_EQ(refusal, LibraryRefusal::kNotRegular);
  // A link is followed to the file it names, which is what is checked.
  testsupport::WriteFile(tree.Path("real.so"), "x");
  ASSERT_EQ(chmod(tree.Path("real.so").c_str(), 0664), 0);
  ASSERT_EQ(symlink(tree.Path("real.so").c_str(), tree.Path("link.so").c_str()), 0);
  EXPECT_LT(platform::LibraryOpenFile(tree.Path("link.so"), &refusal), 0);
  EXPECT_EQ(refusal, LibraryRefusal::kWritableByOthers);
}

}  // namespace
