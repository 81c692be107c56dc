// Input blocking, busy cursor and batched appending for the window's commands.
#include "ui/qt/command_run.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <string>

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

CommandEnd RunCommand(QWidget* window, QPlainTextEdit* box, window::CommandWork work) {
  QEventLoop loop;
  window::CommandRun run(std::move(work), u"\n",
                         [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit); });
  bool closing = false;
  InputBlocker blocker(window, [&] {
    closing = true;
    run.RequestStop();
  });
  BusyCursor busy;
  LineAppender appender(box);
  auto append = [&](const std::u16string& lines) {
    // The document copies the text; a view of the batch's memory is enough here.
    appender.Append(QString::fromRawData(reinterpret_cast<const QChar*>(lines.data()),
                                         static_cast<qsizetype>(lines.size())));
  };
  window::LineFeeder feeder(run);
  auto done = [&] { return closing ? run.Ended() : run.Finished(); };
  QTimer timer;
  timer.setInterval(kAppendIntervalMs);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Back at once after the events, while lines are waiting; a closing window takes no more.
    if (!closing) timer.setInterval(feeder.Feed(append) ? 0 : kAppendIntervalMs);
    if (done()) loop.quit();
  });
  timer.start();
  // A quit that arrives before the loop starts is seen through Finished; a loop left because
  // the whole application is quitting (non-zero) stops the work.
  while (!done()) {
    if (loop.exec() != 0) {
      closing = true;
      run.RequestStop();
    }
  }
  timer.stop();
  const std::exception_ptr failure = run.Wait();
  if (closing) {
    if (failure) {
      qWarning("%s", qUtf8Printable(QString::fromStdU16String(window::FailureMessage(failure))));
    }
    return CommandEnd::kWindowClosing;
  }
  feeder.FeedAll(append);
  if (failure) std::rethrow_exception(failure);
  return CommandEnd::kFinished;
}

}  // namespace cp2::ui
