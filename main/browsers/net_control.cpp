/*
 * Ends programs of the current user whose process ids are recorded, one record per slot, in the
 * user's configuration. NetControlStart empties the records of the slots it finds;
 * NetControlStopSlot reads those of one slot or of all and hands each to NetControlStopList. There
 * an id must pass NetControlShouldStop and then NetControlAsk before its process is ended. Answers
 * to the question are kept in two atomics, and NetControlInstallHooks makes the first two
 * functions reachable through MainHooks.
 */
#include "main/browsers/net_control.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/admin.h"
#include "main/main_hooks.h"
#include "main/res/text_ids.h"
#include "platform/folders.h"
#include "platform/process_walk.h"

namespace {

constexpr const char* kSection = "SSL Sessions";
constexpr size_t kMaxSlots = 100;
constexpr size_t kKeySize = 17;     // keys up to 16 bytes
constexpr size_t kValueSize = 257;  // values up to 256 bytes
constexpr size_t kApplicationsSize = 1024;

// The question's remembered answers, for the rest of the process.
std::atomic<bool> askOff{false};
std::atomic<bool> enableOff{false};

bool Enabled() { return !enableOff.load() && AdminSettings().netControlEnable; }
bool Asking() { return !askOff.load() && AdminSettings().netControlAsk; }

std::string Applications() {
  char list[kApplicationsSize] = {};
  // An empty setting falls back to the default list too, so clearing it does not switch the
  // feature off.
  if (ConfigGetString("NetControl", "Applications", list, sizeof list) != kConfigOk || list[0] == '\0')
    return kNetControlDefaultApplications;
  return list;
}

// The text with its first "%s" replaced: a translation's other
// conversions stay text.
std::string WithPath(const std::string& format, const std::string& path) {
  return format.find("%s") == std::string::npos ? format + path : TextFillIn(format, "%s", {path});
}

}  // namespace

bool NetControlListHas(const std::string& list, const std::string& fileName) {
  if (fileName.empty()) return false;
  size_t start = 0;
  // With "a; B" the items are "a" and "B". The test is <= because start may equal the size after a
  // closing ';', which yields one empty item; substr would throw beyond that.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    if (!item.empty() && StringCompareNoCase(item.c_str(), fileName.c_str()) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool NetControlGetProcessFile(pid_t pid, std::string* path) {
  path->clear();
  bool found = false;
  platform::ProcessWalk([&](const platform::ProcessEntry& entry) {
    if (entry.pid != pid) return true;
    Trace("NetControl - Found process file name: %s", entry.program.c_str());
    *path = entry.program;
    found = !path->empty();
    return false;
  });
  return found;
}

bool NetControlShouldStop(pid_t pid, std::string* path) {
  path->clear();
  // Only a process of this user, never init or this process: the ids come
  // from a file any of the user's programs can write.
  if (pid <= 1 || pid == getpid()) return false;
  platform::ProcessEntry entry;
  if (!platform::ProcessFind(pid, &entry) || entry.uid != geteuid()) return false;
  std::string program;
  if (!NetControlGetProcessFile(pid, &program) || program.find('/') == std::string::npos) return false;
  const std::string list = Applications();
  Trace("NetControl - Stop applications: %s", list.c_str());
  // Folders play no part in the match: "/opt/x/tool" is looked up as "tool".
  const std::string name(platform::FileNameOf(program));
  if (!NetControlListHas(list, name)) return false;
  Trace("NetControl - Should stop %s (%d)", name.c_str(), static_cast<int>(pid));
  *path = program;
  return true;
}

// With asking off the result is true at once. Otherwise 1 agrees for this process only, and 5
// agrees and drops the question for later ones.
bool NetControlAsk(const std::string& path) {
  if (!Asking()) return true;
  const int answer = MainDlgQuestion(0, WithPath(LanguageText(MainText::kAskEndSession), path).c_str());
  if (answer == 5 || answer == 6) askOff.store(true);
  if (answer == 6) enableOff.store(true);
  return answer == 1 || answer == 5;
}

void NetControlStopList(const char* list) {
  if (list == nullptr) return;
  const char* item = list;
  // Each id needs its own closing ';': "12;34;" gives 12 and 34, while "12;34" gives only 12.
  for (const char* end = std::strchr(item, ';'); end != nullptr;
       item = end + 1, end = std::strchr(item, ';')) {
    // Text that does not start with a number becomes 0, which NetControlShouldStop refuses.
    const pid_t pid = static_cast<pid_t>(std::atoi(std::string(item, end).c_str()));
    std::string path;
    if (!NetControlShouldStop(pid, &path)) continue;
    if (!NetControlAsk(path)) continue;
    // Checked once more on the pidfd: the same program of the same user.
    platform::ProcessEntry entry;
    // While the question is open the process can end and its id pass to another one.
    if (!platform::ProcessFind(pid, &entry) || entry.program != path || entry.uid != geteuid()) continue;
    if (platform::ProcessEnd(entry, kNetControlGraceMs))
      Trace("NetControl - Ended %s (%d)", path.c_str(), pid);
  }
}

void NetControlStopSlot(CK_SLOT_ID slot) {
  if (!Enabled()) return;
  CConfig config;
  if (config.OpenOne(true, ConfigFile::User) != kConfigOk) return;
  const bool every = slot == static_cast<CK_SLOT_ID>(-1);
  std::vector<std::string> keys;
  char key[kKeySize];
  // EnumKeys moves index on itself. The keys are gathered before SetString changes the section, so
  // the enumeration is not disturbed.
  for (int32_t index = 0; config.EnumKeys(true, kSection, key, sizeof key, &index) == kConfigOk;) {
    const size_t length = std::strlen(key);
    // The number follows the four letters of "slot": "slot12" gives 12. The length test drops keys
    // with nothing after them, unless all records are wanted.
    if (every || (length > 4 && static_cast<CK_SLOT_ID>(std::atoi(key + 4)) == slot)) keys.push_back(key);
  }
  for (const std::string& taken : keys) {
    char value[kValueSize] = {};
    if (config.GetStringFrom(true, kSection, taken.c_str(), value, sizeof value) != kConfigOk ||
        value[0] == '\0')
      continue;
    NetControlStopList(value);
    // Emptied whatever became of the processes, so that the same ids are not gone through again.
    config.SetString(kSection, taken.c_str(), "");
  }
  config.Close();
}

void NetControlStart() {
  if (!Enabled()) return;
  CK_SLOT_ID slots[kMaxSlots];
  // Goes in as the room in slots and comes back as the number found; with more than 100 slots the
  // call fails and no record is touched.
  CK_ULONG count = kMaxSlots;
  if (WrapperPkcs11().GetSlotList(CK_FALSE, slots, &count) != CKR_OK) return;
  CConfig config;
  if (config.OpenOne(true, ConfigFile::User) != kConfigOk) return;
  for (CK_ULONG i = 0; i < count && i < kMaxSlots; ++i) {
    // Must keep the key form that NetControlStopSlot parses. A slot without a record gets an empty
    // one.
    const std::string key = "slot" + std::to_string(slots[i]);
    char value[kValueSize] = {};
    // A record that is empty already is left as it is.
    if (config.GetStringFrom(true, kSection, key.c_str(), value, sizeof value) == kConfigOk &&
        value[0] == '\0')
      continue;
    config.SetString(kSection, key.c_str(), "");
  }
  config.Close();
}

void NetControlResetForTest() {
  askOff.store(false);
  enableOff.store(false);
}

void NetControlInstallHooks() {
  // The whole set is read, changed and put back, so the other hooks keep their values.
  MainHooks hooks = MainHooksGet();
  hooks.netControlStart = NetControlStart;
  hooks.netControlStopSlot = NetControlStopSlot;
  MainHooksSet(hooks);
}
