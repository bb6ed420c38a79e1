// The window-thread invoker: a call made on the window thread runs at once,
// calls posted from a worker run on the window thread in the order posted,
// and a window destroyed before they arrive runs none of them.
#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include "client/GuiInvoker.h"

namespace {

std::atomic<int> g_Runs{0};

// A window's report handler as the panes write it: off the window thread it
// posts itself again with a copy of its argument.
class CWindow : public plib::CGuiAsynchronousInvoker<CWindow> {
public:
    void Report(int value, const plib::TString& text) {
        if (!IsOnWindowThread()) {
            Post(&CWindow::Report, value, text);
            return;
        }
        ++g_Runs;
        Values.push_back(value);
        Texts.push_back(text);
        Threads.push_back(QThread::currentThread());
    }
    std::vector<int> Values;
    std::vector<plib::TString> Texts;
    std::vector<QThread*> Threads;
};

}  // namespace

class GuiInvokerTest : public QObject {
    Q_OBJECT
private slots:
    void onTheWindowThreadTheWorkIsDoneAtOnce() {
        CWindow window;
        window.Report(1, plib::TString(u"now"));
        QCOMPARE(window.Values, std::vector<int>{1});
    }

    void postsFromAWorkerArriveInOrderOnTheWindowThread() {
        CWindow window;
        std::thread worker([&] {
            for (int i = 0; i < 500; ++i) window.Report(i, plib::TString(u"line ") + plib::TString::FromInt(i));
        });
        worker.join();
        QVERIFY(window.Values.empty());  // nothing ran on the worker
        QTRY_COMPARE(window.Values.size(), size_t(500));
        for (int i = 0; i < 500; ++i) {
            QCOMPARE(window.Values[static_cast<size_t>(i)], i);
            QCOMPARE(window.Texts[static_cast<size_t>(i)], plib::TString(u"line ") + plib::TString::FromInt(i));
            QCOMPARE(window.Threads[static_cast<size_t>(i)], QThread::currentThread());
        }
    }

    void aDestroyedWindowRunsNothingThatWasPosted() {
        g_Runs = 0;
        auto window = std::make_unique<CWindow>();
        std::thread worker([&] {
            for (int i = 0; i < 100; ++i) window->Report(i, plib::TString(u"late"));
        });
        worker.join();
        window.reset();
        QTest::qWait(100);
        QCoreApplication::processEvents();
        QCOMPARE(g_Runs.load(), 0);
    }
};

QTEST_GUILESS_MAIN(GuiInvokerTest)
#include "GuiInvokerTest.moc"
