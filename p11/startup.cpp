/*
 * Does the module's side work around logins and loading. For a failed login it reads the card
 * serial through the module's own PKCS #11 calls, groups it and passes it with the result to the
 * host program. For the temporary files it compares the last recorded reset with the system's
 * uptime and clears the private folder when a reset is due. The service wait takes its poll count
 * from the configuration and polls the card layer until it answers or the count runs out. Most
 * failures here are only traced or skipped; just the serial functions hand a result code back.
 */
#include "p11/startup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "p11/card_layer.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

constexpr char kSerialLabel[] = "Card Serial Number";
// A longer value makes the attribute read fail, and the slot then counts as having no serial.
constexpr size_t kSerialValueSize = 31;
constexpr size_t kReportSerialSize = 32;

// The value of the slot's serial object; false when there is none.
bool ReadSerialObject(CK_SLOT_ID slot, std::string* value) {
  // The session is this function's own. Once it is open, every path below reaches C_CloseSession,
  // so the nested conditions must not be turned into early returns.
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  // The label's length leaves out the terminating NUL, since PKCS #11 attributes are counted bytes
  // and a search compares them whole.
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                          {CKA_LABEL, const_cast<char*>(kSerialLabel), sizeof kSerialLabel - 1}};
  bool found = false;
  if (C_FindObjectsInit(session, query, 2) == CKR_OK) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1) {
      unsigned char bytes[kSerialValueSize];
      CK_ATTRIBUTE read = {CKA_VALUE, bytes, sizeof bytes};
      // The length is checked again before the copy, because it decides how many bytes are taken
      // from the array.
      if (C_GetAttributeValue(session, object, &read, 1) == CKR_OK && read.ulValueLen <= sizeof bytes) {
        value->assign(reinterpret_cast<const char*>(bytes), read.ulValueLen);
        found = true;
      }
    }
    (void)C_FindObjectsFinal(session);
  }
  (void)C_CloseSession(session);
  return found;
}

bool SerialCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ';
}

}  // namespace

void Pkcs11GroupSerial(char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  const std::string plain(text, strnlen(text, size));
  std::string grouped;
  // The 19 characters are cut at 4, 8, 11 and 15, which adds four blanks and makes 23.
  if (plain.size() == 19) {
    grouped = plain.substr(0, 4) + ' ' + plain.substr(4, 4) + ' ' + plain.substr(8, 3) + ' ' +
              plain.substr(11, 4) + ' ' + plain.substr(15, 4);
  } else if (plain.size() > 4) {
    // "123456789" becomes "1234 5678 9"; the test for i > 0 keeps a blank from the front.
    for (size_t i = 0; i < plain.size(); ++i) {
      if (i > 0 && i % 4 == 0) grouped.push_back(' ');
      grouped.push_back(plain[i]);
    }
  } else {
    return;
  }
  // The caller's room bounds the grouped text (the four-fifths rule leaves it).
  const size_t n = std::min(grouped.size(), size - 1);
  std::memcpy(text, grouped.data(), n);
  text[n] = '\0';
}

// A null buffer only asks whether a serial exists, and size is not looked at then.
CK_RV Pkcs11GetCardSerial(CK_SLOT_ID slot, char* buffer, size_t size) {
  std::string value;
  if (!ReadSerialObject(slot, &value) || value.empty()) return CKR_DEVICE_ERROR;
  if (buffer == nullptr) return CKR_OK;
  // Leaves room for one blank after every four characters. With size 32 the limit is 25, so 24
  // characters pass and grow to 29 plus the NUL. A size of 0 always ends here, before anything is
  // written.
  if (value.size() >= size * 4 / 5) return CKR_BUFFER_TOO_SMALL;
  // The serial comes from the card: it goes on as one argument of the host
  // program, so only letters, digits and blanks are kept.
  size_t n = 0;
  // Dropping characters only shortens the text, so the size check above still holds. Grouping
  // afterwards goes by the filtered length.
  for (char c : value) {
    if (SerialCharacter(c)) buffer[n++] = c;
  }
  buffer[n] = '\0';
  Pkcs11GroupSerial(buffer, size);
  return CKR_OK;
}

std::vector<std::string> Pkcs11LoginFailureArguments(CK_RV result, const std::string& program,
                                                     const std::string& serial) {
  // The result is written in decimal: CKR_PIN_INCORRECT (0xA0) becomes "160". The order is what
  // the host program receives, so keep the positions.
  return {"-eventlog", std::to_string(result), program, serial};
}

void Pkcs11ReportLoginFailure(CK_SLOT_ID slot, CK_RV result) {
  char serial[kReportSerialSize] = {};
  // A card without a readable serial is still reported, with an empty last argument that keeps the
  // argument count at four.
  if (Pkcs11GetCardSerial(slot, serial, sizeof serial) != CKR_OK) serial[0] = '\0';
  const std::string program(platform::FileNameOf(platform::ProgramFilePath()));
  const std::string module = platform::OwnFilePath();
  // The host program is looked for in the module's folder, so a module path without a folder ends
  // the report.
  if (program.empty() || module.find('/') == std::string::npos) return;
  const std::string host = platform::FolderOf(module) + Brand().hostProgram;
  const std::vector<std::string> arguments = Pkcs11LoginFailureArguments(result, program, serial);
  // This copy with the program in front serves the trace only; Start takes the program and its
  // arguments apart.
  std::vector<std::string> line = arguments;
  line.insert(line.begin(), host);
  Trace("Pkcs11 - Create process: '%s'", platform::JoinCommandText(line).c_str());
  platform::CProcess process;
  if (process.Start(host, arguments)) process.Release();
}

namespace {

std::atomic<int64_t> g_bootTimeForTest{0};

// Seconds since boot, or 0 when they are unknown or the test boot time is not in the past.
// CLOCK_BOOTTIME also counts time spent suspended, which keeps the result comparable with
// wall-clock differences.
int64_t Uptime(int64_t now) {
  const int64_t boot = g_bootTimeForTest.load();
  if (boot != 0) return now > boot ? now - boot : 0;
  struct timespec ts {};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return ts.tv_sec;
}

// The user's name; root counts as the system account.
std::string UserName() {
  if (geteuid() == 0) return "SYSTEM";
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  // getpwuid_r also returns 0 when no entry exists, so found has to be checked as well. The empty
  // name then counts as an ordinary user.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

}  // namespace

void Pkcs11SetBootTimeForTest(int64_t bootSeconds) { g_bootTimeForTest = bootSeconds; }

void Pkcs11DeleteTempFiles(const std::string& folder) {
  // An empty folder means that no private one could be had; nothing may be deleted then.
  if (folder.empty()) return;
  const std::string base = platform::WithSeparator(folder);
  const std::string pattern = Brand().tempPrefix + "*";
  Trace("Pkcs11 - Delete temp files: '%s%s'", base.c_str(), pattern.c_str());
  std::vector<std::string> names;
  if (!platform::FindNames(base, pattern, names)) return;
  for (const std::string& name : names) {
    const std::string path = base + name;
    struct stat st {};
    // lstat: a link is never followed, and only this user's own regular
    // files go.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    Trace("Pkcs11 - Delete temp file: '%s'", path.c_str());
    (void)platform::RemoveFile(path);
  }
}

bool Pkcs11TempResetDue(bool system, int64_t now, int64_t lastReset, int64_t uptime) {
  if (system) return true;
  // Without an uptime there is no boot to compare with, so nothing is reset.
  if (uptime == 0) return false;
  // Already done since this boot.
  return !(lastReset <= now && lastReset + uptime >= now);
}

void Pkcs11ResetTempFiles(CConfig& config) {
  const std::string user = UserName();
  Trace("Pkcs11 - User: '%s'", user.c_str());
  const int64_t now = platform::WallNow().seconds;
  int32_t lastReset = 0;
  // A missing entry reads as 1970, which lies before the boot and makes the reset due.
  if (config.GetInt("Pkcs11", "LastReset", &lastReset) != kConfigOk) lastReset = 0;
  const bool system = StringCompareNoCase(user.c_str(), "SYSTEM") == 0;
  if (!Pkcs11TempResetDue(system, now, lastReset, Uptime(now))) return;
  (void)config.SetInt("Pkcs11", "LastReset", static_cast<int32_t>(now));
  Trace("Pkcs11 - Application: '%s'", std::string(platform::FileNameOf(platform::ProgramFilePath())).c_str());
  std::string refused;
  const std::string folder = platform::PrivateTempFolder(Brand().prefix, &refused);
  if (!refused.empty())
    Trace("Pkcs11 - Private temporary folder '%s' refused, %s%s", refused.c_str(),
          folder.empty() ? "no private folder" : "used: ", folder.c_str());
  Pkcs11DeleteTempFiles(folder);
}

// The first two settings only act as switches: each read replaces count, so the number returned is
// the last one read. Detect = 0 returns 0 at once, and with no setting present the result is 10.
int Pkcs11ServiceWaitCount(CConfig& config) {
  int32_t count = 1;
  if (config.GetInt("Smart Card Reader", "Detect", &count) != kConfigOk) count = 1;
  if (count > 0 && config.GetInt("PCSC", "Enable", &count) != kConfigOk) count = 1;
  if (count > 0 && config.GetInt("Pkcs11", "WaitForSmartCardService", &count) != kConfigOk) count = 10;
  return count;
}

namespace {

void SleepMilliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::atomic<void (*)(int)> g_servicePause{nullptr};

}  // namespace

void Pkcs11SetServicePauseForTest(void (*pause)(int milliseconds)) { g_servicePause = pause; }

void Pkcs11WaitForService(int count) {
  Trace("Pkcs11 - Wait for service ...");
  // Read once, so that one wait uses the same pause throughout.
  void (*pause)(int) = g_servicePause.load();
  const CCardLayer* layer = CardLayer();
  if (pause == nullptr) pause = SleepMilliseconds;
  // Filled by ServiceMayAnswer and used again in the traces below.
  std::string why;
  // A service that is not installed, or not started, never comes while we
  // wait: every program that loads the module would wait for nothing.
  if (layer != nullptr && !layer->ServiceMayAnswer(&why)) {
    Trace("Pkcs11 - Not waiting for the smart-card service: %s", why.c_str());
    count = 0;
  }
  // pcscd is started by its socket on demand; nothing to start from here,
  // only whether it answers. No pause after the last answer: nothing
  // follows it.
  bool answered = count <= 0;
  // Without a card layer the first poll counts as answered, so there is no wait.
  for (int i = 0; i < count; ++i) {
    if (layer == nullptr || layer->IsServiceRunning()) {
      answered = true;
      break;
    }
    if (i == 0)
      Trace("Pkcs11 - The smart-card service does not answer (%s): waiting up to %d s", why.c_str(), count);
    // A count of 10 means ten polls with nine pauses between them, about 9 seconds.
    if (i + 1 < count) pause(kServicePauseMilliseconds);
  }
  if (!answered) Trace("Pkcs11 - The smart-card service did not answer (%s)", why.c_str());
  Trace("Pkcs11 - Wait for service ... done");
}
