/*
 * Turns a return code and its strings into a message for the system log. EventLogCommand splits
 * the command text with EventLogParseCommand and hands the parts to EventLogReport, which has
 * EventLogFormat find the code's row and build the localized message, then adds the event number
 * and user and sends it. A command with nothing after the code, or a code outside the table, ends
 * quietly without a log entry. EventLogRegister stands apart from this path and only maintains the
 * registry key of the event source.
 */
#include "main/event_log.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/os.h"
#include "common/base/registry_helpers.h"
#include "common/base/trace.h"
#include "common/res/text_ids.h"
#include "platform/system_log.h"

namespace {

constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Return code -> event, looked up in this order. The first line of an
// error row is its error text; the information row's is the free text.
struct CodeRow {
  int32_t code;
  bool error;
  uint32_t textId;  // 0: the third string
};
// A row's position is part of its event number, so reordering or inserting rows changes the
// numbers after that point; new rows belong at the end.
constexpr CodeRow kCodes[] = {
    {0xA0, true, CommonText::kPasswordIncorrect},  // CKR_PIN_INCORRECT
    {0xA4, true, CommonText::kPasswordLocked},     // CKR_PIN_LOCKED
    {0xA1, true, CommonText::kPasswordInvalid},    // CKR_PIN_INVALID
    {0xA2, true, CommonText::kPasswordLength},     // CKR_PIN_LEN_RANGE
    {-1, false, 0},
};

// The row index is added to the base of its kind, so row 2, an error, gives 0xC0000003.
constexpr uint32_t EventId(size_t row) {
  return (kCodes[row].error ? 0xC0000001u : 0x40000001u) + static_cast<uint32_t>(row);
}
static_assert(EventId(0) == 0xC0000001u && EventId(3) == 0xC0000004u && EventId(4) == 0x40000005u);

// The message table's labels per language (Swedish also as the neutral
// language); English for any other.
struct Labels {
  uint16_t language;
  const char* application;
  const char* serial;
};
// English has to stay first, because LabelsOf falls back to the first row.
constexpr Labels kLabels[] = {
    {0x409, "Application:", "Card serial number:"},
    {0x407, "Anwendung:", "Seriennummer der Karte:"},
    {0x40C, "Application :", "Numéro de série de la carte :"},
    {0x415, "Aplikacja:", "Numer seryjny karty:"},
    {0x41D, "Program:", "Kortets serienummer:"},
    {0x400, "Program:", "Kortets serienummer:"},
    {0x41F, "Uygulama:", "Kart seri numarası:"},
    {0x814, "Program:", "Serienummeret til kortet:"},
    {0x816, "Aplicação:", "Número de série do cartão:"},
};

const Labels& LabelsOf(uint16_t language) {
  for (const Labels& labels : kLabels)
    if (labels.language == language) return labels;
  return kLabels[0];
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The decimal number at the start (a leading '-' allowed), held within 32 bits.
int32_t LeadingNumber(std::string_view text) {
  // Text without digits gives 0.
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (negative || (i < text.size() && text[i] == '+')) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap is one above INT32_MAX so that -2147483648 can still be reached by negation; capping
    // at each digit also keeps the 64-bit product from overflowing. "9999999999" ends as
    // 2147483647.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace

bool EventLogRegister(bool doRegister) {
  const std::string key = kSourceKey + Brand().productName;
  if (!doRegister) {
    // A source that is not there is removed already.
    const int32_t result = RegistryDelete(HKEY_LOCAL_MACHINE, key.c_str(), nullptr);
    if (result != 0 && result != platform::kRegistryNotFound) {
      Trace("EventLog - Failed to delete event log entry");
      return false;
    }
    return true;
  }
  char folder[kOSPathSize];
  OSGetInstallDirectory(folder, sizeof folder);
  // The name is appended without a separator, so the folder text must bring its own.
  const std::string file = std::string(folder) + Brand().mainLibrary;
  if (RegistrySetString(HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile", file.c_str()) != 0) {
    Trace("EventLog - Failed to set event message file");
    return false;
  }
  // EventMessageFile is already written here, and a failure does not take it back.
  if (RegistrySetDword(HKEY_LOCAL_MACHINE, key.c_str(), "TypesSupported", 1) != 0) {
    Trace("EventLog - Failed to set supported event types");
    return false;
  }
  return true;
}

EventLogCommandParts EventLogParseCommand(const char* text) {
  EventLogCommandParts parts;
  std::string_view line = text != nullptr ? text : "";
  parts.code = LeadingNumber(line);
  size_t blank = line.find(' ');
  // "160" and "160 " both stop here with the code set and report false. Past this point rest is
  // not empty, which rest.front() below needs.
  if (blank == std::string_view::npos || blank + 1 >= line.size()) return parts;
  std::string_view rest = line.substr(blank + 1);
  parts.report = true;
  // A program name in quotation marks keeps its blanks.
  size_t after;
  // An opening mark without a closing one is treated as part of an ordinary word that ends at the
  // next blank.
  if (rest.front() == '"' && rest.find('"', 1) != std::string_view::npos) {
    size_t close = rest.find('"', 1);
    parts.program = std::string(rest.substr(1, close - 1));
    // For "My App" in marks followed by 1234, close is 7 and after is 8, the blank, so the serial
    // starts at 9.
    after = close + 1;
  } else {
    // With no further blank, find gives npos and min turns it into the end of the text, which
    // leaves the serial empty.
    after = std::min(rest.find(' '), rest.size());
    parts.program = std::string(rest.substr(0, after));
  }
  std::string serial = after < rest.size() ? std::string(rest.substr(after + 1)) : std::string();
  // "serial "text"": the text between the last two quotation marks. With
  // a single mark there is no text: the part is the serial as it stands.
  if (serial.size() >= 2 && serial.back() == '"') {
    // The search starts one before the last character to pass over the closing mark. In 1234 "late
    // try" the size is 15 and open is 5, so the text is the 8 characters from 6, and the serial is
    // trimmed to 1234.
    size_t open = serial.rfind('"', serial.size() - 2);
    if (open != std::string::npos) {
      // The flag tells an empty quoted text from none at all; EventLogCommand passes the first as
      // "" and the second as null.
      parts.hasText = true;
      parts.text = serial.substr(open + 1, serial.size() - open - 2);
      serial.resize(open);
      while (!serial.empty() && IsBlank(serial.back())) serial.pop_back();
    }
  }
  parts.serial = serial;
  return parts;
}

void EventLogCommand(const char* text) {
  const EventLogCommandParts parts = EventLogParseCommand(text);
  if (!parts.report) return;
  EventLogReport(parts.code, parts.program.c_str(), parts.serial.c_str(),
                 parts.hasText ? parts.text.c_str() : nullptr);
}

EventLogEvent EventLogFormat(int32_t code, const char* program, const char* serial, const char* text) {
  EventLogEvent event;
  size_t row = 0;
  while (row < std::size(kCodes) && kCodes[row].code != code) ++row;
  if (row == std::size(kCodes)) return event;
  event.found = true;
  event.error = kCodes[row].error;
  event.eventId = EventId(row);
  std::vector<std::string> strings;
  // Nulls are skipped, so later strings move up: with a null program the serial becomes string 1
  // and lands on the application line.
  for (const char* s : {program, serial, text})
    if (s != nullptr) strings.emplace_back(s);
  // Numbers start at 1, and a string that was not given reads as empty.
  auto insertion = [&](size_t n) { return n <= strings.size() ? strings[n - 1] : std::string(); };
  std::string first;
  if (kCodes[row].textId != 0) {
    first = LanguageText(kCodes[row].textId);
  } else {
    // Only this row shows the free text. With program and serial given, a text sent with an error
    // code does not reach the message.
    first = insertion(3);
  }
  const Labels& labels = LabelsOf(Language().CurrentId());
  event.message = first + "\n\n" + labels.application + "\t" + insertion(1) + "\n" + labels.serial + "\t" +
                  insertion(2) + "\n";
  return event;
}

std::string EventLogGetUserSid() {
  // The strings of entry lie in this buffer, so it must live until the name is copied into the
  // returned string.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 for an unknown user as well and only leaves found null, so both are
  // tested.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0' || std::strlen(found->pw_name) > 256) {
    Trace("EventLog - Failed to get user sid");
    return {};
  }
  return found->pw_name;
}

void EventLogReport(int32_t code, const char* program, const char* serial, const char* text) {
  const EventLogEvent event = EventLogFormat(code, program, serial, text);
  if (!event.found) return;
  const std::string user = EventLogGetUserSid();
  char id[32];
  std::snprintf(id, sizeof id, "EVENT_ID=0x%08X", event.eventId);
  // The formatted message already ends in a line break, so this one leaves an empty line before
  // the event number.
  std::string message = event.message + "\n" + id;
  if (!user.empty()) message += " USER=" + user;
  const int severity = event.error ? platform::kLogSeverityError : platform::kLogSeverityInformation;
  if (!platform::SystemLogSend(platform::kLogFacilityUser, severity, Brand().productName, message))
    Trace("EventLog - Failed to report");
}
