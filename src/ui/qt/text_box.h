// The two multi-line text boxes: an ordinary plain-text edit whose frame stays visible at any
// pixel density, and that leaves Ctrl+Tab to the window.
#pragma once

#include <QPlainTextEdit>

namespace cp2::ui {

class TextBox : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TextBox(QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;
};

}  // namespace cp2::ui
