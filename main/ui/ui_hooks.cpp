/*
 * Keeps the process's two test hooks and saves widgets as PNG pictures. Setters and getters share
 * one mutex, and a getter returns a copy, so a hook runs outside the lock: it may set another hook
 * without a deadlock, and a copy already fetched still works after the hook is replaced.
 */
#include "main/ui/ui_hooks.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <mutex>

namespace {

struct Hooks {
  std::mutex mutex;
  MessageBoxHook messageBox;
  DialogHook dialog;
};

Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

bool CMessageBoxProbe::Grab(const std::string& name) const { return UiSavePng(box_, name); }

void UiSetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  TheHooks().messageBox = std::move(hook);
}

MessageBoxHook UiMessageBoxHook() {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  return TheHooks().messageBox;
}

void UiSetDialogHook(DialogHook hook) {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  TheHooks().dialog = std::move(hook);
}

DialogHook UiDialogHook() {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  return TheHooks().dialog;
}

std::string UiArtifactFolder() {
  const char* folder = std::getenv("VRN_TEST_ARTIFACTS");
  return folder != nullptr && *folder != '\0' ? folder : "test-artifacts";
}

bool UiSavePng(QWidget* widget, const std::string& name) {
  // A slash would make the name a path into a subfolder or elsewhere, while only the artifact
  // folder itself is created.
  if (widget == nullptr || name.empty() || name.find('/') != std::string::npos) return false;
  QString folder = QString::fromStdString(UiArtifactFolder());
  if (!QDir().mkpath(folder)) return false;
  return widget->grab().save(folder + "/" + QString::fromStdString(name) + ".png", "PNG");
}
