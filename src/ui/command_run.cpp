// Worker thread, input blocking and batched appending for the window's commands.
#include "ui/command_run.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace cp2::ui {

namespace {

// Short enough to look immediate, long enough that a fast scan lands in few large blocks.
constexpr int kAppendIntervalMs = 40;

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::Gesture:
    case QEvent::NativeGesture:
    case QEvent::Close:
      return true;
    default:
      return false;
  }
}

}  // namespace

InputBlocker::InputBlocker(QWidget* window) : window_(window) {
  QCoreApplication::instance()->installEventFilter(this);
}

InputBlocker::~InputBlocker() {
  QCoreApplication::instance()->removeEventFilter(this);
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* event) {
  if (window_ == nullptr || !watched->isWidgetType() || !IsUserInput(event->type())) {
    return false;
  }
  auto* widget = static_cast<QWidget*>(watched);
  if (widget != window_ && !window_->isAncestorOf(widget)) return false;
  // An ignored close event keeps the window open; other events are simply dropped.
  event->ignore();
  return true;
}

LineAppender::LineAppender(QPlainTextEdit* box) : box_(box), started_(!box->document()->isEmpty()) {
  box_->document()->setUndoRedoEnabled(false);
}

LineAppender::~LineAppender() {
  if (box_ != nullptr) box_->document()->setUndoRedoEnabled(true);
}

void LineAppender::Append(const std::vector<std::u16string>& lines) {
  if (lines.empty() || box_ == nullptr) return;
  qsizetype size = 0;
  for (const auto& line : lines) size += static_cast<qsizetype>(line.size()) + 1;
  QString block;
  block.reserve(size);
  for (const auto& line : lines) {
    if (started_) block += QChar(u'\n');
    started_ = true;
    block += QStringView(line);
  }
  QTextCursor end(box_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(block);
  // The box follows its newest line, as an edit box does when text is added at its end.
  box_->moveCursor(QTextCursor::End);
}

void RunCommand(QWidget* window, QPlainTextEdit* box,
                const std::function<void(const LineSink& sink)>& work) {
  std::mutex mutex;
  std::vector<std::u16string> pending;
  std::exception_ptr failure;
  std::atomic<bool> finished = false;

  InputBlocker blocker(window);
  LineAppender appender(box);
  QEventLoop loop;
  auto drain = [&] {
    std::vector<std::u16string> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(pending);
    }
    appender.Append(batch);
  };
  QTimer timer;
  timer.setInterval(kAppendIntervalMs);
  QObject::connect(&timer, &QTimer::timeout, drain);
  timer.start();
  {
    std::jthread worker([&] {
      try {
        work([&](const std::u16string& line) {
          std::lock_guard lock(mutex);
          pending.push_back(line);
        });
      } catch (...) {
        failure = std::current_exception();
      }
      finished = true;
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // A quit that arrives before the loop starts is seen through `finished`; a loop left
    // because the whole application is quitting (non-zero) falls through to the join.
    while (!finished) {
      if (loop.exec() != 0) break;
    }
  }
  timer.stop();
  drain();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace cp2::ui
