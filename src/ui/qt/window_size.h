// Keeps the size a window asks for within reach of a window manager that sizes windows in the
// steps Qt gives it.
#pragma once

#include <QSize>

class QWidget;

namespace cp2::ui {

// Under a fractional scale Qt asks the window manager to size a window in steps of one logical
// pixel as rounded to device pixels (2 at 1.5), counted from a base size of -1 logical pixel (-2
// device pixels), so that only even sizes can be had: 602 logical pixels at 1.5 are 903 device
// pixels, and the window got 902. Returns the base size, in logical pixels, from which those
// steps reach `size` (logical) exactly at `scale`.
QSize ReachableBaseSize(QSize size, double scale);

// Gives `window`'s native window that base size for its size when it is shown, and again when it
// moves to a screen of another scale.
void KeepSizeReachable(QWidget* window);

}  // namespace cp2::ui
