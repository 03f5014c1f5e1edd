/*
 * Holds one table of hooks through which callers reach dialogs, setup, service and taskbar code
 * without calling it directly. MainHooksSet fills the table; each wrapper takes a copy, calls its
 * hook if there is one and otherwise gives a fallback answer. One mutex guards the table, but only
 * while it is copied, not while a hook runs. Hooks therefore have to be installed before the
 * wrappers are used, or callers get the fallbacks.
 */
#include "main/main_hooks.h"

#include <mutex>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"

namespace {

// A static inside a function is built on first use, so the lock and the table are ready even when
// a load-time constructor such as MainLoad sets hooks.
std::mutex& HooksLock() {
  static std::mutex lock;
  return lock;
}

MainHooks& TheHooks() {
  static MainHooks hooks;
  return hooks;
}

// The hook, or null with the trace line of a missing module.
template <typename Member>
auto Hook(Member member, const char* name) {
  // The lock is released once the copy is returned, so a hook may itself call MainHooksGet or
  // MainHooksSet without a deadlock.
  auto function = MainHooksGet().*member;
  if (function == nullptr) Trace("%s - not available", name);
  return function;
}

}  // namespace

MainHooks MainHooksGet() {
  std::lock_guard<std::mutex> guard(HooksLock());
  return TheHooks();
}

// The whole table is replaced, so a caller adding hooks must start from MainHooksGet or it drops
// those of others. The lock does not span that get and set; two callers doing so at once could
// lose one change.
void MainHooksSet(const MainHooks& hooks) {
  std::lock_guard<std::mutex> guard(HooksLock());
  TheHooks() = hooks;
}

int MainDlgEnterPin(PlgWindow parent, PinDialogContext* context) {
  auto f = Hook(&MainHooks::enterPin, "DlgEnterPin");
  if (f != nullptr) return f(parent, context);
  // The dialog answers at once, without showing, for a token that is
  // logged in already (by a PIN its caller gave).
  return context != nullptr && HelperPkcs11IsLoggedIn(context->slot) ? 1 : -1;
}

int MainDlgEnterPwd(PlgWindow parent, uint32_t textId, char* buffer, size_t size) {
  auto f = Hook(&MainHooks::enterPassword, "DlgEnterPwd");
  // Without a hook the buffer is left untouched, so it may be read only after checking the result.
  return f != nullptr ? f(parent, textId, buffer, size) : -1;
}

int MainDlgChangePin(PlgWindow parent, CK_SLOT_ID slot) {
  auto f = Hook(&MainHooks::changePin, "DlgChangePin");
  return f != nullptr ? f(parent, slot) : -1;
}

int MainDlgUnlockPin(PlgWindow parent, CK_SLOT_ID slot) {
  auto f = Hook(&MainHooks::unlockPin, "DlgUnlockPin");
  return f != nullptr ? f(parent, slot) : -1;
}

CertItem* MainDlgSelectCert(PlgWindow parent, const char* issuers, const char* subjects, uint8_t keyUsage,
                            bool includeStore) {
  auto f = Hook(&MainHooks::selectCert, "DlgSelectCert");
  return f != nullptr ? f(parent, issuers, subjects, keyUsage, includeStore) : nullptr;
}

int MainDlgInsertCard(PlgWindow parent, const char* reference) {
  auto f = Hook(&MainHooks::insertCard, "DlgInsertCard");
  return f != nullptr ? f(parent, reference) : -1;
}

int MainDlgQuestion(PlgWindow parent, const char* text) {
  auto f = Hook(&MainHooks::question, "DlgQuestion");
  return f != nullptr ? f(parent, text) : -1;
}

int MainDlgAbout() {
  auto f = Hook(&MainHooks::about, "DlgAbout");
  return f != nullptr ? f() : -1;
}

void MainDlgUpdate(PlgWindow parent, const char* address) {
  if (auto f = Hook(&MainHooks::update, "DlgUpdate")) f(parent, address);
}

void MainDlgViewToken(PlgWindow parent, CK_SLOT_ID slot) {
  if (auto f = Hook(&MainHooks::viewToken, "DlgViewToken")) f(parent, slot);
}

bool MainDownloadCommand(PlgWindow parent, const char* commandLine) {
  auto f = Hook(&MainHooks::downloadCommand, "DownloadCommand");
  // False means either that the hook is absent or that it reported false; only the trace line
  // tells them apart. The other bool wrappers built on Hook answer the same way.
  return f != nullptr && f(parent, commandLine);
}

bool MainSetupMain(const char* commandLine) {
  auto f = Hook(&MainHooks::setupMain, "Setup");
  return f != nullptr && f(commandLine);
}

bool MainSetupRunWizard(const char* folder, const char* language, bool remove) {
  auto f = Hook(&MainHooks::setupRunWizard, "SetupWizard");
  return f != nullptr && f(folder, language, remove);
}

bool MainPkcs11Install(bool install) {
  auto f = Hook(&MainHooks::pkcs11Install, "Install PKCS11");
  return f != nullptr && f(install);
}

bool MainShellRegister(bool install) {
  auto f = Hook(&MainHooks::shellRegister, "Shell");
  return f != nullptr && f(install);
}

int MainSetupApplyConfig() {
  auto f = Hook(&MainHooks::setupApplyConfig, "ApplyConfig");
  // The fallback here is 6, unlike the -1 of the dialog wrappers.
  return f != nullptr ? f() : 6;
}

void MainServiceStart() {
  if (auto f = Hook(&MainHooks::serviceStart, "Service")) f();
}

void MainServiceStop() {
  if (auto f = Hook(&MainHooks::serviceStop, "Service")) f();
}

void MainServiceMainCommand() {
  if (auto f = Hook(&MainHooks::serviceMainCommand, "Service")) f();
}

void MainTaskbarMain() {
  if (auto f = Hook(&MainHooks::taskbarMain, "Taskbar")) f();
}

bool MainTaskbarClaim(bool take) {
  // Read without Hook, so an absent hook leaves no trace line; the claim then counts as granted.
  auto f = MainHooksGet().taskbarClaim;
  return f == nullptr || f(take);
}

bool MainTaskbarRefreshCommand(bool deleteTempFiles) {
  // Only the hook receives deleteTempFiles; the posted command does not carry it.
  if (auto f = MainHooksGet().taskbarRefreshCommand) return f(deleteTempFiles);
  // Until the taskbar module sends and waits, the command goes as a post.
  return HelperPostTaskbarCommand(0);
}

void MainEventLogCommand(const char* text) {
  if (auto f = Hook(&MainHooks::eventLogCommand, "EventLog")) f(text);
}

void MainInfoTrace() {
  // This hook and the two net control hooks below are optional: when absent, the call does nothing
  // and traces nothing.
  if (auto f = MainHooksGet().infoTrace) f();
}

void MainNetControlStart() {
  if (auto f = MainHooksGet().netControlStart) f();
}

void MainNetControlStopSlot(CK_SLOT_ID slot) {
  if (auto f = MainHooksGet().netControlStopSlot) f(slot);
}
