// Runs a command of the window on a worker thread: the window keeps painting, takes no input
// and shows the command's lines as they come.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QPlainTextEdit;
class QWidget;

namespace cp2::ui {

// What a command reports each line through; called on the worker thread.
using LineSink = std::function<void(const std::u16string& line)>;

// For its lifetime, swallows every user input event aimed at `window` or anything inside it,
// close requests included, so that input made while a command runs changes nothing.
class InputBlocker : public QObject {
 public:
  explicit InputBlocker(QWidget* window);
  ~InputBlocker() override;
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
};

// Appends lines to a text box a block at a time, each as a new last line, so that an empty
// box ends up holding the lines joined by line breaks however they are grouped; undo is off while
// it works, as the program's own changes are not the user's to undo.
class LineAppender {
 public:
  explicit LineAppender(QPlainTextEdit* box);
  ~LineAppender();
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;

  void Append(const std::vector<std::u16string>& lines);

 private:
  QPointer<QPlainTextEdit> box_;
  bool started_;  // a line break goes before the next line
};

// Runs `work` on a worker thread and returns once it has ended, rethrowing what it threw.
// Meanwhile events are processed with input to `window` blocked, and the lines that `work`
// hands its sink are appended to `box` within a few hundredths of a second of being added;
// all of them are there when this returns, also when `work` failed.
void RunCommand(QWidget* window, QPlainTextEdit* box,
                const std::function<void(const LineSink& sink)>& work);

}  // namespace cp2::ui
