// The event log in process: the command text read into its parts, the
// code table with the message lines of the current language, the datagram
// a socket standing for /dev/log receives, and the event source's
// registration in the registry file.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/base/language.h"
#include "common/base/registry_helpers.h"
#include "common/res/text_ids.h"
#include "main/event_log.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/system_log.h"
#include "tests/main/setup/setup_fixture.h"

namespace {

using setuptest::CDatagramSink;
using setuptest::CSetupTest;

// Adds nothing to CSetupTest and only groups these tests, which go from splitting the command text
// to building the message, sending it and registering the source.
class EventLogTest : public CSetupTest {};

// Each row holds one full split. A single space ends the code and another ends the program, so the
// second space in "162 app  4711" stays at the front of the serial. A report needs a program after
// the code: "160 " is not enough, while "x y z" reports with code 0.
TEST_F(EventLogTest, TheCommandTextGivesCodeProgramSerialAndAQuotedText) {
  const struct {
    const char* text;
    bool report;
    // A number too large for 32 bits stops at the largest value instead of wrapping: 99999999999
    // gives 2147483647.
    int32_t code;
    const char* program;
    const char* serial;
    const char* quoted;  // null: no text
  } cases[] = {
      {"160 app 1234", true, 160, "app", "1234", nullptr},
      {"-1 app 1234 \"card taken out\"", true, -1, "app", "1234", "card taken out"},
      {"-1 app \"only text\"", true, -1, "app", "", "only text"},
      {"164 \"/opt/my app/bin\" 99", true, 164, "/opt/my app/bin", "99", nullptr},
      {"161 app", true, 161, "app", "", nullptr},
      {"162 app  4711", true, 162, "app", " 4711", nullptr},
      // One quotation mark only: the part is the serial as it stands.
      {"160 app 1234\"", true, 160, "app", "1234\"", nullptr},
      {"160 app \"", true, 160, "app", "\"", nullptr},
      {"160 \"app", true, 160, "\"app", "", nullptr},
      {"5 app 1", true, 5, "app", "1", nullptr},
      {"160", false, 160, "", "", nullptr},
      {"160 ", false, 160, "", "", nullptr},
      {"", false, 0, "", "", nullptr},
      {"x y z", true, 0, "y", "z", nullptr},
      {"99999999999 a b", true, 2147483647, "a", "b", nullptr},
  };
  for (const auto& c : cases) {
    const EventLogCommandParts parts = EventLogParseCommand(c.text);
    EXPECT_EQ(parts.report, c.report) << c.text;
    EXPECT_EQ(parts.code, c.code) << c.text;
    if (!c.report) continue;
    EXPECT_EQ(parts.program, c.program) << c.text;
    EXPECT_EQ(parts.serial, c.serial) << c.text;
    EXPECT_EQ(parts.hasText, c.quoted != nullptr) << c.text;
    if (c.quoted != nullptr) {
      EXPECT_EQ(parts.text, c.quoted) << c.text;
    }
  }
  EXPECT_FALSE(EventLogParseCommand(nullptr).report);
}

TEST_F(EventLogTest, TheCodeTableGivesTypeIdAndFirstLine) {
  const struct {
    int32_t code;
    bool found;
    bool error;
    // The top two bits of an id are the severity, as in Windows event ids: 0xC0000001 starts with
    // binary 11 for an error, 0x40000005 with 01 for information. The low part counts 1 to 5 in
    // the order of these rows, not in the order of the codes.
    uint32_t id;
    const char* first;
  } cases[] = {
      {160, true, true, 0xC0000001, "Password is incorrect. (E6)"},
      {164, true, true, 0xC0000002, "Password is locked. (E9)"},
      {161, true, true, 0xC0000003, "Password is invalid. (E7)"},
      {162, true, true, 0xC0000004, "Password too short or too long. (E8)"},
      {-1, true, false, 0x40000005, "the free text"},
      {5, false, false, 0, ""},
      {0, false, false, 0, ""},
      {0xA3, false, false, 0, ""},
  };
  Language().SelectLanguage("English (United States)");
  for (const auto& c : cases) {
    const EventLogEvent event = EventLogFormat(c.code, "app", "1234", "the free text");
    EXPECT_EQ(event.found, c.found) << c.code;
    // 0xA3 is 163, the gap between 162 and 164: a code has to be in the table, and lying inside
    // its range is not enough.
    if (!c.found) continue;
    EXPECT_EQ(event.error, c.error) << c.code;
    EXPECT_EQ(event.eventId, c.id) << c.code;
    EXPECT_EQ(event.message, std::string(c.first) + "\n\nApplication:\tapp\nCard serial number:\t1234\n")
        << c.code;
  }
}

// Null strings are left out of the count and later ones move up. In the first message the missing
// text does not shift the program or the serial, so it cannot be counted ahead of them. In the
// second the serial takes the place after "Application:" and its own line stays empty.
TEST_F(EventLogTest, TheStringsGivenAreNumberedWithoutGaps) {
  Language().SelectLanguage("English (United States)");
  // Without a quoted text the information row has no first line.
  EXPECT_EQ(EventLogFormat(-1, "app", "1234", nullptr).message,
            "\n\nApplication:\tapp\nCard serial number:\t1234\n");
  // A missing program moves the serial to the first string.
  EXPECT_EQ(EventLogFormat(160, nullptr, "1234", nullptr).message,
            "Password is incorrect. (E6)\n\nApplication:\t1234\nCard serial number:\t\n");
}

TEST_F(EventLogTest, TheMessageLinesAreInTheCurrentLanguage) {
  const struct {
    const char* language;
    const char* first;
    const char* application;
    const char* serial;
  } cases[] = {
      {"Deutsch", "", "Anwendung:", "Seriennummer der Karte:"},
      {"English (United States)", "Password is locked. (E9)", "Application:", "Card serial number:"},
      {"Türkçe", "", "Uygulama:", "Kart seri numarası:"},
      {"Svenska", "", "Program:", "Kortets serienummer:"},
  };
  for (const auto& c : cases) {
    Language().Reset();
    ASSERT_TRUE(Language().SelectLanguage(c.language)) << c.language;
    char expected[256];
    Language().GetString(CommonText::kPasswordLocked, expected, sizeof expected);
    const std::string message = EventLogFormat(164, "app", "77", nullptr).message;
    EXPECT_EQ(message, std::string(expected) + "\n\n" + c.application + "\tapp\n" + c.serial + "\t77\n")
        << c.language;
    // A looked-up text would agree with itself even if the lookup were wrong, so the English row
    // compares it with a literal.
    if (c.first[0] != '\0') {
      EXPECT_EQ(std::string(expected), c.first);
    }
    EXPECT_NE(std::string(expected).find("(E9)"), std::string::npos) << c.language;
  }
}

TEST_F(EventLogTest, AReportIsOneSyslogDatagramWithIdAndUser) {
  CDatagramSink log(platform::SystemLogSocketPath());
  Language().SelectLanguage("English (United States)");
  EventLogCommand("160 app 1234");
  const auto datagram = log.Receive();
  ASSERT_TRUE(datagram.has_value());
  // The syslog priority is facility times 8 plus severity: 1 * 8 + 3 = 11 for a user-level error.
  const std::string header = "<11>";
  ASSERT_EQ(datagram->compare(0, header.size(), header), 0) << *datagram;
  const std::string tag = " " + Brand().productName + "[" + std::to_string(getpid()) + "]: ";
  const size_t at = datagram->find(tag);
  ASSERT_NE(at, std::string::npos) << *datagram;
  // The time takes 3 + 1 + 2 + 1 + 8 = 15 characters, which puts the tag at 4 + 15 = 19. The space
  // in front of the product name belongs to the tag.
  EXPECT_EQ(at, header.size() + 15) << "Mmm dd hh:mm:ss: " << *datagram;
  // With an empty user the comparison below would still hold for a datagram ending in "USER=", so
  // that is ruled out first.
  const std::string user = EventLogGetUserSid();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(datagram->substr(at + tag.size()),
            "Password is incorrect. (E6)\n\nApplication:\tapp\nCard serial "
            "number:\t1234\n\nEVENT_ID=0xC0000001 USER=" +
                user);
  EXPECT_FALSE(log.Receive(100).has_value()) << "one datagram";

  EventLogCommand("-1 app 1234 \"reader gone\"");
  const auto information = log.Receive();
  ASSERT_TRUE(information.has_value());
  // Information has severity 6, and 1 * 8 + 6 = 14.
  EXPECT_EQ(information->compare(0, 4, "<14>"), 0) << *information;
  EXPECT_NE(information->find("]: reader gone\n\nApplication:\tapp\n"), std::string::npos) << *information;
  EXPECT_NE(information->find("\nEVENT_ID=0x40000005 USER="), std::string::npos) << *information;
}

// Two reasons lead to silence: "160" is in the table but has no program, so the parser reports
// nothing, and "5 app 1" parses well but is not in the table. Neither counts as a failure, so the
// trace stays free of them too.
TEST_F(EventLogTest, CodesOutsideTheTableAndBareCodesWriteNothing) {
  CDatagramSink log(platform::SystemLogSocketPath());
  for (const char* text : {"5 app 1", "160", "160 ", "0 a b", ""}) {
    EventLogCommand(text);
    EXPECT_FALSE(log.Receive(100).has_value()) << text;
  }
  EXPECT_TRUE(TraceLines("EventLog - Failed").empty());
}

TEST_F(EventLogTest, NobodyListeningIsOnlyTraced) {
  EventLogCommand("160 app 1234");
  EXPECT_EQ(TraceLines("EventLog - Failed to report").size(), 1u);
}

TEST_F(EventLogTest, TheSourceIsRegisteredWithTheInstalledLibraryAndRemoved) {
  WriteMachine("");
  const std::string key =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Brand().productName;
  ASSERT_TRUE(EventLogRegister(true));
  char file[512] = {};
  // The size goes in as the room of the buffer and may come back changed, so it is set anew before
  // each query.
  size_t size = sizeof file;
  ASSERT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile", file, &size), 0);
  EXPECT_EQ(std::string(file), install_ + Brand().mainLibrary);
  uint32_t types = 0;
  size = sizeof types;
  ASSERT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, key.c_str(), "TypesSupported", &types, &size), 0);
  EXPECT_EQ(types, 1u);
  // A query could be answered by the code that wrote the value; the text of the hive file shows
  // that it was stored, and as a dword.
  const std::string hive =
      testsupport::ReadFile(platform::CRegistry(Brand().prefix).HivePath(HKEY_LOCAL_MACHINE));
  EXPECT_NE(hive.find("\"TypesSupported\"=dword:00000001"), std::string::npos) << hive;

  ASSERT_TRUE(EventLogRegister(false));
  size = sizeof file;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile", file, &size),
            platform::kRegistryNotFound);
  // Removed already: nothing to do, no failure.
  EXPECT_TRUE(EventLogRegister(false));
  EXPECT_TRUE(TraceLines("EventLog - Failed").empty());
}

}  // namespace
