// Commands on the worker thread: lines shown while the command runs, input blocked meanwhile,
// failures handed back after every line before them is shown, and a close during the command.
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "ui/qt/command_run.h"

using cp2::ui::CommandEnd;
using cp2::ui::RunCommand;
using cp2::window::LineSink;
using StopFlag = cp2::platform::StopFlag;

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
  // shown while it runs; meanwhile typing does nothing, a busy cursor shows, and closing the
  // window requests the stop and waits for the command to end.
  void linesShownAndInputBlockedWhileRunning() {
    std::promise<void> firstLineShown;
    bool typedDuringRun = false;
    bool closedDuringRun = false;
    bool busyCursor = false;
    QTimer watch;
    watch.setInterval(1);
    connect(&watch, &QTimer::timeout, [&] {
      if (box_->toPlainText() != QStringLiteral("first\n")) return;
      watch.stop();
      const QCursor* cursor = QGuiApplication::overrideCursor();
      busyCursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
      QTest::keyClicks(edit_, QStringLiteral("typed"));
      typedDuringRun = !edit_->text().isEmpty();
      window_->close();
      closedDuringRun = !window_->isVisible();
      firstLineShown.set_value();
    });
    watch.start();
    const CommandEnd end =
        RunCommand(window_.get(), box_, [&](const LineSink& sink, const StopFlag& stop) {
          sink(u"first");
          if (firstLineShown.get_future().wait_for(std::chrono::seconds(30)) !=
              std::future_status::ready) {
            return;
          }
          // The stop arrives before the command ends; it decides what is left to do.
          if (stop.Requested()) sink(u"second");
        });
    QCOMPARE(end, CommandEnd::kWindowClosing);
    // A closing window takes no more lines.
    QCOMPARE(box_->toPlainText(), QStringLiteral("first\n"));
    QVERIFY(busyCursor);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QVERIFY(!typedDuringRun);
    QVERIFY(!closedDuringRun);
    QVERIFY(window_->isVisible());
    // Afterwards the window takes input again and can be closed.
    QTest::keyClicks(edit_, QStringLiteral("typed"));
    QCOMPARE(edit_->text(), QStringLiteral("typed"));
    window_->close();
    QVERIFY(!window_->isVisible());
  }

  // Lines that come faster than the box takes them go in over several turns of the event loop,
  // so the window paints and can be closed meanwhile; all of them arrive, in order.
  void manyLinesAtOnceArriveOverSeveralTurns() {
    const int count = 100000;
    QString expected;
    for (int i = 0; i < count; ++i) expected += QStringLiteral("/a/path/%1.pas\n").arg(i);
    int partialTicks = 0;
    QTimer watch;
    watch.setInterval(0);
    connect(&watch, &QTimer::timeout, [&] {
      const int shown = box_->document()->blockCount() - 1;
      if (shown > 0 && shown < count) ++partialTicks;
    });
    watch.start();
    const CommandEnd end =
        RunCommand(window_.get(), box_, [&](const LineSink& sink, const StopFlag&) {
          for (int i = 0; i < count; ++i)
            sink(QStringLiteral("/a/path/%1.pas").arg(i).toStdU16String());
        });
    QCOMPARE(end, CommandEnd::kFinished);
    QVERIFY2(partialTicks >= 2, qPrintable(QString::number(partialTicks)));
    QCOMPARE(box_->toPlainText(), expected);
  }

  void failureComesAfterItsLines() {
    bool thrown = false;
    try {
      RunCommand(window_.get(), box_, [](const LineSink& sink, const StopFlag&) {
        sink(u"done");
        throw cp2::platform::EReadError(u"Stream read error");
      });
    } catch (const cp2::platform::EReadError& e) {
      thrown = e.Message() == u"Stream read error";
    }
    QVERIFY(thrown);
    QCOMPARE(box_->toPlainText(), QStringLiteral("done\n"));
    QTest::keyClicks(edit_, QStringLiteral("x"));
    QCOMPARE(edit_->text(), QStringLiteral("x"));
  }

  // A failure while the command stops for a close is not rethrown: no box may follow a close.
  void failureWhileStoppingForAClose() {
    QTimer::singleShot(0, [&] { window_->close(); });
    const CommandEnd end =
        RunCommand(window_.get(), box_, [&](const LineSink&, const StopFlag& stop) {
          while (!stop.Requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          throw cp2::platform::EWriteError(u"Stream write error");
        });
    QCOMPARE(end, CommandEnd::kWindowClosing);
  }

  // The blocks reuse their memory: over several blocks of alternately many long and few short
  // lines, each line arrives once and in order, and nothing of a longer block comes back.
  void linesOverManyBlocksArriveOnceInOrder() {
    std::vector<std::vector<std::u16string>> blocks;
    QString expected;
    for (int block = 0; block < 6; ++block) {
      const bool big = block % 2 == 0;
      std::vector<std::u16string> lines;
      for (int i = 0; i < (big ? 200 : 2); ++i) {
        lines.push_back(std::u16string(big ? 40 : 1, static_cast<char16_t>(u'a' + block)) +
                        std::u16string(u"0123456789").substr(i % 10, 1));
        expected += QString::fromStdU16String(lines.back()) + u'\n';
      }
      blocks.push_back(std::move(lines));
    }
    std::atomic<int> linesShown = 0;
    QTimer watch;
    watch.setInterval(1);
    connect(&watch, &QTimer::timeout, [&] { linesShown = box_->document()->blockCount() - 1; });
    watch.start();
    bool eachBlockShown = true;
    const CommandEnd end =
        RunCommand(window_.get(), box_, [&](const LineSink& sink, const StopFlag&) {
          int sent = 0;
          for (const auto& lines : blocks) {
            for (const auto& line : lines) sink(line);
            sent += static_cast<int>(lines.size());
            // The next lines go into the buffer that held an earlier block.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (linesShown < sent && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
            eachBlockShown = eachBlockShown && linesShown >= sent;
          }
        });
    QCOMPARE(end, CommandEnd::kFinished);
    QVERIFY(eachBlockShown);
    QCOMPARE(box_->toPlainText(), expected);
  }

  // However the lines fall into blocks, each line is followed by a line break: empty lines and
  // lines with no-break spaces or undecodable bytes (U+DC80..) included.
  void eachLineEndsInALineBreak() {
    const std::vector<std::u16string> lines = {u"", u"a\u00A0b", u"", u"\xDCFF", u"last"};
    const auto all = [&](const LineSink& sink, const StopFlag&) {
      for (const auto& line : lines) sink(line);
    };
    QCOMPARE(RunCommand(window_.get(), box_, all), CommandEnd::kFinished);
    QCOMPARE(box_->document()->toRawText(),
             QString::fromStdU16String(u"\u2029a\u00A0b\u2029\u2029\xDCFF\u2029last\u2029"));
    // A second command adds its lines below.
    RunCommand(window_.get(), box_, [](const LineSink& sink, const StopFlag&) { sink(u"more"); });
    QVERIFY(box_->toPlainText().endsWith(QStringLiteral("last\nmore\n")));
    // Text typed without a final line break is not joined to the first new line.
    box_->setPlainText(QStringLiteral("typed"));
    RunCommand(window_.get(), box_, [](const LineSink& sink, const StopFlag&) { sink(u"x"); });
    QCOMPARE(box_->toPlainText(), QStringLiteral("typed\nx\n"));
    // Nothing reported: the box stays as it was.
    box_->clear();
    RunCommand(window_.get(), box_, [](const LineSink&, const StopFlag&) {});
    QCOMPARE(box_->toPlainText(), QString());
  }
};

QTEST_MAIN(CommandRunTest)
#include "command_run_test.moc"
