// Whether a window's texts fit their controls, in each of the suite's
// languages: the labels that need more height than they have, the buttons
// and check boxes narrower than their text, and the lines a box broke twice.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenuBar>
#include <QRadioButton>
#include <QTabBar>
#include <QTextLayout>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/base/language.h"

namespace textsfit {

// The labels of a window whose text needs more height than the label has
// (a line cut off at the bottom), or, for a label of one line, more width,
// by their control ids.
inline std::vector<std::string> ClippedLabels(QWidget* window) {
  std::vector<std::string> clipped;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    const bool cut = label->wordWrap() ? label->heightForWidth(label->width()) > label->height()
                                       : label->minimumSizeHint().width() > label->width();
    if (label->isVisible() && !label->text().isEmpty() && cut) {
      clipped.push_back(label->objectName().toStdString() + ": " + label->text().toStdString());
    }
  }
  return clipped;
}

// The visible labels and buttons (check boxes and radio buttons too) whose
// text does not fit them; a push button's text needs a few pixels of margin
// each side, a check box or a radio button what its style says it needs
// (its box, the spacing and the text).
inline std::vector<std::string> ClippedTexts(QWidget* window) {
  std::vector<std::string> clipped = ClippedLabels(window);
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    QString text = button->text();
    text.remove('&');
    int needed = button->fontMetrics().horizontalAdvance(text) + 8;
    if (qobject_cast<QCheckBox*>(button) != nullptr || qobject_cast<QRadioButton*>(button) != nullptr)
      needed = button->sizeHint().width();
    if (button->isVisible() && !text.isEmpty() && needed > button->width()) {
      clipped.push_back(button->objectName().toStdString() + ": " + button->text().toStdString());
    }
  }
  return clipped;
}

// The key a text's '&' marks, in lower case ("&&" is a plain '&'); none
// when it marks none.
inline QString MnemonicOf(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') return text.mid(i + 1, 1).toLower();
    ++i;
  }
  return {};
}

// The keys that two or more visible controls of one window share: buttons,
// check boxes, radio buttons, labels that name a control, tabs and the
// menu bar's menus. With two on one key Alt+key only moves the focus
// between them. One line a key: the key, then each control's id and text.
inline std::vector<std::string> SharedMnemonics(QWidget* window) {
  std::map<QString, std::vector<std::string>> byKey;
  const auto add = [&](const QString& text, const QString& name) {
    const QString key = MnemonicOf(text);
    if (!key.isEmpty()) byKey[key].push_back(name.toStdString() + " " + text.toStdString());
  };
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
    if (button->isVisible()) add(button->text(), button->objectName());
  for (QLabel* label : window->findChildren<QLabel*>())
    if (label->isVisible() && label->buddy() != nullptr) add(label->text(), label->objectName());
  for (QTabBar* tabs : window->findChildren<QTabBar*>()) {
    if (!tabs->isVisible()) continue;
    for (int i = 0; i < tabs->count(); ++i) add(tabs->tabText(i), "tab" + QString::number(i));
  }
  for (QMenuBar* bar : window->findChildren<QMenuBar*>()) {
    if (!bar->isVisible()) continue;
    for (QAction* action : bar->actions())
      if (action->isVisible()) add(action->text(), "menu");
  }
  std::vector<std::string> shared;
  for (const auto& [key, controls] : byKey) {
    if (controls.size() < 2) continue;
    std::string line = key.toStdString() + ":";
    for (const std::string& control : controls) line += " [" + control + "]";
    shared.push_back(line);
  }
  return shared;
}

// What a window's test holds it to in each language: texts that do not
// fit, and keys two controls share.
inline std::vector<std::string> TextFaults(QWidget* window) {
  std::vector<std::string> faults = ClippedTexts(window);
  for (const std::string& line : SharedMnemonics(window)) faults.push_back("mnemonic " + line);
  return faults;
}

// The lines of a wrapping label that end before half the label's width
// inside a paragraph (a blank line ends one): the mark of a text whose own
// line breaks the label wrapped again, leaving a word alone on a line.
inline std::vector<std::string> ShortLines(QLabel* label) {
  std::vector<std::string> lines;
  const int width = label->contentsRect().width() - 2 * label->margin();
  for (const QString& paragraph : label->text().split("\n\n")) {
    std::vector<QString> laid;
    for (const QString& hardLine : paragraph.split('\n')) {
      QTextLayout layout(hardLine, label->font());
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (line.naturalTextWidth() < width / 2) {
          laid.push_back(hardLine.mid(line.textStart(), line.textLength()));
        } else {
          laid.push_back(QString());
        }
      }
      layout.endLayout();
    }
    for (size_t i = 0; i + 1 < laid.size(); ++i)
      if (!laid[i].isEmpty()) lines.push_back(laid[i].toStdString());
  }
  return lines;
}

// The suite's languages by their display names.
inline std::vector<std::string> Languages() {
  std::vector<std::string> languages;
  char name[64];
  for (int index = 0; Language().EnumLanguages(name, sizeof name, &index);) languages.push_back(name);
  return languages;
}

// "<name>-<current language id>", the picture of a window in a language.
inline std::string PictureName(const std::string& name) {
  char file[96];
  std::snprintf(file, sizeof file, "%s-%04x", name.c_str(), Language().CurrentId());
  return file;
}

// Runs the act with each language selected in turn; English again after.
inline void InEachLanguage(const std::function<void(const std::string& language)>& act) {
  for (const std::string& language : Languages()) {
    if (!Language().SelectLanguage(language.c_str())) continue;
    act(language);
  }
  Language().SelectLanguage("English (United States)");
}

}  // namespace textsfit
