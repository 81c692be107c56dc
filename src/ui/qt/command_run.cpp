// Worker thread, input blocking, busy cursor and batched appending for the window's commands.
#include "ui/command_run.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/path_text.h"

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

class BusyCursor {
 public:
  BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// What the window's thread and the worker share; the worker keeps it alive when it is left.
struct RunState {
  std::mutex mutex;
  QString pending;  // whole lines, each followed by "\n", not yet in the box
  // The batch before last, emptied with its memory kept: a fresh buffer for every batch costs a
  // page fault per 4 KiB of it, which is dear on a virtual machine.
  QString spare;
  std::exception_ptr failure;
  bool finished = false;
  QEventLoop* loop = nullptr;      // null once RunCommand has returned
  std::atomic<bool> left = false;  // RunCommand returned without waiting for the worker
};

// Thrown through a left worker's work from its next line, to end it early.
struct WorkerLeft {};

std::atomic<int> leftWorkers = 0;

}  // namespace

InputBlocker::InputBlocker(QWidget* window, std::function<void()> onClose)
    : window_(window), onClose_(std::move(onClose)) {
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
  // An ignored close event keeps the window open until the command has ended.
  event->ignore();
  if (widget == window_ && event->type() == QEvent::Close && onClose_) onClose_();
  return true;
}

LineAppender::LineAppender(QPlainTextEdit* box) : box_(box) {
  box_->document()->setUndoRedoEnabled(false);
}

LineAppender::~LineAppender() {
  if (box_ != nullptr) box_->document()->setUndoRedoEnabled(true);
}

void LineAppender::Append(const QString& lines) {
  if (lines.isEmpty() || box_ == nullptr) return;
  QTextDocument* document = box_->document();
  QTextCursor end(document);
  end.movePosition(QTextCursor::End);
  // A block's length counts its separator, so 1 means the text ends in a line break or is empty.
  if (document->lastBlock().length() > 1) end.insertBlock();
  end.insertText(lines);
  // The box follows its newest line, as an edit box does when text is added at its end.
  box_->moveCursor(QTextCursor::End);
}

CommandEnd RunCommand(QWidget* window, QPlainTextEdit* box, CommandWork work,
                      platform::StopFlag* stopOnClose) {
  auto state = std::make_shared<RunState>();
  QEventLoop loop;
  state->loop = &loop;
  bool closing = false;
  auto onClose = [&] {
    if (closing) return;
    closing = true;
    if (stopOnClose != nullptr) {
      stopOnClose->Request();
    } else {
      loop.quit();
    }
  };

  InputBlocker blocker(window, onClose);
  BusyCursor busy;
  LineAppender appender(box);
  auto drain = [&] {
    QString batch;
    {
      std::lock_guard lock(state->mutex);
      batch.swap(state->pending);
      state->pending.swap(state->spare);
    }
    appender.Append(batch);
    batch.truncate(0);
    std::lock_guard lock(state->mutex);
    state->spare.swap(batch);
  };
  QTimer timer;
  timer.setInterval(kAppendIntervalMs);
  QObject::connect(&timer, &QTimer::timeout, drain);
  timer.start();

  std::thread worker([state, work = std::move(work)] {
    try {
      work([&state](const std::u16string& line) {
        if (state->left) throw WorkerLeft{};
        std::lock_guard lock(state->mutex);
        state->pending.append(QStringView(line));
        state->pending.append(QChar(u'\n'));
      });
    } catch (const WorkerLeft&) {
    } catch (...) {
      state->failure = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    if (state->left) --leftWorkers;
    if (state->loop != nullptr) {
      QMetaObject::invokeMethod(state->loop, &QEventLoop::quit, Qt::QueuedConnection);
    }
  });
  // A quit that arrives before the loop starts is seen through `finished`; a loop left
  // because the whole application is quitting (non-zero) falls through to the join.
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) break;
    }
    if (closing && stopOnClose == nullptr) break;
    if (loop.exec() != 0) break;
  }
  timer.stop();
  {
    std::lock_guard lock(state->mutex);
    state->loop = nullptr;
    if (closing && stopOnClose == nullptr && !state->finished) {
      state->left = true;
      ++leftWorkers;
    }
  }
  if (state->left) {
    worker.detach();
    return CommandEnd::kWindowClosing;
  }
  worker.join();
  drain();
  if (!state->failure) return closing ? CommandEnd::kWindowClosing : CommandEnd::kFinished;
  if (!closing) std::rethrow_exception(state->failure);
  qWarning("%s", qUtf8Printable(QString::fromStdU16String(FailureMessage(state->failure))));
  return CommandEnd::kWindowClosing;
}

bool LeftWorkStillRunning() {
  return leftWorkers.load() > 0;
}

std::u16string FailureMessage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return platform::PathFromNative(e.what());
  }
}

}  // namespace cp2::ui
