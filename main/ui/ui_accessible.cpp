#include "main/ui/ui_accessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>

namespace {

// A drop-down list named by its label: the name set on it, the current
// entry as its value, the list that drops down as its one child, and the
// action that drops it down.
class CNamedComboBox : public QAccessibleWidget {
 public:
  explicit CNamedComboBox(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {
    addControllingSignal(QLatin1String("activated(int)"));
  }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name:
        // Unnamed, it is announced by its entry, as Qt does.
        return Combo()->accessibleName().isEmpty() ? Combo()->currentText() : Combo()->accessibleName();
      case QAccessible::Value:
        return Combo()->currentText();
      default:
        return QAccessibleWidget::text(t);
    }
  }

  int childCount() const override { return Combo()->view() != nullptr ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 && Combo()->view() != nullptr ? QAccessible::queryAccessibleInterface(Combo()->view())
                                                    : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child != nullptr && child->object() == Combo()->view() ? 0 : -1;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.expandable = true;
    state.expanded = Combo()->view() != nullptr && Combo()->view()->isVisible();
    return state;
  }

  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  void doAction(const QString& action) override {
    if (action == showMenuAction() || action == pressAction()) Combo()->showPopup();
  }

 private:
  QComboBox* Combo() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* NamedComboBoxes(const QString& className, QObject* object) {
  auto* combo = qobject_cast<QComboBox*>(object);
  // The interface is made once, maybe before the window names the list.
  if (combo == nullptr || className != QLatin1String("QComboBox") || combo->isEditable()) return nullptr;
  return new CNamedComboBox(combo);
}

}  // namespace

void UiInstallAccessibleNames() {
  static const bool installed = [] {
    QAccessible::installFactory(NamedComboBoxes);
    return true;
  }();
  (void)installed;
}
