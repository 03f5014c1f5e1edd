// The names of the plug-in interface: which properties the object takes,
// what it answers, which records it enumerates and which commands it runs,
// with the guard on the names a page may not use freely.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/net/web_origin.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/pkcs11_names.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/dialogs/dlg_pin_page.h"
#include "main/dialogs/dlg_question.h"
#include "main/main_hooks.h"
#include "main/plg/plg.h"
#include "main/res/text_ids.h"

namespace {

// The longest configuration value.
constexpr size_t kConfigValueSize = 164096;
// The user's questions for a refused page are MainText::kAskPageCommand
// (a command on the token), kAskPageSoftToken (a command on a soft token
// that is there) and kAskPageNewSoftToken (a new soft token).
constexpr size_t kQuestionSize = 1024;
// Invoke gives this code both when a refused page names a guarded command and when the user says
// no, so the page cannot tell the two apart.
constexpr int32_t kRefused = static_cast<int32_t>(CKR_FUNCTION_FAILED);

// The caller counts the prefix by hand: a changed prefix needs its number changed with it, as
// "Config:" goes with 7 and "ConfigLocal:" with 12.
bool Starts(const char* name, const char* prefix, size_t n) {
  return StringCompareNoCaseN(name, prefix, n) == 0;
}

// ---- names whose values the trace leaves out ----

// Shown empty.
constexpr const char* kPasswordNames[] = {"Password", "NewPassword", "UnlockPassword", "ImportPassword",
                                          "OneTimePassword"};
// Key material and attribute values: shown by their length.
bool ShownByLength(const char* name) {
  // "Key" and "TokenData" must match whole, so "KeyX" is still traced with its value; "CKA_"
  // covers any attribute name by its first four characters.
  return Is(name, "Key") || Is(name, "TokenData") || Starts(name, "CKA_", 4);
}

bool IsPasswordName(const char* name) {
  for (const char* word : kPasswordNames)
    if (Is(name, word)) return true;
  return false;
}

// ---- guarded names ----

constexpr const char* kPathNames[] = {"Trace",   "FileName", "FileSOD",     "FileCOM",
                                      "FileDG1", "FileDG2",  "FilePicture", "Path"};
// Each changes what other pages and programs see: files written, the suite
// set up or removed, the configuration applied, the module started again
// (which ends every session and login of the process).
constexpr const char* kGuardedCommands[] = {"Export",      "Install", "Uninstall",
                                            "ApplyConfig", "Refresh", "RefreshInternal"};

// Kept apart from IsGuarded because Invoke asks about commands alone. "RefreshService" is not in
// the list: it runs Refresh(1), which posts a taskbar command and leaves the module and its
// sessions running.
bool IsGuardedCommand(const char* name) {
  for (const char* word : kGuardedCommands)
    if (Is(name, word)) return true;
  return false;
}

// Six characters without the colon take in "Config:", "ConfigLocal:" and "ConfigGlobal:" at once,
// and also "Config" names that SplitConfigName later turns down.
bool IsGuarded(const char* name) {
  if (Starts(name, "Config", 6) || IsGuardedCommand(name)) return true;
  for (const char* word : kPathNames)
    if (Is(name, word)) return true;
  return false;
}

// ---- configuration names: prefix, section ':' key ----

struct ConfigName {
  // One parsed name: "ConfigGlobal:" sets machine, the other two prefixes leave it false, and
  // SetConfig picks the file to write by it.
  std::string section;
  std::string key;
  bool machine = false;
};

// "ConfigLocal:Links:Update" gives section "Links", key "Update" and machine false. On false the
// output may be half filled (machine is set before the second colon is looked for), so callers
// must drop it.
bool SplitConfigName(const char* name, ConfigName* out) {
  const char* rest = nullptr;
  if (Starts(name, "ConfigGlobal:", 13)) {
    rest = name + 13;
    out->machine = true;
  } else if (Starts(name, "ConfigLocal:", 12)) {
    rest = name + 12;
  } else if (Starts(name, "Config:", 7)) {
    rest = name + 7;
  } else {
    return false;
  }
  // The first colon after the prefix ends the section; later ones stay in the key, so
  // "Config:A:b:c" has the key "b:c".
  const char* colon = std::strchr(rest, ':');
  if (colon == nullptr) return false;
  out->section.assign(rest, colon);
  out->key = colon + 1;
  return true;
}

// Reads leading digits and never fails: null, "", "abc" and "-1" give 0, and "12x" gives 12. Thus
// no negative index reaches the enumerations from here. The loop stops once the value passes
// INT32_MAX, long before the 64-bit number could overflow, and the result is held at INT32_MAX.
int ReadIndex(const char* text) {
  long long value = 0;
  for (const char* p = text != nullptr ? text : ""; *p >= '0' && *p <= '9' && value <= INT32_MAX; ++p)
    value = value * 10 + (*p - '0');
  return value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
}

// A return code in decimal, read as the 32-bit codes of the interface are:
// a larger number is the largest code, a '-' counts back from 2^32.
CK_RV ReadCode(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  // Invoke returns codes as int32_t, so one with the top bit set reaches the page as a negative
  // number. Reading the sign here turns it back: "-1" becomes 0 - 1 in 32 bits, 4294967295.
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    // Checked after each digit, so the 64-bit value cannot overflow on a long number. It returns
    // before the sign is applied: a too large negative number is the largest code as well.
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  const uint32_t code = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - code) : code;
}

// The table's text with each "%s" taken by the next value ("%%" is one
// '%'): values from a page are never read as a format, and a translation
// with fewer or more places still gives a text.
std::string FillText(uint32_t textId, std::initializer_list<std::string_view> values) {
  // The text is cut to kQuestionSize by this buffer, but the values are not, as they are added to
  // a growing string. The views point into the caller's strings, which have to last until the call
  // returns.
  std::vector<char> format(kQuestionSize);
  Language().GetString(textId, format.data(), format.size());
  std::string text;
  auto next = values.begin();
  for (const char* p = format.data(); *p != '\0'; ++p) {
    // The loop walks the format alone, so a "%s" inside a value is copied as it stands. A '%' at
    // the very end is followed by the terminating zero, matches neither case and is copied too.
    if (p[0] == '%' && (p[1] == 's' || p[1] == '%')) {
      if (p[1] == '%') {
        text += '%';
      } else if (next != values.end()) {
        text += *next++;
      }
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

// ---- commands ----

using Handler = int32_t (*)(CPlg& plg, const char* command);

// One row ties a command's name to its handler and to whether a refused page needs the user's yes.
// UserAllows adds the soft token commands to those marked destructive, since their question
// depends on the label.
struct CommandRow {
  const char* word;
  // Characters compared; 0: the whole name.
  size_t compared;
  // Null: the module that runs it is not built in; the command is unknown.
  Handler handler;
  // Changes or removes what the user keeps on a token: asked of the user
  // when a refused page gives it.
  bool destructive;
};

// The handlers give the methods one signature for the table. Where several rows share a handler,
// as with RunSigner, RunObject, RunRegUtil and RunCrypt, the command is passed on so that the part
// can tell which one was meant.
int32_t RunReset(CPlg& plg, const char*) { return plg.Reset(); }
int32_t RunAbout(CPlg&, const char*) { return MainDlgAbout(); }
// Mode 2 starts the module again and posts the taskbar command; mode 0 below does just the first
// and mode 1 just the second.
int32_t RunRefresh(CPlg& plg, const char*) { return plg.Refresh(2); }
int32_t RunRefreshInternal(CPlg& plg, const char*) { return plg.Refresh(0); }
int32_t RunRefreshService(CPlg& plg, const char*) { return plg.Refresh(1); }
int32_t RunApplyConfig(CPlg& plg, const char*) { return plg.ApplyConfig(); }
int32_t RunInstall(CPlg& plg, const char*) { return plg.Install(true); }
int32_t RunUninstall(CPlg& plg, const char*) { return plg.Install(false); }
int32_t RunSigner(CPlg& plg, const char* command) { return plg.Signer().Invoke(command); }
int32_t RunObject(CPlg& plg, const char* command) { return plg.DataObject().Invoke(command); }
int32_t RunRegUtil(CPlg& plg, const char* command) { return plg.RegUtil().Invoke(command); }
int32_t RunCrypt(CPlg& plg, const char* command) { return plg.Crypt().Invoke(command); }
int32_t RunLogin(CPlg& plg, const char*) { return static_cast<int32_t>(plg.Login()); }
int32_t RunLogout(CPlg& plg, const char*) { return static_cast<int32_t>(plg.Logout()); }
int32_t RunChangePassword(CPlg& plg, const char*) { return plg.ChangePassword(); }
int32_t RunUnlockPassword(CPlg& plg, const char*) { return plg.UnlockPassword(); }
int32_t RunInitToken(CPlg& plg, const char*) { return plg.InitToken(); }
int32_t RunResetToken(CPlg& plg, const char*) { return plg.ResetToken(); }
int32_t RunUpdate(CPlg& plg, const char*) { return plg.Update(); }
int32_t RunExport(CPlg& plg, const char*) { return plg.Export(); }
// The result is an answer, 1 for yes and 0 for no, not a return code. Invoke still treats the 0 as
// success and looks at the slot count.
int32_t RunHasCertificate(CPlg& plg, const char*) { return plg.HasCertificate(); }
int32_t RunReadPassport(CPlg& plg, const char*) { return plg.ReadPassport(); }

// Tried in this order.
constexpr CommandRow kCommands[] = {
    {"Reset", 0, RunReset, false},
    {"About", 0, RunAbout, false},
    {"Refresh", 0, RunRefresh, false},
    {"RefreshInternal", 0, RunRefreshInternal, false},
    {"RefreshService", 0, RunRefreshService, false},
    {"ApplyConfig", 0, RunApplyConfig, false},
    {"Install", 0, RunInstall, false},
    {"Uninstall", 0, RunUninstall, false},
    {"Login", 0, RunLogin, false},
    {"Logout", 0, RunLogout, false},
    {"ChangePassword", 0, RunChangePassword, false},
    {"UnlockPassword", 0, RunUnlockPassword, false},
    {"Sign", 0, RunSigner, false},
    {"Verify", 0, RunSigner, false},
    {"Encrypt", 0, RunSigner, false},
    {"Decrypt", 0, RunSigner, false},
    {"CreateObject", 0, RunObject, false},
    {"DestroyObject", 0, RunObject, true},
    {"UpdateObject", 0, RunObject, false},
    {"ValidatePassword", 0, RunRegUtil, false},
    {"CreateRequest", 0, RunRegUtil, false},
    {"WriteCertificate", 0, RunRegUtil, false},
    {"WriteKey", 0, RunRegUtil, false},
    {"DeleteCertificate", 0, RunRegUtil, true},
    {"CreateToken", 0, RunRegUtil, false},
    {"DeleteToken", 0, RunRegUtil, true},
    {"InitToken", 0, RunInitToken, true},
    {"ResetToken", 0, RunResetToken, true},
    {"Update", 0, RunUpdate, false},
    {"Export", 0, RunExport, false},
    {"HasCertificate", 0, RunHasCertificate, false},
    {"ReadPassport", 0, RunReadPassport, false},
    {"CryptFormat", 0, RunCrypt, true},
    {"Crypt", 5, RunCrypt, false},
};

// The first match wins, so the table's order matters: "CryptFormat" stands before "Crypt", which
// compares five characters and would otherwise take it, and the user would no longer be asked
// before it runs. The row returned belongs to the static table and needs no release.
const CommandRow* FindCommand(const char* command) {
  for (const CommandRow& row : kCommands) {
    if (row.compared == 0 ? Is(command, row.word) : Starts(command, row.word, row.compared)) return &row;
  }
  return nullptr;
}

}  // namespace

// Takes a property in three steps: trace it, drop it if the page may not set it, then offer it to
// the four parts and to this object's own fields. Nothing is returned, so a refused or unknown
// name shows in the trace at most.
void CPlg::SetProperty(const char* name, const char* value) {
  FreeResult();
  if (name == nullptr) name = "";
  if (value == nullptr) value = "";
  if (IsPasswordName(name)) {
    Trace("Plg - Set property '%s'='%s'", name, "");
  } else if (ShownByLength(name)) {
    Trace("Plg - Set property '%s' (%zu characters)", name, std::strlen(value));
  } else {
    Trace("Plg - Set property '%s'='%s'", name, value);
  }
  // Comes after the trace line, so a refused attempt is still recorded, and before the parts, so
  // that none of them sees the value.
  if (name[0] == '\0' || !IsAllowed(name)) return;
  // Each part gets each allowed name and picks its own; a name may be used in several places.
  // Export, for one, reads its target from regUtil_, while "Password" is also kept here for Login
  // and the PIN changes.
  object_.SetProperty(name, value);
  signer_.SetProperty(name, value);
  regUtil_.SetProperty(name, value);
  crypt_.SetProperty(name, value);

  const size_t length = std::strlen(value);
  if (Is(name, "Trace")) {
    if (length > kPlgPathLimit) return;
    // The program and the PKCS #11 wrapper each hold a trace file, so both are set to the same
    // path.
    TraceSetFile(value);
    WrapperSetTraceFile(value);
  } else if (Is(name, "Server")) {
    // Kept without userinfo, query and fragment.
    if (pageAddress_.empty()) pageAddress_ = WebPageAddress(value);
  } else if (Is(name, "ActiveSlot") || Is(name, "ActiveToken")) {
    // The result is dropped: a number that is not among slots_ leaves the active slot as it was.
    SetActiveSlot(name, value);
  } else if (Starts(name, "Config:", 7) || Starts(name, "ConfigLocal:", 12) ||
             Starts(name, "ConfigGlobal:", 13)) {
    SetConfig(name, value);
  } else if (Is(name, "Password")) {
    password_.Assign(value);
  } else if (Is(name, "NewPassword")) {
    newPassword_.Assign(value);
  } else if (Is(name, "UnlockPassword")) {
    unlockPassword_.Assign(value);
  } else if (Is(name, "Profile")) {
    profile_ = value;
  } else {
    // The position in this list is the index into passport_, so the order must not change by
    // itself. A path over the limit is skipped and the earlier one stays.
    static constexpr const char* kPassport[] = {"FileSOD", "FileCOM", "FileDG1", "FileDG2", "FilePicture"};
    for (int i = 0; i < 5; ++i) {
      if (Is(name, kPassport[i]) && length <= kPlgPathLimit) passport_[i] = value;
    }
  }
}

const char* CPlg::GetProperty(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // A "CKA_" read may need a login.
  const CDlgPinPage asking(AskingPage());
  FreeResult();
  const char* result = nullptr;
  bool byLength = false;
  if (Starts(name, "Error", 5)) {
    // "Error6" gives the name of CKR_FUNCTION_FAILED. "Error" with nothing after it reads as code
    // 0, CKR_OK.
    result = SetResult(GetCkrName(ReadCode(name + 5)));
  } else if (Starts(name, "Config:", 7) || Starts(name, "ConfigLocal:", 12) ||
             Starts(name, "ConfigGlobal:", 13)) {
    result = GetConfig(name);
  } else if (Starts(name, "Version", 7)) {
    // GetVersion steps over seven characters unchecked and relies on this test having matched
    // them.
    result = GetVersion(name);
  } else if (Is(name, "TokenInfo")) {
    result = GetTokenInfo(ActiveSlot());
  } else if (Is(name, "LoggedIn")) {
    // Not a plain look: IsLoggedIn opens a session on the active slot if it has none that answers,
    // and keeps it for later calls.
    result = SetResult(IsLoggedIn(nullptr) ? "true" : "false");
  } else if (Is(name, "HaveSlotEvent")) {
    result = SetResult(GetHaveSlotEvent() ? "true" : "false");
  } else if (Is(name, "ActiveSlot") || Is(name, "ActiveToken")) {
    // No active slot is an empty text, not null, so the page can tell it from an unknown property.
    result = SetResult(ActiveSlot() == kPlgNoSlot ? std::string() : std::to_string(ActiveSlot()));
  } else if (Starts(name, "CKA_", 4)) {
    result = object_.GetProperty(name);
    byLength = true;
  } else if (Is(name, "Request")) {
    result = regUtil_.GetProperty(name);
  } else if (Starts(name, "Crypt", 5)) {
    result = crypt_.GetProperty(name);
  } else {
    result = signer_.GetProperty(name);
    // Verified or decrypted content.
    byLength = Is(name, "Data");
  }
  if (result == nullptr) {
    Trace("Plg - Get property '%s'='%s'", name, "<null>");
  } else if (byLength) {
    Trace("Plg - Get property '%s' (%zu characters)", name, std::strlen(result));
  } else {
    Trace("Plg - Get property '%s'='%s'", name, result);
  }
  return result;
}

const char* CPlg::EnumProperty(const char* name, const char* index) {
  // Without a name the text still held is given again. This has to come before FreeResult, which
  // would drop it.
  if (name == nullptr || name[0] == '\0') return hasResult_ ? result_.c_str() : nullptr;
  const CDlgPinPage asking(AskingPage());
  FreeResult();
  // An index that is no number reads as 0, and 0 has an effect: objects, keys and components are
  // collected anew and the token offset is cleared. Higher indexes answer from what was collected
  // then, so a page should start at 0 and count up until null.
  const int n = ReadIndex(index);
  const char* record = nullptr;
  if (Starts(name, "Slot", 4)) {
    // The prefix also lets "SlotCard" and "SlotSoft" through; EnumKind checks the rest of the name
    // and gives null for anything else.
    record = EnumSlot(name, n);
  } else if (Starts(name, "Token", 5)) {
    record = EnumToken(name, n);
  } else if (Is(name, "Object")) {
    record = EnumObject(n);
  } else if (Is(name, "Certificate")) {
    record = PartResult(signer_.EnumCertificate(n));
  } else if (Is(name, "Key")) {
    record = EnumKey(n);
  } else if (Is(name, "Language")) {
    record = EnumLanguage(n);
  } else if (Is(name, "Component")) {
    record = EnumComponent(n);
  } else if (Is(name, "Profile")) {
    record = EnumProfile(n);
  } else if (Is(name, "Crypt")) {
    record = PartResult(crypt_.EnumProperty(name, n));
  }
  // Object records carry the objects' values: shown by their length.
  if (record != nullptr && Is(name, "Object")) {
    Trace("Plg - Enum property '%s:%d' (%zu characters)", name, n, std::strlen(record));
  } else {
    Trace("Plg - Enum property '%s:%d'='%s'", name, n, record != nullptr ? record : "<null>");
  }
  return record;
}

// Runs a command in a fixed order: the guard, the question to the user, the handler, then the slot
// list. A guarded command from a refused page is turned down without a question; a destructive one
// may still run if the user agrees.
int32_t CPlg::Invoke(const char* command) {
  if (command == nullptr) command = "";
  if (IsGuardedCommand(command) && !IsAllowed(command)) {
    Trace("Plg - Command '%s' not allowed for '%s'", command, pageAddress_.c_str());
    return kRefused;
  }
  // Stays alive until Invoke returns, so it covers the whole run of the handler.
  const CDlgPinPage asking(AskingPage());
  const CommandRow* row = FindCommand(command);
  bool asked = false;
  if (row != nullptr && !UserAllows(command, row->destructive, &asked)) return kRefused;
  // The user's yes covers the login the command uses.
  confirmed_ = asked;
  const int32_t result =
      row != nullptr && row->handler != nullptr ? row->handler(*this, command) : kPlgUnknownCommand;
  // While it is set, MayUseLogin and LoginBorrowed pass without a look at who made the login. It
  // is cleared here so that one yes does not carry over to the next command.
  confirmed_ = false;
  Trace("Plg - Invoke '%s' (%d)", command, result);
  if (result == 0) {
    CK_ULONG count = 0;
    const bool read = WrapperPkcs11().GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK;
    // A soft token that replaces another can leave the count unchanged, so the two token commands
    // read the slots again whatever the count says.
    if ((read && count != slots_.size()) || Is(command, "CreateToken") || Is(command, "DeleteToken"))
      RefreshSlots();
  }
  return result;
}

// Returns whether the command may go on; asked is true just when the user was consulted and said
// yes. A command that needs no question returns true with asked false, so its use of another
// object's login is still checked later.
bool CPlg::UserAllows(const char* command, bool destructive, bool* asked) {
  *asked = false;
  // A soft token made for the page replaces the one of that label, or adds
  // one.
  const bool softToken =
      Is(command, "CreateToken") || (Is(command, "CreateRequest") && !regUtil_.TokenLabelText().empty());
  if ((!destructive && !softToken) || PageAllowed()) return true;
  const std::string page = WebShownAddress(pageAddress_);
  std::string question;
  if (!softToken) {
    question = FillText(MainText::kAskPageCommand, {page, command});
  } else {
    std::string label;
    // Without a label the store takes, the command fails and changes nothing.
    if (regUtil_.TokenLabelText().empty() || !regUtil_.TokenLabel(&label)) return true;
    // Cut at a character boundary, so no UTF-8 sequence is split. The same cut label is looked up
    // and shown, so the question names the token that the search was about.
    label.resize(Utf8CutLength(label.c_str(), kSoftTokenLabelLength));
    question = HelperPkcs11FindSoftToken(label.c_str(), nullptr, nullptr, 0)
                   ? FillText(MainText::kAskPageSoftToken, {page, command, label})
                   : FillText(MainText::kAskPageNewSoftToken, {page, label});
  }
  *asked = Ask(question, command);
  return *asked;
}

std::string CPlg::AskingPage() { return PageAllowed() ? std::string() : WebShownAddress(pageAddress_); }

// Asked from MayUseLogin when a page wants a login that another object made. The text equals the
// one UserAllows builds for a destructive command, so an answer remembered for that page and
// command serves both.
bool CPlg::Confirm(const char* command) {
  return Ask(FillText(MainText::kAskPageCommand, {WebShownAddress(pageAddress_), command}), command);
}

// The whole question is the key of the remembered answers. Page, command and label are part of it,
// so a yes for one soft token's label does not answer for another. Answers live in this object and
// a no is kept like a yes.
bool CPlg::Ask(const std::string& question, const char* command) {
  bool yes = false;
  const auto remembered = rememberedAnswers_.find(question);
  if (remembered != rememberedAnswers_.end()) {
    yes = remembered->second;
    Trace("Plg - '%s' from '%s': the answer remembered (%s)", command, WebShownAddress(pageAddress_).c_str(),
          yes ? "yes" : "no");
  } else {
    const int answer = MainDlgQuestion(parent_, question.c_str());
    // Bit 0 yes, bit 1 no, bit 2 the box checked; no dialog at all refuses.
    yes = answer > 0 && (answer & kQuestionYes) != 0;
    // With the bits above, 5 is a yes that is remembered, 6 a no that is remembered, and 1 a yes
    // for this time alone. Zero or less stores nothing, so the next try asks again.
    if (answer > 0 && (answer & kQuestionRemember) != 0) rememberedAnswers_[question] = yes;
  }
  if (yes) return true;
  Trace("Plg - '%s' from '%s' not confirmed", command, WebShownAddress(pageAddress_).c_str());
  return false;
}

// Decides for the guard, the questions and the use of logins alike. Without a page address, or
// with a local file, the answer is yes; other addresses are up to WebAllowedServer. SetProperty
// fills the address just while it is empty, so a later "Server" cannot replace it.
bool CPlg::PageAllowed() {
  if (pageAddress_.empty() || Starts(pageAddress_.c_str(), "file://", 7)) return true;
  return WebAllowedServer(pageAddress_);
}

// For a page that is not allowed, the data address is judged against the page's own. The reason
// for a refusal goes to the trace and the caller gets a bare false; a null address is judged as an
// empty one.
bool CPlg::FetchAllowed(const char* url) {
  if (PageAllowed()) return true;
  std::string why;
  if (WebFetchAllowed(pageAddress_, url != nullptr ? url : "", &why)) return true;
  Trace("Plg - Data address refused for the page '%s': %s", WebShownAddress(pageAddress_).c_str(),
        why.c_str());
  return false;
}

bool CPlg::IsAllowed(const char* name) { return !IsGuarded(name) || PageAllowed(); }

void CPlg::SetConfig(const char* name, const char* value) {
  ConfigName config;
  if (!SplitConfigName(name, &config)) return;
  // Three conditions together: the machine file is meant, the user is no administrator, and this
  // very key needs one. Other keys of the machine file go on to the open below, which may still
  // fail.
  if (config.machine && !HelperIsAdministrator() &&
      ConfigNeedsAdministrator(config.section.c_str(), config.key.c_str())) {
    Trace("Plg - Config modify will require administrator");
    return;
  }
  CConfig file;
  if (file.OpenOne(true, config.machine ? ConfigFile::Machine : ConfigFile::User) != kConfigOk) return;
  file.SetString(config.section.c_str(), config.key.c_str(), value, true);
  file.Close();
}

// The prefix must be one of the three, but machine is not looked at, so all three read the same
// value. A name without a second colon, or a failed read, gives null.
const char* CPlg::GetConfig(const char* name) {
  ConfigName config;
  if (!SplitConfigName(name, &config)) return nullptr;
  CConfig file;
  if (file.Open(false) != kConfigOk) return nullptr;
  // On the heap because the longest value, 164096 bytes, is a lot for a thread's stack.
  std::vector<char> value(kConfigValueSize);
  if (file.GetString(config.section.c_str(), config.key.c_str(), value.data(), value.size(), true) !=
      kConfigOk)
    return nullptr;
  return SetResult(value.data());
}
