// Frame painting of the text boxes at fractional scale factors.
#include "ui/qt/text_box.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace cp2::ui {

TextBox::TextBox(QWidget* parent) : QPlainTextEdit(parent) {}

bool TextBox::event(QEvent* event) {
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
