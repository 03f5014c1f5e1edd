// Whether a window's texts fit their controls, in each of the suite's
// languages: the labels that need more height than they have, the buttons
// and check boxes narrower than their text, and the lines a box broke twice.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QTextLayout>
#include <QWidget>
#include <cstdio>
#include <functional>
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
