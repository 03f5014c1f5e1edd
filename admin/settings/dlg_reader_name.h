// The reader name dialog of the settings sheet: a name typed or picked from
// the readers attached now.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

class QComboBox;
class QLabel;
class QPushButton;

inline constexpr uint16_t kDlgReaderName = 249;
inline constexpr uint32_t kCtlReaderNameLabel = 315;
inline constexpr uint32_t kCtlReaderName = 401;

class CDlgReaderName : public QDialog {
 public:
  explicit CDlgReaderName(QWidget* parent);

  // The ';'-separated names offered (at most 255 bytes kept).
  void SetNames(const char* names);
  // 1 OK with a name, 2 cancelled or no name.
  int DoModal();
  // The name after OK.
  const std::string& Name() const { return name_; }
  QComboBox* Combo() const { return combo_; }

  void accept() override;

 private:
  void OnInitDialog();

  QLabel* label_;
  QComboBox* combo_;
  QPushButton* ok_;
  QPushButton* cancel_;
  std::string name_;
};
