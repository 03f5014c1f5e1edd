// The administration program's main window: the slot list and the token
// view side by side, a status bar, the menu from the language's texts and
// the accelerators. It runs the application's commands itself and hands
// every other command of 30000 to 32999 to the token view.
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <functional>
#include <optional>
#include <string>

#include "platform/ui.h"

class CAdminApp;
class QMenu;
class QAction;
class QSplitter;

// Command ids of the program.
enum AdminCommand : int {
  kCmdRefresh = 9,
  kCmdInsert = 30070,
  kCmdDelete = 30071,
  kCmdCertView = 30072,
  kCmdCertImport = 30073,
  kCmdCertDelete = 30074,
  kCmdSoftNew = 30075,
  kCmdSoftAdd = 30076,
  kCmdSoftDelete = 30077,
  kCmdHelp = 30078,
  kCmdSettings = 30079,
  kCmdUpdate = 30081,
  kCmdTrace = 30082,
  kCmdTraceOpen = 30084,
  kCmdTraceMail = 30085,
  kCmdPrivateDelete = 30088,
  kCmdPrivateEdit = 30089,
  kCmdPublicAdd = 30091,
  kCmdPublicEdit = 30092,
  kCmdPublicDelete = 30093,
  kCmdPrivateAdd = 30094,
  kCmdChangePassword = 31000,  // + slot
  kCmdUnlockPassword = 31500,  // + slot
  kCmdSearch = 32795,
  kCmdAbout = 32796,
  kCmdExit = 32797,
  kCmdSoftExport = 32798,
  kCmdCertExport = 32799,
};

// A pane of the main window: the slot list on the left, the token view on
// the right, each reached by commands.
class CAdminPane {
 public:
  virtual ~CAdminPane() = default;
  virtual void OnCommand(int id) = 0;
  // Reads the slots again and shows them.
  virtual void Refresh() {}
  // The width that shows the pane's first page whole, without a horizontal
  // scroll bar; 0 when it has no such need.
  virtual int WholeWidth() const { return 0; }
};

// Where the main window goes on a screen's free area: its size, no larger
// than the area; at the place it was last left (moved into the area as far
// as needed), else in the area's centre.
QRect AdminWindowPlace(const QRect& available, const QSize& size, const std::optional<QPoint>& left);

// The program's other windows, which the frame reaches through these; one
// left empty is not built in and its command does nothing but a trace.
struct AdminParts {
  // True when a setting was changed.
  std::function<bool(WindowHandle parent)> runSettings;
  // 1 when the output was written, 2 when cancelled.
  std::function<int(int operation, const char* file)> runFileOperation;
  std::function<void(WindowHandle parent)> runCertificateSearch;
  // The two panes; a plain widget stands in for a missing one.
  std::function<QWidget*(QWidget* parent)> makeList;
  std::function<QWidget*(QWidget* parent)> makeView;
};

class CAdminMain : public QMainWindow {
 public:
  CAdminMain(CAdminApp& app, const AdminParts& parts);
  // "Width" gets the window's size unless it is minimised or maximised.
  ~CAdminMain() override;
  CAdminMain(const CAdminMain&) = delete;
  CAdminMain& operator=(const CAdminMain&) = delete;

  // The one dispatcher of menu items, accelerators and forwarded commands.
  virtual void OnCommand(int id);
  // The menu's texts in the current language, the password submenus from
  // the tokens, no "Software updates" without [Links] Update.
  virtual void LocalizeMenu();
  // Puts the trace menu in its state, turning tracing on or off first when
  // toggle is set; true when tracing is on afterwards.
  virtual bool SetTrace(bool toggle);

  // The panes, null when a pane is of another kind.
  CAdminPane* GetView() const;
  CAdminPane* GetList() const;
  QSplitter* Splitter() const { return splitter_; }
  // The action of a command id anywhere in the menu, or null.
  QAction* FindAction(int id) const;
  // The submenu at a position of the menu bar ("1.5": Action, Certificates).
  QMenu* Submenu(const char* position) const;

  // The default trace file: the per-user private folder, prefix + ".txt".
  static std::string DefaultTracePath();

  // Before the first show: the product's icon, a size that shows the first
  // page whole unless the user left another, and a place on the screen
  // (AdminWindowPlace): where the user last left the window, else the
  // centre of the screen the pointer is on.
  void PlaceOnScreen();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenu();
  void StartHost(const std::vector<std::string>& arguments);
  void SaveWidth();
  void NameParts();

  CAdminApp& app_;
  AdminParts parts_;
  QSplitter* splitter_ = nullptr;
  QWidget* list_ = nullptr;
  QWidget* view_ = nullptr;
  QMenu* traceMenu_ = nullptr;
  QMenu* changeMenu_ = nullptr;
  QMenu* unlockMenu_ = nullptr;
  bool widthSaved_ = false;
};
