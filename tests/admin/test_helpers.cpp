// The program's helpers: the e-mail address of certificates that openssl
// made, stepping through a list, the file dialog's filter and extension
// rules, the mail program's argument vector, and the text clean-ups of the
// small dialogs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/dlg_data_properties.h"
#include "admin/dlg_token_name.h"
#include "tests/admin/admin_fixture.h"
#include "tests/support/support.h"

namespace {

using admintest::Shell;

TEST(AdminEmailTest, TheSubjectAttributeComesBeforeTheAlternativeNames) {
  testsupport::TempTree tree;
  const std::string dir = tree.Path("");
  // One key serves all the cases, as only the subject and the extension differ between the
  // certificates.
  Shell("openssl genrsa -out '" + dir + "k.pem' 1024 2>/dev/null");
  const struct {
    const char* name;
    const char* subject;
    const char* extension;  // -addext value, or empty
    const char* expected;   // null: none
  } cases[] = {
      {"attribute-last", "/CN=Ada/emailAddress=ada@example.org", "", "ada@example.org"},
      {"attribute-then-more", "/emailAddress=ada@example.org/CN=Ada/O=Engines", "",
       "ada@example.org, 2.5.4.3=Ada, 2.5.4.10=Engines"},
      {"attribute-over-alt-name", "/CN=Ada/emailAddress=ada@example.org",
       "subjectAltName=email:alt@example.org", "ada@example.org"},
      {"first-rfc822-name", "/CN=Ada",
       "subjectAltName=DNS:host.example.org,email:one@example.org,email:two@example.org", "one@example.org"},
      {"dns-only", "/CN=Ada", "subjectAltName=DNS:host.example.org", nullptr},
      {"none", "/CN=Ada/O=Engines", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty extension leaves the option out altogether.
    const std::string extension = *c.extension != '\0' ? std::string(" -addext '") + c.extension + "'" : "";
    Shell("openssl req -x509 -new -key '" + dir + "k.pem' -subj '" + c.subject + "'" + extension +
          " -days 2 -outform DER -out '" + dir + "c.der' 2>/dev/null");
    const std::string der = testsupport::ReadFile(dir + "c.der");
    ASSERT_FALSE(der.empty());
    CertItem* item = CertItemCreate(reinterpret_cast<const uint8_t*>(der.data()), der.size());
    ASSERT_NE(item, nullptr);
    // The buffer starts as "x", so the empty text expected without an address shows that the
    // function clears it.
    char text[256] = "x";
    const char* got = CertItemGetEmail(item, text, sizeof text);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(text, "");
    } else {
      // On success the function returns the caller's own buffer, which is why the pointers are
      // compared.
      ASSERT_EQ(got, text);
      // openssl's own reading of the subject names the same address.
      if (std::string(c.subject).find("emailAddress") != std::string::npos) {
        // A second reading by another program, done only where the subject has the attribute.
        EXPECT_NE(
            Shell("openssl x509 -inform DER -in '" + dir + "c.der' -noout -email").find("ada@example.org"),
            std::string::npos);
      }
      EXPECT_STREQ(text, c.expected);
    }
    // A small buffer gets what fits.
    char small[4] = "x";
    if (c.expected != nullptr) {
      EXPECT_EQ(CertItemGetEmail(item, small, sizeof small), small);
      EXPECT_EQ(std::string(small), std::string(c.expected).substr(0, 3));
    }
    CertItemFree(item);
  }
  char text[8] = "x";
  // Without a certificate the result is null, and the buffer is emptied here too.
  EXPECT_EQ(CertItemGetEmail(nullptr, text, sizeof text), nullptr);
  EXPECT_STREQ(text, "");
}

TEST(AdminHelpersTest, ListNextWalksAndStops) {
  const char* list[] = {"first", "second", "third", nullptr};
  // A null position asks for the first entry. Each entry handed back in gives the next one, and
  // null after the last ends the loop.
  const char* at = HelperListNext(list, nullptr);
  std::vector<std::string> walked;
  while (at != nullptr) {
    walked.emplace_back(at);
    at = HelperListNext(list, at);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"first", "second", "third"}));
  // A text that isn't in the list ends the walk and doesn't start it again from the front.
  EXPECT_EQ(HelperListNext(list, "fourth"), nullptr);
  EXPECT_EQ(HelperListNext(nullptr, nullptr), nullptr);
  // A list that holds only its terminator has no first entry.
  const char* empty[] = {nullptr};
  EXPECT_EQ(HelperListNext(empty, nullptr), nullptr);
}

TEST(AdminHelpersTest, FilterPatternsAndDefaultExtension) {
  EXPECT_EQ(HelperFilterPatterns("Certificates (*.cer;*.crt)"), "*.cer;*.crt");
  // With two pairs of brackets the last one holds the pattern, so "(a)" stays part of the name.
  EXPECT_EQ(HelperFilterPatterns("Tokens (a) (*.tkn)"), "*.tkn");
  // Without brackets, or without any text, the pattern falls back to all files.
  EXPECT_EQ(HelperFilterPatterns("All files"), "*.*");
  EXPECT_EQ(HelperFilterPatterns(nullptr), "*.*");
  // The extension is added only to a name that has none: "mine.der" stays as it is. A dot in a
  // folder's name doesn't count, so "u.dir/mine" still gets ".cer".
  const struct {
    const char* path;
    const char* extension;
    const char* expected;
  } cases[] = {
      {"/home/u/mine", "cer", "/home/u/mine.cer"},
      {"/home/u/mine.der", "cer", "/home/u/mine.der"},
      {"/home/u.dir/mine", "cer", "/home/u.dir/mine.cer"},
      {"/home/u/mine", nullptr, "/home/u/mine"},
      {"/home/u/mine", "", "/home/u/mine"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HelperWithDefaultExtension(c.path, c.extension), c.expected) << c.path;
}

TEST(AdminHelpersTest, MailGoesToTheMailProgramAsAnArgumentVector) {
  testsupport::TempTree tree;
  const std::string program = tree.Path("xdg-email");
  const std::string log = tree.Path("argv.txt");
  // One line for each argument shows where the arguments begin and end, and MAIL_EXIT lets the
  // test choose the exit status.
  testsupport::WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log +
                                      "'\nexit ${MAIL_EXIT:-0}\n");
  Shell("chmod 700 '" + program + "'");
  HelperSetMailProgramForTest(program);
  // A space and a shell substitution in the names: both must arrive unchanged as single arguments,
  // which they would not if a shell read the command.
  const char* paths[] = {"/tmp/trace file.txt", "/tmp/$(id).txt"};
  EXPECT_TRUE(HelperSendMail(0, "ops@example.org", "Trace", "See; attached", paths, 2));
  EXPECT_EQ(
      testsupport::ReadFile(log),
      "--subject\nTrace\n--body\nSee; attached\n--attach\n/tmp/trace file.txt\n--attach\n/tmp/$(id).txt\n"
      "ops@example.org\n");
  // No recipient: the mail program asks for one.
  EXPECT_TRUE(HelperSendMail(0, "", "", "", paths, 1));
  EXPECT_EQ(testsupport::ReadFile(log), "--attach\n/tmp/trace file.txt\n");
  // A mail program that fails, and none at all.
  setenv("MAIL_EXIT", "3", 1);
  EXPECT_FALSE(HelperSendMail(0, "ops@example.org", "s", "b", paths, 1));
  unsetenv("MAIL_EXIT");
  // A program that can't be started has to give the same false as one that runs and fails.
  HelperSetMailProgramForTest(tree.Path("missing"));
  EXPECT_FALSE(HelperSendMail(0, "ops@example.org", "s", "b", paths, 1));
  HelperSetMailProgramForTest("");
}

TEST(AdminHelpersTest, TextCleanUps) {
  const struct {
    const char* text;
    const char* trimmed;
  } trims[] = {{"  both  ", "both"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {"\tkeeps tab ", "\tkeeps tab"}};
  // Only spaces are trimmed: the leading tab stays, while the space at the end goes.
  for (const auto& c : trims) {
    std::string text = c.text;
    // The function trims in place, so it needs a writable copy with its own terminator. It returns
    // the new length.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    EXPECT_EQ(AdminTrimSpaces(buffer.data()), std::string(c.trimmed).size());
    EXPECT_STREQ(buffer.data(), c.trimmed);
  }
  // Each bracket and quote becomes one space and the ends are trimmed. Between "test" and "token"
  // there were a bracket, a space and a quote, which gives three spaces.
  EXPECT_EQ(AdminCleanTokenName(" My (test) \"token\" 'one' "), "My  test   token   one");
  // A name made of nothing but such characters comes out empty, which is the case where the name
  // dialog keeps OK disabled.
  EXPECT_EQ(AdminCleanTokenName("()\"'"), "");
  EXPECT_EQ(AdminCleanTokenName("Plain"), "Plain");
}

}  // namespace
