/*
 * Puts up the main window: a menu built from a table, and a slot list and a token view side by
 * side in a splitter. Menu items and shortcuts carry a command id to OnCommand, which handles the
 * window's own commands and hands the others in the view's range to the view. The menu is
 * disposable: LocalizeMenu rebuilds it, adds the entries per token and has SetTrace put the trace
 * items back, so actions are found by id and not kept. Size and position go back to the
 * application once, at close or destruction.
 */
#include "admin/admin_main.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "common/pkcs11/slot_ranges.h"
#include "main/ui/message_box_model.h"
#include "main/ui/ui_window.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace {

constexpr size_t kTracePathSize = 260;
constexpr size_t kLinkSize = 256;
constexpr size_t kCommandSize = 260;
constexpr int kMinimumPane = 50;
constexpr int kPaneStart = 100;
constexpr int kMaxTokens = 100;

// Menu 128 as data: an item with text id and command id, a separator
// (text 0), or a submenu (its items follow, ended by kEnd).
struct MenuEntry {
  enum Kind { kItem, kSeparator, kSubmenu, kEnd } kind;
  uint32_t text = 0;
  int id = 0;
};

// Each kSubmenu needs its kEnd, and an item or separator has to stand inside a submenu, since
// BuildMenu adds it to the innermost open one. The order matters too: LocalizeMenu finds the first
// menu by its position "0". The change and unlock password submenus are empty here and get their
// entries from LocalizeMenu.
constexpr MenuEntry kMenu[] = {
    {MenuEntry::kSubmenu, AdminText::kMenuFile},
    {MenuEntry::kItem, AdminText::kMenuSettings, kCmdSettings},
    {MenuEntry::kItem, AdminText::kMenuUpdates, kCmdUpdate},
    {MenuEntry::kSeparator},
    {MenuEntry::kItem, AdminText::kMenuExit, kCmdExit},
    {MenuEntry::kEnd},
    {MenuEntry::kSubmenu, AdminText::kMenuAction},
    {MenuEntry::kSubmenu, AdminText::kMenuChangePassword},
    {MenuEntry::kEnd},
    {MenuEntry::kSubmenu, AdminText::kMenuUnlockPassword},
    {MenuEntry::kEnd},
    {MenuEntry::kSubmenu, AdminText::kMenuSoftTokens},
    {MenuEntry::kItem, AdminText::kMenuNew, kCmdSoftNew},
    {MenuEntry::kItem, AdminText::kMenuAdd, kCmdSoftAdd},
    {MenuEntry::kItem, AdminText::kMenuExport, kCmdSoftExport},
    {MenuEntry::kItem, AdminText::kMenuDelete, kCmdSoftDelete},
    {MenuEntry::kEnd},
    {MenuEntry::kSubmenu, AdminText::kMenuDirectories},
    {MenuEntry::kItem, AdminText::kMenuSearch, kCmdSearch},
    {MenuEntry::kEnd},
    {MenuEntry::kSeparator},
    {MenuEntry::kSubmenu, AdminText::kMenuCertificates},
    {MenuEntry::kItem, AdminText::kMenuView, kCmdCertView},
    {MenuEntry::kSeparator},
    {MenuEntry::kItem, AdminText::kMenuAdd, kCmdCertImport},
    {MenuEntry::kItem, AdminText::kMenuExport, kCmdCertExport},
    {MenuEntry::kItem, AdminText::kMenuDelete, kCmdCertDelete},
    {MenuEntry::kEnd},
    {MenuEntry::kSubmenu, AdminText::kMenuPublicBox},
    {MenuEntry::kItem, AdminText::kMenuAdd, kCmdPublicAdd},
    {MenuEntry::kItem, AdminText::kMenuEdit, kCmdPublicEdit},
    {MenuEntry::kItem, AdminText::kMenuDelete, kCmdPublicDelete},
    {MenuEntry::kEnd},
    {MenuEntry::kSubmenu, AdminText::kMenuPrivateBox},
    {MenuEntry::kItem, AdminText::kMenuAdd, kCmdPrivateAdd},
    {MenuEntry::kItem, AdminText::kMenuEdit, kCmdPrivateEdit},
    {MenuEntry::kItem, AdminText::kMenuDelete, kCmdPrivateDelete},
    {MenuEntry::kEnd},
    {MenuEntry::kSeparator},
    {MenuEntry::kSubmenu, AdminText::kMenuTrace},
    {MenuEntry::kItem, AdminText::kMenuEnable, kCmdTrace},
    {MenuEntry::kEnd},
    {MenuEntry::kEnd},
    {MenuEntry::kSubmenu, AdminText::kMenuHelp},
    {MenuEntry::kItem, AdminText::kMenuOnlineHelp, kCmdHelp},
    {MenuEntry::kSeparator},
    {MenuEntry::kItem, AdminText::kMenuAbout, kCmdAbout},
    {MenuEntry::kEnd},
};

struct Accelerator {
  QKeyCombination key;
  int id;
};

// These become shortcuts of the window and not of menu actions, so they outlast each rebuild of
// the menu. kCmdDelete, kCmdInsert and kCmdRefresh have no menu item.
const Accelerator kAccelerators[] = {
    {Qt::CTRL | Qt::Key_I, kCmdSettings},          {Qt::CTRL | Qt::Key_T, kCmdTrace},
    {QKeyCombination(Qt::Key_Delete), kCmdDelete}, {QKeyCombination(Qt::Key_F1), kCmdHelp},
    {QKeyCombination(Qt::Key_F5), kCmdRefresh},    {QKeyCombination(Qt::Key_Insert), kCmdInsert},
};

// A language text cut at its first line break.
QString MenuText(uint32_t id) {
  std::string value = LanguageText(id);
  const size_t line = value.find('\n');
  if (line != std::string::npos) value.resize(line);
  return QString::fromStdString(value);
}

// size counts the closing NUL. A failed read and an empty value both give an empty string, so
// callers cannot tell them apart.
std::string ConfigText(const char* section, const char* key, size_t size) {
  std::vector<char> value(size, '\0');
  if (ConfigGetString(section, key, value.data(), value.size()) != kConfigOk) return {};
  return value.data();
}

QAction* FindIn(const QMenu* menu, int id) {
  for (QAction* action : menu->actions()) {
    if (action->menu() != nullptr) {
      if (QAction* found = FindIn(action->menu(), id)) return found;
    } else if (!action->isSeparator() && action->data().toInt() == id) {
      return action;
    }
  }
  return nullptr;
}

}  // namespace

// The menu has to exist before SetTrace, which adds items to traceMenu_, and the panes before
// LocalizeMenu, which names them. The application object is kept by reference and is used again in
// the destructor.
CAdminMain::CAdminMain(CAdminApp& app, const AdminParts& parts) : app_(app), parts_(parts) {
  setAttribute(Qt::WA_QuitOnClose, true);
  const int32_t size = app_.Size(kSizeWidth);
  resize(AdminPackedWidth(size), AdminPackedHeight(size));
  statusBar()->showMessage(QString());
  BuildMenu();
  SetTrace(false);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  list_ = parts_.makeList ? parts_.makeList(splitter_) : nullptr;
  view_ = parts_.makeView ? parts_.makeView(splitter_) : nullptr;
  // A missing pane is replaced by a plain widget: the layout code can then use list_ and view_
  // unchecked, while GetList and GetView give null.
  if (list_ == nullptr) list_ = new QWidget(splitter_);
  if (view_ == nullptr) view_ = new QWidget(splitter_);
  list_->resize(kPaneStart, kPaneStart);
  view_->resize(kPaneStart, kPaneStart);
  splitter_->addWidget(list_);
  splitter_->addWidget(view_);
  // The one row of panes is as tall as the window: the height kept in
  // "WidthList" cannot set it, and as a floor it would only grow (the pane
  // keeps its height there at every close), so the row's floor is 50.
  const int listWidth = std::max(kMinimumPane, AdminPackedWidth(app_.Size(kSizeWidthList)));
  list_->setMinimumHeight(kMinimumPane);
  // With a stored window width of 800 and a list width of 220 the view gets 580; a stored list
  // width of 10 becomes 50 and leaves 750.
  splitter_->setSizes({listWidth, std::max(kMinimumPane, AdminPackedWidth(size) - listWidth)});
  setCentralWidget(splitter_);

  for (const Accelerator& accelerator : kAccelerators) {
    auto* shortcut = new QShortcut(QKeySequence(accelerator.key), this);
    shortcut->setContext(Qt::WindowShortcut);
    const int id = accelerator.id;
    QObject::connect(shortcut, &QShortcut::activated, this, [this, id] { OnCommand(id); });
  }
  LocalizeMenu();
}

CAdminMain::~CAdminMain() { SaveWidth(); }

// Called from closeEvent and again from the destructor; the flag lets the first call win. A
// minimized or maximized window stores nothing, so the size stored earlier stays.
void CAdminMain::SaveWidth() {
  if (widthSaved_) return;
  widthSaved_ = true;
  if (isMinimized() || isMaximized()) return;
  // The window's own size: the decoration is the window manager's.
  app_.SetSize(kSizeWidth, AdminPackSize(width(), height()));
  if (isVisible()) app_.SetPosition(x(), y());
}

QRect AdminWindowPlace(const QRect& available, const QSize& size, const std::optional<QPoint>& left) {
  // Cut to the screen's free area first: std::clamp below needs a lower bound that is not above
  // the upper one.
  const QSize fitted = size.boundedTo(available.size());
  QRect place(QPoint(), fitted);
  if (left) {
    place.moveTopLeft(*left);
    // QRect's right() is the last column inside, hence the 1. On an area 1920 wide from 0, a
    // window 800 wide asked to stand at 1500 goes to 1919 + 1 - 800 = 1120.
    place.moveLeft(std::clamp(place.left(), available.left(), available.right() + 1 - fitted.width()));
    place.moveTop(std::clamp(place.top(), available.top(), available.bottom() + 1 - fitted.height()));
  } else {
    place.moveCenter(available.center());
  }
  return place;
}

void CAdminMain::PlaceOnScreen() {
  UiSetBrandIcons(this);
  QSize wanted = size();
  const int listWidth = std::max(kMinimumPane, AdminPackedWidth(app_.Size(kSizeWidthList)));
  // Without a stored size the window is made wide enough for the whole view: list 220, handle 5
  // and view 700 give 925 in place of 800.
  if (!app_.SizeStored(kSizeWidth)) {
    const CAdminPane* view = GetView();
    const int whole = view != nullptr && view->WholeWidth() > 0
                          ? listWidth + splitter_->handleWidth() + view->WholeWidth()
                          : 0;
    wanted.setWidth(std::max(wanted.width(), whole));
  }
  int leftX = 0, top = 0;
  std::optional<QPoint> left;
  if (app_.Position(&leftX, &top)) left = QPoint(leftX, top);
  QScreen* screen = left ? QGuiApplication::screenAt(*left) : QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) {
    screen = QGuiApplication::primaryScreen();
    left.reset();  // that screen is gone: its centre instead
  }
  if (screen == nullptr) {
    resize(wanted);
    return;
  }
  const QRect place = AdminWindowPlace(screen->availableGeometry(), wanted, left);
  resize(place.size());
  move(place.topLeft());
  // What the window has beside the slot list is the view's.
  splitter_->setSizes({listWidth, std::max(kMinimumPane, place.width() - listWidth)});
}

// What a screen reader calls the window's parts.
void CAdminMain::NameParts() {
  // The '&' marks a menu mnemonic and is no part of the name. The name is set only when it
  // differs, as LocalizeMenu also runs after slot events and setting it notifies screen readers.
  const auto name = [](QWidget* widget, uint32_t id) {
    QString text = QString::fromStdString(LanguageText(id));
    text.remove('&');
    if (widget != nullptr && widget->accessibleName() != text) widget->setAccessibleName(text);
  };
  name(statusBar(), AdminText::kNameStatus);
  name(splitter_, AdminText::kAdministration);
  name(list_, AdminText::kNameTokens);
}

void CAdminMain::closeEvent(QCloseEvent* event) {
  SaveWidth();
  QMainWindow::closeEvent(event);
}

CAdminPane* CAdminMain::GetView() const { return dynamic_cast<CAdminPane*>(view_); }

CAdminPane* CAdminMain::GetList() const { return dynamic_cast<CAdminPane*>(list_); }

// Look the action up each time: pointers from before a rebuild refer to menus due for deletion.
QAction* CAdminMain::FindAction(int id) const {
  for (QAction* action : menuBar()->actions())
    if (action->menu() != nullptr)
      if (QAction* found = FindIn(action->menu(), id)) return found;
  return nullptr;
}

// position is a path of zero-based indexes joined by dots, with separators counted: in kMenu "0"
// is the file menu and "1.5" the certificates submenu. Null when a step leads outside the menu or
// to an entry without a submenu.
QMenu* CAdminMain::Submenu(const char* position) const {
  QList<QAction*> actions = menuBar()->actions();
  QMenu* menu = nullptr;
  for (const char* at = position; at != nullptr && *at != '\0';) {
    const int index = std::atoi(at);
    if (index < 0 || index >= actions.size() || actions[index]->menu() == nullptr) return nullptr;
    menu = actions[index]->menu();
    actions = menu->actions();
    at = std::strchr(at, '.');
    if (at != nullptr) ++at;
  }
  return menu;
}

void CAdminMain::BuildMenu() {
  // The bar lets go of its menus but keeps them as its children: freed
  // here, or every card change (which rebuilds the menu) left a whole menu
  // behind. Later, since one of them may be open.
  QList<QMenu*> previous;
  for (QAction* action : menuBar()->actions())
    if (action->menu() != nullptr) previous.push_back(action->menu());
  menuBar()->clear();
  for (QMenu* menu : previous) menu->deleteLater();
  std::vector<QMenu*> open;
  for (const MenuEntry& entry : kMenu) {
    switch (entry.kind) {
      case MenuEntry::kSubmenu: {
        QMenu* menu = open.empty() ? menuBar()->addMenu(MenuText(entry.text))
                                   : open.back()->addMenu(MenuText(entry.text));
        if (entry.text == AdminText::kMenuTrace) traceMenu_ = menu;
        if (entry.text == AdminText::kMenuChangePassword) changeMenu_ = menu;
        if (entry.text == AdminText::kMenuUnlockPassword) unlockMenu_ = menu;
        open.push_back(menu);
        break;
      }
      case MenuEntry::kEnd:
        open.pop_back();
        break;
      case MenuEntry::kSeparator:
        open.back()->addSeparator();
        break;
      case MenuEntry::kItem: {
        QAction* action = open.back()->addAction(MenuText(entry.text));
        action->setData(entry.id);
        const int id = entry.id;
        QObject::connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        break;
      }
    }
  }
}

// Order counts: BuildMenu gives fresh menus, the token entries and the update item are then
// adjusted, and SetTrace comes after that because the trace items were lost with the old menu.
void CAdminMain::LocalizeMenu() {
  BuildMenu();
  changeMenu_->clear();
  unlockMenu_->clear();
  for (int index = 0; index < kMaxTokens; ++index) {
    std::optional<std::string> record = app_.EnumProperty("Token", index);
    if (!record) break;
    // The slot field cannot be longer than the record, so a buffer of that size suffices; a label
    // is limited to 256 bytes.
    std::vector<char> slotText(record->size() + 1, '\0'), label(257, '\0');
    HelperGetField(record->c_str(), ';', 0, slotText.data(), slotText.size());
    HelperGetField(record->c_str(), ';', 1, label.data(), label.size());
    const int slot = std::atoi(slotText.data());
    const QString text = QString::fromStdString(label.data());
    auto add = [this, &text](QMenu* menu, int id) {
      QAction* action = menu->addAction(text);
      action->setData(id);
      QObject::connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
    };
    // The slot number travels in the command id: record "3;Work" adds an entry named Work with the
    // id kCmdChangePassword + 3, which has no case of its own in OnCommand and falls to the
    // default.
    add(changeMenu_, kCmdChangePassword + slot);
    if (SlotIsCard(slot)) add(unlockMenu_, kCmdUnlockPassword + slot);
  }
  if (ConfigText("Links", "Update", kLinkSize).empty()) {
    if (QAction* update = FindAction(kCmdUpdate)) {
      if (QMenu* file = Submenu("0")) file->removeAction(update);
      delete update;
    }
  }
  SetTrace(false);
  NameParts();
  menuBar()->update();
}

std::string CAdminMain::DefaultTracePath() {
  const std::string prefix = Brand().prefix;
  const std::string folder = platform::PrivateTempFolder(prefix);
  if (folder.empty()) return {};
  return platform::WithSeparator(folder) + prefix + ".txt";
}

// With toggle the state flips, without it the state in the configuration is applied again; a file
// name there means on. So an empty name turns on with toggle and stays off without, and a set name
// turns off with toggle and stays on without. The result is the new state.
bool CAdminMain::SetTrace(bool toggle) {
  const std::string defaultPath = DefaultTracePath();
  // The items of an earlier state go by their ids.
  for (int id : {kCmdTraceOpen, kCmdTraceMail}) {
    if (QAction* action = FindAction(id)) {
      traceMenu_->removeAction(action);
      delete action;
    }
  }
  std::string path = ConfigText("Trace", "File", kTracePathSize);
  const bool on = (path.empty() && toggle) || (!path.empty() && !toggle);
  QAction* trace = FindAction(kCmdTrace);
  if (on) {
    if (path.empty()) {
      path = defaultPath;
      ConfigSetString("Trace", "File", path.c_str());
    }
    // Only a real switch to on starts with a new file. Applying the state again, as after each
    // menu rebuild, must leave what has been traced so far.
    if (toggle) {
      HelperDeleteFile(path.c_str(), nullptr);
      TraceSetFile(path.c_str());
      Trace("AdminMain - Trace started");
    }
    if (trace != nullptr) trace->setText(MenuText(AdminText::kMenuDisable));
    QAction* open = traceMenu_->addAction(MenuText(AdminText::kMenuOpen));
    open->setData(kCmdTraceOpen);
    QObject::connect(open, &QAction::triggered, this, [this] { OnCommand(kCmdTraceOpen); });
    QAction* mail = traceMenu_->addAction(MenuText(AdminText::kMenuSendByMail));
    mail->setData(kCmdTraceMail);
    QObject::connect(mail, &QAction::triggered, this, [this] { OnCommand(kCmdTraceMail); });
    return true;
  }
  ConfigSetString("Trace", "File", "");
  app_.SetProperty("Trace", "");
  TraceSetFile(nullptr);
  // path still holds the name read before the configuration was cleared. The trace lets go of the
  // file first, so that no later line goes to the deleted one.
  if (toggle && !path.empty()) HelperDeleteFile(path.c_str(), nullptr);
  if (trace != nullptr) trace->setText(MenuText(AdminText::kMenuEnable));
  return false;
}

// The host program is looked for beside this one and is not waited for. A failed start goes to the
// trace alone.
void CAdminMain::StartHost(const std::vector<std::string>& arguments) {
  const std::string host = HelperSiblingPath(Brand().hostProgram.c_str());
  Trace("AdminMain - Start '%s %s'", host.c_str(), platform::JoinCommandText(arguments).c_str());
  platform::CProcess process;
  if (host.empty() || !process.Start(host, arguments)) {
    Trace("AdminMain - Failed to start '%s'", Brand().hostProgram.c_str());
    return;
  }
  process.Release();
}

void CAdminMain::OnCommand(int id) {
  void* self = this;
  // The cast to QWidget comes first because handles are turned back into a QWidget pointer; with
  // several base classes the addresses can differ.
  const WindowHandle window = reinterpret_cast<WindowHandle>(static_cast<QWidget*>(this));
  switch (id) {
    case kCmdRefresh: {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      app_.Invoke("Refresh");
      if (CAdminPane* list = GetList()) list->Refresh();
      QApplication::restoreOverrideCursor();
      return;
    }
    case kCmdHelp:
      StartHost({"-help"});
      return;
    case kCmdSettings:
      Trace("AdminMain - OnActionSettings ...");
      if (!parts_.runSettings) {
        Trace("AdminMain - Settings - not available");
      } else if (parts_.runSettings(window)) {
        Trace("AdminMain - Settings updated");
        LocalizeMenu();
        if (CAdminPane* list = GetList()) list->Refresh();
      }
      Trace("AdminMain - OnActionSettings ... done");
      return;
    case kCmdUpdate:
      app_.Invoke("Update");
      return;
    case kCmdTrace:
      MessageBoxInfo(self, SetTrace(true) ? AdminText::kTraceEnabled : AdminText::kTraceDisabled);
      return;
    case kCmdTraceOpen: {
      std::string file = ConfigText("Trace", "File", kTracePathSize);
      // The whole command within its bound, as the host program reads it.
      const size_t room = kCommandSize - 1 - std::string("-viewnodelete ").size();
      if (file.size() > room) file.resize(room);
      StartHost({"-viewnodelete", file});
      return;
    }
    case kCmdTraceMail: {
      const std::string recipient = ConfigText("Links", "Mail", kLinkSize);
      const std::string file = ConfigText("Trace", "File", kTracePathSize);
      const std::string product = Brand().productName;
      const std::string subject = product + " trace";
      const std::string body = "The trace file of " + product + " is attached.";
      const char* paths[] = {file.c_str()};
      // This call can hold the window for up to ten seconds while it waits for the mail program.
      // An empty recipient is left out of the arguments.
      if (!HelperSendMail(window, recipient.c_str(), subject.c_str(), body.c_str(), paths, 1))
        MessageBoxErrorText(self, MessageBoxParagraphs(LanguageText(AdminText::kMailFailed)).c_str());
      return;
    }
    case kCmdSearch:
      if (parts_.runCertificateSearch)
        parts_.runCertificateSearch(window);
      else
        Trace("AdminMain - Certificate search - not available");
      return;
    case kCmdAbout:
      app_.Invoke("About");
      return;
    case kCmdExit:
      // Queued, so that this handler and the menu that called it have returned before the event
      // loop ends.
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
      return;
    default:
      // Commands of the view, the per-token ones included, need ids from 30000 to 32999 to get
      // through; others are ignored.
      if (id >= 30000 && id <= 32999)
        if (CAdminPane* view = GetView()) view->OnCommand(id);
      return;
  }
}
