// The program's start-up: the modes of its command line, the start-up
// status window, the plug-in object, one main window a user, and the
// window's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "admin/admin_main.h"

class QLocalServer;

// One program window a user: the first start listens on a local socket in
// the user's private folder, a second start hands over to it.
class CAdminInstance {
 public:
  // title: the main window's title, which names the socket.
  explicit CAdminInstance(const std::string& title);
  ~CAdminInstance();
  CAdminInstance(const CAdminInstance&) = delete;
  CAdminInstance& operator=(const CAdminInstance&) = delete;

  // True when this is the first start (onActivate then runs for every later
  // start); false when another start was told to come to the front.
  bool Claim(std::function<void()> onActivate);
  const std::string& SocketPath() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<QLocalServer> server_;
};

// The whole program on its argument vector; the exit status. "-install"
// and "-uninstall" end before any window or display is touched.
int AdminRun(int argc, char** argv, const AdminParts& parts);
