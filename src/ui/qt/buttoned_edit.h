// The folder box: a one-line edit box that also reports left clicks made with the mouse.
#pragma once

#include <QLineEdit>

namespace cp2::ui {

class ButtonedEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit ButtonedEdit(QWidget* parent = nullptr);

 signals:
  // The left button was pressed on the box and released over it. The second press of a
  // double click starts no click, and the keyboard never makes one.
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

}  // namespace cp2::ui
