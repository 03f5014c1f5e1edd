/*
 * Runs the program from its argument vector to its exit status. AdminRun leaves early for the
 * modes that need no main window, then lets CAdminInstance decide whether this start opens the
 * window or hands over to one already running. That decision rests on a local socket named after
 * the window title, so the title is read from the language before the claim. The application
 * object is made before the frame and outlives it, and the second-start callback reaches the frame
 * through a pointer that is cleared once the event loop ends.
 */
#include "admin/admin_start.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "admin/dlg_status.h"
#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/display_probe.h"
#include "main/ui/ui_desktop.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace {

constexpr const char* kActivate = "activate\n";
constexpr int kHandOverMs = 3000;
constexpr size_t kTitleSize = 256;
constexpr size_t kTracePathSize = 256;

}  // namespace

// An empty private folder leaves path_ empty, which Claim takes as being the first start.
CAdminInstance::CAdminInstance(const std::string& title) {
  const std::string prefix = Brand().prefix;
  const std::string folder = platform::PrivateTempFolder(prefix);
  if (folder.empty()) return;
  // The title may hold anything; the socket's name holds its digest.
  uint32_t hash = 2166136261u;  // FNV-1a
  // Unsigned arithmetic wraps at 32 bits, as the hash needs, and unsigned char keeps bytes above
  // 127 from being sign-extended into the upper bits.
  for (unsigned char c : title) hash = (hash ^ c) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  path_ = platform::WithSeparator(folder) + prefix + "xadm-" + hex + ".socket";
}

// Defined here because unique_ptr needs the whole QLocalServer type to delete it, and the header
// just declares the class.
CAdminInstance::~CAdminInstance() = default;

// Connects before it listens: removing the socket first would cut off a live program. When
// listening fails the answer is still true, so the user gets a second window rather than none.
bool CAdminInstance::Claim(std::function<void()> onActivate) {
  if (path_.empty()) return true;
  const QString name = QString::fromStdString(path_);
  {
    QLocalSocket other;
    other.connectToServer(name);
    if (other.waitForConnected(kHandOverMs)) {
      other.write(kActivate);
      // No event loop runs yet, so the write has to be waited for before the socket goes.
      other.waitForBytesWritten(kHandOverMs);
      other.disconnectFromServer();
      Trace("AdminApp - Handed over to the running program");
      return false;
    }
  }
  // Nobody answers: a socket left by an ended start goes.
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    Trace("AdminApp - Failed to listen on '%s'", path_.c_str());
    return true;
  }
  QLocalServer* server = server_.get();
  QObject::connect(server, &QLocalServer::newConnection, server, [server, onActivate] {
    // One signal can stand for several waiting connections.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onActivate] {
        if (socket->readAll().contains("activate")) {
          Trace("AdminApp - Activated by a second start");
          if (onActivate) onActivate();
        }
      });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return true;
}

int AdminRun(int argc, char** argv, const AdminParts& parts) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const std::string commandLine = platform::JoinCommandText(words);
  BrandInitialize();
  const AdminCommandLine line = AdminParseCommandLine(commandLine.c_str());
  // Setup runs these without a display: no window, no Qt.
  if (line.mode == AdminMode::kEndAtOnce) return 0;

  // Qt ends the process with a hint to reinstall when it finds no display.
  if (DisplayProbe(DisplayEnvironmentOfProcess(), DisplayCanConnect).empty()) {
    Trace("AdminApp - No display");
    UiReportNoDisplay();
    return 1;
  }
  QApplication application(argc, argv);
  UiInstallDesktopBackend();
  CAdminApp app;
  app.LoadSizes();

  if (line.mode == AdminMode::kSettings) {
    app.Initialize();
    if (parts.runSettings)
      parts.runSettings(0);
    else
      Trace("AdminApp - Settings - not available");
    return 0;
  }

  auto status = std::make_unique<CDlgStatus>(AdminText::kLoading, 0);
  status->CreateModeless();
  app.Initialize();
  {
    char trace[kTracePathSize] = {};
    ConfigGetString("Trace", "File", trace, sizeof trace);
    app.SetProperty("Trace", trace);
  }
  status->WaitFor(AdminText::kAdministration);

  if (line.mode == AdminMode::kFileOperation) {
    status->Close();
    status.reset();
    if (parts.runFileOperation)
      parts.runFileOperation(line.operation, line.file.c_str());
    else
      Trace("AdminApp - File operation %d - not available", line.operation);
    return 0;
  }

  char title[kTitleSize];
  Language().GetTitle(AdminText::kAdministration, title, sizeof title);
  CAdminInstance instance(title);
  CAdminMain* shown = nullptr;
  // A second start that arrives before the frame is shown finds a null pointer and changes
  // nothing.
  if (!instance.Claim([&shown] {
        if (shown == nullptr) return;
        shown->showNormal();
        shown->raise();
        shown->activateWindow();
      })) {
    return 0;
  }
  app.SetAdminSlot(line.adminSlot);

  CAdminMain frame(app, parts);
  frame.setWindowTitle(QString::fromUtf8(title));
  frame.PlaceOnScreen();
  frame.show();
  shown = &frame;
  app.SetMainWindow(&frame);
  app.SetParentWnd(reinterpret_cast<WindowHandle>(static_cast<QWidget*>(&frame)));
  status.reset();
  const int result = application.exec();
  // The frame is destroyed on return, before app, so the pointers to it are cleared here.
  shown = nullptr;
  app.SetMainWindow(nullptr);
  app.SetParentWnd(0);
  return result;
}
