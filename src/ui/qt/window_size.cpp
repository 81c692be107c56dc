// Base sizes that keep a window's own size reachable in Qt's resize steps.
#include "ui/qt/window_size.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace cp2::ui {
namespace {

int ReachableBase(int size, double scale) {
  // As Qt scales a size to device pixels.
  const auto device = [scale](int logical) { return qRound(logical * scale); };
  const int target = device(size);
  const int step = std::max(device(1), 1);
  for (int base = 0; base < 4 * step; ++base) {
    const int from = device(base);
    if (from <= target && (target - from) % step == 0) return base;
  }
  return 0;
}

class SizeReach : public QObject {
 public:
  explicit SizeReach(QWidget* window) : QObject(window), window_(window) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Before the native window is mapped, so the window manager sees the base on its first look.
    if (watched == window_ && event->type() == QEvent::Show) Apply();
    return false;
  }

 private:
  void Apply() {
    QWindow* native = window_->windowHandle();
    if (native == nullptr) return;
    if (!connected_) {
      connect(native, &QWindow::screenChanged, this, [this] { Apply(); });
      connected_ = true;
    }
    native->setBaseSize(ReachableBaseSize(window_->size(), native->devicePixelRatio()));
  }

  QPointer<QWidget> window_;
  bool connected_ = false;
};

}  // namespace

QSize ReachableBaseSize(QSize size, double scale) {
  return {ReachableBase(size.width(), scale), ReachableBase(size.height(), scale)};
}

void KeepSizeReachable(QWidget* window) {
  new SizeReach(window);  // owned by the window
}

}  // namespace cp2::ui
