// Commands on the worker thread: lines shown while the command runs, input blocked meanwhile,
// failures handed back after every line before them is shown.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <future>

#include "platform/errors.h"
#include "ui/command_run.h"

using cp2::ui::LineSink;
using cp2::ui::RunCommand;

class CommandRunTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QWidget> window_;
  QPlainTextEdit* box_ = nullptr;
  QLineEdit* edit_ = nullptr;

 private slots:
  void init() {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    box_ = new QPlainTextEdit;
    edit_ = new QLineEdit;
    layout->addWidget(box_);
    layout->addWidget(edit_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  }
  void cleanup() { window_.reset(); }

  // The command waits until its first line is on screen, so this passes only if lines are
  // shown while it runs; meanwhile typing and closing the window do nothing.
  void linesShownAndInputBlockedWhileRunning() {
    std::promise<void> firstLineShown;
    bool typedDuringRun = false;
    bool closedDuringRun = false;
    QTimer watch;
    watch.setInterval(1);
    connect(&watch, &QTimer::timeout, [&] {
      if (box_->toPlainText() != QStringLiteral("first")) return;
      watch.stop();
      QTest::keyClicks(edit_, QStringLiteral("typed"));
      typedDuringRun = !edit_->text().isEmpty();
      window_->close();
      closedDuringRun = !window_->isVisible();
      firstLineShown.set_value();
    });
    watch.start();
    RunCommand(window_.get(), box_, [&](const LineSink& sink) {
      sink(u"first");
      if (firstLineShown.get_future().wait_for(std::chrono::seconds(30)) !=
          std::future_status::ready) {
        return;
      }
      sink(u"second");
    });
    QCOMPARE(box_->toPlainText(), QStringLiteral("first\nsecond"));
    QVERIFY(!typedDuringRun);
    QVERIFY(!closedDuringRun);
    // Afterwards the window takes input again.
    QTest::keyClicks(edit_, QStringLiteral("typed"));
    QCOMPARE(edit_->text(), QStringLiteral("typed"));
  }

  void failureComesAfterItsLines() {
    bool thrown = false;
    try {
      RunCommand(window_.get(), box_, [](const LineSink& sink) {
        sink(u"done");
        throw cp2::platform::EReadError(u"Stream read error");
      });
    } catch (const cp2::platform::EReadError& e) {
      thrown = e.Message() == u"Stream read error";
    }
    QVERIFY(thrown);
    QCOMPARE(box_->toPlainText(), QStringLiteral("done"));
    QTest::keyClicks(edit_, QStringLiteral("x"));
    QCOMPARE(edit_->text(), QStringLiteral("x"));
  }

  // However the lines fall into blocks, the text is exactly the lines joined by line breaks:
  // empty lines and lines with no-break spaces or undecodable bytes (U+DC80..) included.
  void textIsTheLinesJoined() {
    const std::vector<std::u16string> lines = {u"", u"a\u00A0b", u"", u"\xDCFF", u"last"};
    RunCommand(window_.get(), box_, [&](const LineSink& sink) {
      for (const auto& line : lines) sink(line);
    });
    QCOMPARE(box_->document()->toRawText(),
             QString::fromStdU16String(u"\u2029a\u00A0b\u2029\u2029\xDCFF\u2029last"));
    // A second command appends to what is there, in the same way.
    RunCommand(window_.get(), box_, [](const LineSink& sink) { sink(u"more"); });
    QVERIFY(box_->toPlainText().endsWith(QStringLiteral("last\nmore")));
    // Nothing reported: the box stays as it was.
    box_->clear();
    RunCommand(window_.get(), box_, [](const LineSink&) {});
    QCOMPARE(box_->toPlainText(), QString());
  }
};

QTEST_MAIN(CommandRunTest)
#include "command_run_test.moc"
