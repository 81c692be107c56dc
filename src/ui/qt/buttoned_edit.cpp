// Click detection for the folder box on top of the ordinary edit box behaviour.
#include "ui/qt/buttoned_edit.h"

#include <QMouseEvent>

namespace cp2::ui {

ButtonedEdit::ButtonedEdit(QWidget* parent) : QLineEdit(parent) {}

void ButtonedEdit::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = !event->flags().testFlag(Qt::MouseEventCreatedDoubleClick);
  }
  QLineEdit::mousePressEvent(event);
}

void ButtonedEdit::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = false;
  QLineEdit::mouseDoubleClickEvent(event);
}

void ButtonedEdit::mouseReleaseEvent(QMouseEvent* event) {
  const bool click =
      event->button() == Qt::LeftButton && pressed_ && rect().contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton) pressed_ = false;
  // The box finishes its own handling (caret, selection) before anything modal opens.
  QLineEdit::mouseReleaseEvent(event);
  if (click) emit clicked();
}

}  // namespace cp2::ui
