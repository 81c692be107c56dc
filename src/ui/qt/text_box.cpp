// Frame painting of the text boxes at fractional scale factors; Ctrl+Tab left to the window.
#include "ui/qt/text_box.h"

#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace cp2::ui {

TextBox::TextBox(QWidget* parent) : QPlainTextEdit(parent) {}

bool TextBox::event(QEvent* event) {
  // The boxes take no tabs: Ctrl+Tab, which a plain-text edit keeps, goes on to the window,
  // which moves the focus as a Windows dialog does.
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
        (key->modifiers() & Qt::ControlModifier)) {
      event->ignore();
      return false;
    }
  }
  if (event->type() != QEvent::Paint) return QPlainTextEdit::event(event);
  // At a scale such as 1.5 a box whose left edge is an odd 96-dpi pixel starts half-way into a
  // device pixel. Qt clips it from the next whole pixel and places its inner area there too,
  // so a frame drawn from the exact edge falls outside the clip or under the inner area. Drawn
  // from the whole pixel, the frame lines keep a pixel of their own.
  QPainter painter(this);
  const QTransform toDevice = painter.deviceTransform();
  const QPointF origin = toDevice.map(QPointF(0, 0));
  painter.translate((std::round(origin.x()) - origin.x()) / toDevice.m11(),
                    (std::round(origin.y()) - origin.y()) / toDevice.m22());
  drawFrame(&painter);
  return true;
}

}  // namespace cp2::ui
