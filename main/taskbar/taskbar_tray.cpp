/*
 * Keeps a mutex-guarded model of the tray icon and mirrors it into Qt widgets that live on the UI
 * thread. The calls that change the icon edit the model under the lock, release it, and then have
 * Show copy the model and queue the widget update. Without an attached desktop the model still
 * changes and Show returns early. Menu clicks and double clicks travel the other way, as command
 * words handed to the sink given to Attach.
 */
#include "main/taskbar/taskbar_tray.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

#include "common/base/brand.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "main/ui/ui_thread.h"

namespace {

constexpr int kFirstFrame = 1;
constexpr int kMaxFrames = 5;

// A missing, empty or undecodable image gives a null QIcon; Attach replaces that for the normal
// icon only.
QIcon StateIcon(int index) {
  BrandImage image = BrandGetStateIcon(index);
  if (!image || image->empty()) return QIcon();
  QImage decoded = QImage::fromData(image->data(), static_cast<int>(image->size()));
  if (decoded.isNull()) return QIcon();
  return QIcon(QPixmap::fromImage(decoded));
}

// Recurses for submenus, whose own command and enabled flag are not used. An item with an empty
// submenu becomes a plain action instead, so a disabled one still shows, greyed.
void Fill(QMenu* menu, const std::vector<TaskbarMenuItem>& items, const CTaskbarTray::CommandSink& sink) {
  for (const TaskbarMenuItem& item : items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    QString text = QString::fromUtf8(item.text.c_str());
    if (!item.submenu.empty()) {
      QMenu* sub = menu->addMenu(text);
      Fill(sub, item.submenu, sink);
      continue;
    }
    QAction* action = menu->addAction(text);
    action->setEnabled(item.enabled);
    if (item.isDefault) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
    }
    // The word is copied because the items are a temporary list, gone by the time the user clicks.
    const uint32_t word = item.command;
    QObject::connect(action, &QAction::triggered, menu, [sink, word] { sink(word); });
  }
}

}  // namespace

struct CTaskbarTray::Desktop {
  QPointer<QSystemTrayIcon> icon;
  QPointer<QMenu> menu;
  QPointer<QTimer> timer;
  QIcon icons[kTrayStateIcons];
  MenuSource source;
  CommandSink sink;
  int frame = 0;
};

std::string TaskbarTrayTip(const std::string& tip) {
  if (tip.size() <= kTrayTipLimit) return tip;
  return tip.substr(0, Utf8CutLength(tip.c_str(), kTrayTipLimit));
}

CTaskbarTray::CTaskbarTray() = default;

CTaskbarTray::~CTaskbarTray() { Detach(); }

// Counting stops at the first gap: with images 1, 2 and 3 but no 4, the result is 3 even if 5
// exists.
int CTaskbarTray::FrameCount() {
  int frames = 0;
  while (frames < kMaxFrames && BrandGetStateIcon(kFirstFrame + frames)) ++frames;
  return frames;
}

bool CTaskbarTray::Attach(MenuSource menu, CommandSink command) {
  if (desktop_ || !UiAvailable()) return false;
  auto desktop = std::make_unique<Desktop>();
  desktop->source = std::move(menu);
  desktop->sink = std::move(command);
  // The lambdas keep this raw pointer; moving the unique_ptr into desktop_ later does not change
  // the address.
  Desktop* d = desktop.get();
  const int made = UiRun(
      [d, this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return 0;
        for (int i = 0; i < kTrayStateIcons; ++i) d->icons[i] = StateIcon(i);
        if (d->icons[kTrayIconNormal].isNull())
          d->icons[kTrayIconNormal] = QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon);
        d->icon = new QSystemTrayIcon();
        d->menu = new QMenu();
        // The icon owns the timer, so Detach deletes only the menu and the icon.
        d->timer = new QTimer(d->icon);
        d->icon->setContextMenu(d->menu);
        // Refilled at each opening, so the entries reflect the state at that moment.
        QObject::connect(d->menu, &QMenu::aboutToShow, d->menu, [d] {
          d->menu->clear();
          Fill(d->menu, d->source(), d->sink);
        });
        // After the menu the icon is set back without changing the tip.
        QObject::connect(d->menu, &QMenu::aboutToHide, d->menu, [d, this] {
          std::lock_guard<std::mutex> guard(lock_);
          if (!state_.animating && d->icon) d->icon->setIcon(d->icons[state_.icon]);
        });
        QObject::connect(d->icon, &QSystemTrayIcon::activated, d->icon,
                         [d](QSystemTrayIcon::ActivationReason reason) {
                           if (reason == QSystemTrayIcon::DoubleClick) d->sink(1);
                         });
        QObject::connect(d->timer, &QTimer::timeout, d->icon, [d, this] {
          const int frames = FrameCount();
          if (frames == 0) return;
          // Wraps within 1 to frames: with 3 frames, 1 gives 2, 2 gives 3, and 3 gives 1 again.
          d->frame = d->frame % frames + kFirstFrame;
          std::lock_guard<std::mutex> guard(lock_);
          // A tick can still arrive between StopAnimation clearing the flag and the queued timer
          // stop; it must not overwrite the resting icon.
          if (!state_.animating) return;
          state_.icon = d->frame;
          ++state_.changes;
          if (d->icon) d->icon->setIcon(d->icons[d->frame]);
        });
        return 1;
      },
      0);
  if (made != 1) {
    Trace("Taskbar - No notification area");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    desktop_ = std::move(desktop);
  }
  // Brings over whatever the model was told before the desktop existed.
  Show();
  return true;
}

void CTaskbarTray::Detach() {
  std::unique_ptr<Desktop> desktop;
  {
    // Only the pointer is taken under the lock. Holding it through UiRun could deadlock, since
    // handlers on the UI thread take the same lock.
    std::lock_guard<std::mutex> guard(lock_);
    desktop = std::move(desktop_);
  }
  if (!desktop) return;
  Desktop* d = desktop.get();
  UiRun(
      [d] {
        delete d->menu.data();
        delete d->icon.data();
        return 1;
      },
      0);
}

void CTaskbarTray::Show() {
  Desktop* d = nullptr;
  TaskbarTrayState state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    d = desktop_.get();
    state = state_;
  }
  if (d == nullptr || !d->icon) return;
  const int frames = FrameCount();
  QPointer<QSystemTrayIcon> icon = d->icon;
  QIcon shown = d->icons[state.icon];
  QMetaObject::invokeMethod(
      d->icon,
      [d, icon, shown, state, frames] {
        // The icon may be deleted before this queued block runs; the check comes before d is
        // touched.
        if (!icon) return;
        icon->setIcon(shown);
        icon->setToolTip(QString::fromUtf8(state.tip.c_str()));
        icon->setVisible(state.shown);
        if (state.animating && frames > 0) {
          d->frame = kFirstFrame;
          // Divides the cycle evenly: 5 frames give 240 ms each, 3 give 400 ms.
          d->timer->start(kTrayCycleMs / frames);
        } else {
          d->timer->stop();
        }
      },
      Qt::QueuedConnection);
}

void CTaskbarTray::Add(int icon, const std::string& tip) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    state_.shown = true;
    // An index outside 0 to 6 becomes the normal icon, which keeps the lookup in the icons array
    // within bounds.
    state_.icon = icon >= 0 && icon < kTrayStateIcons ? icon : kTrayIconNormal;
    state_.tip = TaskbarTrayTip(tip);
    ++state_.changes;
  }
  Show();
}

void CTaskbarTray::Modify(int icon, const std::string* tip) {
  bool shown;
  {
    std::lock_guard<std::mutex> guard(lock_);
    shown = state_.shown;
  }
  // The lock is already released here, because Add and State take it themselves and the mutex is
  // not recursive.
  if (!shown) {
    Add(icon, tip != nullptr ? *tip : State().tip);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    state_.icon = icon >= 0 && icon < kTrayStateIcons ? icon : kTrayIconNormal;
    if (tip != nullptr) state_.tip = TaskbarTrayTip(*tip);
    ++state_.changes;
  }
  Show();
}

// Icon and tip stay in the model, so a later Modify without a tip shows the icon again with the
// old one.
void CTaskbarTray::Delete() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    state_.shown = false;
    state_.animating = false;
  }
  Show();
}

void CTaskbarTray::StartAnimation(const std::string& tip) {
  const int frames = FrameCount();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Without frames nothing changes, not even the tip.
    if (frames == 0) return;
    state_.animating = true;
    state_.icon = kFirstFrame;
    state_.tip = TaskbarTrayTip(tip);
    ++state_.changes;
  }
  Show();
}

void CTaskbarTray::StopAnimation(const std::string& tip) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // When no animation runs the call has no effect: the given tip is dropped and a paused icon
    // stays.
    if (!state_.animating) return;
    state_.animating = false;
    state_.icon = kTrayIconNormal;
    state_.tip = TaskbarTrayTip(tip);
    ++state_.changes;
  }
  Show();
}

TaskbarTrayState CTaskbarTray::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}
