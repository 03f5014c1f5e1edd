// A private machine and user tree whose machine file names the test PC/SC
// library, the library's control functions, and the trace of the run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the machine file: [PCSC] Library = the test library, then the
  // given lines (sections and keys).
  void Machine(const std::string& lines);
  void User(const std::string& lines);
  // One script line for the test library; fails the test when refused.
  void Fake(const std::string& line);
  std::string FakeLog();
  void ClearFakeLog();
  std::string TraceText();
  bool Traced(const std::string& text) { return TraceText().find(text) != std::string::npos; }

  testsupport::TempTree tree_;
  std::string tracePath_;
};

// The lines of text that hold the fragment.
int CountLines(const std::string& text, const std::string& fragment);
