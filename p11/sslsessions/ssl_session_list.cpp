/*
 * Edits semicolon-separated lists of process ids held as configuration values, one key for each
 * slot. The pure list functions work on text alone and share one element walk and one comparison,
 * so lookup, append and removal agree on what counts as the same process. The two Pkcs11 functions
 * wrap them in an open, read, write and close of the configuration, and write only when the list
 * really changed.
 */
#include "p11/sslsessions/ssl_session_list.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/config.h"
#include "common/base/trace.h"

namespace {

constexpr const char* kSection = "SSL Sessions";
// Keys of the section visited at most, and their longest name.
constexpr int kMaxKeys = 100;
constexpr size_t kKeySize = 17;

// Calls back with each element's start and length (';' excluded).
template <class Visit>
void ForEachElement(std::string_view list, Visit&& visit) {
  // "12;34" gives (0,2) and (3,2). A closing ';' adds no empty element, but ";;" inside a list
  // does, with length 0.
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (!visit(start, end - start)) return;
    start = end + 1;
  }
}

// Compares by number after trimming blanks, so " 12 " and "012" both equal 12. Signs, letters and
// empty elements never match.
bool ElementIs(std::string_view element, long pid) {
  while (!element.empty() && element.front() == ' ') element.remove_prefix(1);
  while (!element.empty() && element.back() == ' ') element.remove_suffix(1);
  if (element.empty() || element.size() > 20) return false;
  for (char c : element) {
    if (c < '0' || c > '9') return false;
  }
  const std::string text(element);
  return std::strtol(text.c_str(), nullptr, 10) == pid;
}

std::string ElementText(long pid) {
  // A 64-bit long takes at most 20 characters with its sign; ';' and the NUL make 22.
  char text[24];
  std::snprintf(text, sizeof text, "%ld;", pid);
  return text;
}

}  // namespace

bool SslSessionListHas(std::string_view list, long pid) {
  bool found = false;
  ForEachElement(list, [&](size_t start, size_t length) {
    found = ElementIs(list.substr(start, length), pid);
    return !found;
  });
  return found;
}

bool SslSessionListAppend(std::string* list, long pid) {
  if (SslSessionListHas(*list, pid)) return false;
  const std::string element = ElementText(pid);
  // An element written after a last one without its ';' would join it.
  const bool separator = !list->empty() && list->back() != ';';
  // The missing separator counts too: "12;34" plus 56 needs 5 + 1 + 3 = 9 characters and becomes
  // "12;34;56;".
  if (list->size() + (separator ? 1 : 0) + element.size() > kSslSessionListMax) return false;
  if (separator) list->push_back(';');
  list->append(element);
  return true;
}

bool SslSessionListRemove(std::string* list, long pid) {
  std::string kept;
  bool changed = false;
  const std::string_view view(*list);
  ForEachElement(view, [&](size_t start, size_t length) {
    if (ElementIs(view.substr(start, length), pid)) {
      changed = true;
    } else {
      kept.append(view.substr(start, length));
      // Only a ';' that was there is copied: removing 12 from "12;34;12" leaves "34;".
      if (start + length < view.size()) kept.push_back(';');
    }
    return true;
  });
  if (changed) *list = kept;
  return changed;
}

void Pkcs11AddSslSession(unsigned long slotId) {
  char key[kKeySize];
  std::snprintf(key, sizeof key, "slot%lu", slotId);
  CConfig config;
  if (config.Open(true) != kConfigOk) return;
  char value[kSslSessionListMax + 1];
  // A missing key or a value too long: nothing to do.
  if (config.GetString(kSection, key, value, sizeof value) == kConfigOk) {
    std::string list(value);
    if (SslSessionListAppend(&list, static_cast<long>(getpid()))) {
      Trace("Pkcs11 - SSL session: %s=%s", key, list.c_str());
      (void)config.SetString(kSection, key, list.c_str());
    }
  }
  (void)config.Close();
}

void Pkcs11RemoveSslSessions() {
  CConfig config;
  if (config.Open(true) != kConfigOk) return;
  const long pid = static_cast<long>(getpid());
  char key[kKeySize];
  int32_t index = 0;
  // index carries the enumeration's position from call to call; a key whose value cannot be read
  // still counts towards kMaxKeys.
  for (int n = 0; n < kMaxKeys && config.EnumKeys(true, kSection, key, sizeof key, &index) == kConfigOk;
       ++n) {
    char value[kSslSessionListMax + 1];
    if (config.GetStringFrom(true, kSection, key, value, sizeof value) != kConfigOk) continue;
    std::string list(value);
    if (SslSessionListRemove(&list, pid)) (void)config.SetString(kSection, key, list.c_str());
  }
  (void)config.Close();
}
