// Runs a command of the window on a worker thread: the window keeps painting, takes no input,
// shows a busy cursor and the command's lines as they come, and can still be closed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <string>

#include "platform/process.h"

class QPlainTextEdit;
class QWidget;

namespace cp2::ui {

// What a command reports each line through; called on the worker thread.
using LineSink = std::function<void(const std::u16string& line)>;

// A command's body; it runs on the worker thread and must own what it reads.
using CommandWork = std::function<void(const LineSink& sink)>;

// For its lifetime, swallows every user input event aimed at `window` or anything inside it, so
// that input made while a command runs changes nothing. A request to close `window` is kept from
// closing it and calls `onClose` instead.
class InputBlocker : public QObject {
 public:
  InputBlocker(QWidget* window, std::function<void()> onClose);
  ~InputBlocker() override;
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  std::function<void()> onClose_;
};

// Appends text to a text box as new last lines; undo is off while it works, as the program's own
// changes are not the user's to undo.
class LineAppender {
 public:
  explicit LineAppender(QPlainTextEdit* box);
  ~LineAppender();
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;

  // `lines` is whole lines, each followed by "\n". A box whose text does not end in a line
  // break gets one first.
  void Append(const QString& lines);

 private:
  QPointer<QPlainTextEdit> box_;
};

enum class CommandEnd {
  kFinished,       // the work ended by itself; what it threw has been rethrown
  kWindowClosing,  // the user closed the window meanwhile: the caller closes it, showing nothing
};

// Runs `work` on a worker thread and returns once it has ended, rethrowing what it threw. Meanwhile
// events are processed with input to `window` blocked, and the lines that `work` hands its sink
// are appended to `box`, each followed by a line break, within a few hundredths of a second of
// being added; all of them are there when this returns, also when `work` failed.
//
// Closing `window` while `work` runs: with `stopOnClose`, the stop is requested and this waits for
// `work` to end as usual (a failure then is written to standard error, as no box may follow).
// Without it, this returns at once and leaves the worker to finish alone: the next line it
// reports throws, to end it early, and nothing more reaches `box`.
CommandEnd RunCommand(QWidget* window, QPlainTextEdit* box, CommandWork work,
                      platform::StopFlag* stopOnClose);

// Whether a worker that RunCommand left behind on a close is still running. The program then ends
// without waiting for it (see main.cpp).
bool LeftWorkStillRunning();

// The text of a failure that left a command, as the error box takes it.
std::u16string FailureMessage(const std::exception_ptr& failure);

}  // namespace cp2::ui
