// The Qt face of the command contract (window/command.h): the window keeps painting, takes no
// input, shows a busy cursor and the command's lines as they come, and can still be closed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "window/command.h"

class QPlainTextEdit;
class QWidget;

namespace cp2::ui {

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

// Runs `work` through a window::CommandRun and returns once it has ended, rethrowing what it
// threw. Meanwhile events are processed with input to `window` blocked and a busy cursor, and
// the lines that `work` reports are appended to `box`, each followed by a line break, within a
// few hundredths of a second of being added; all of them are there when this returns, also
// when `work` failed. Closing `window` meanwhile requests the stop of `work` and waits for it
// to end; a failure then is written to standard error, as no box may follow.
CommandEnd RunCommand(QWidget* window, QPlainTextEdit* box, window::CommandWork work);

}  // namespace cp2::ui
