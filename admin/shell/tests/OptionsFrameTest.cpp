// The options frame and the page host driven with pages whose behaviour the
// test sets: button state, reset and reload, save-all, the close prompt,
// the selection veto, deferred children, context menus, window limits.
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest>

#include "admin/shell/OptionsFrame.h"
#include "admin/shell/tests/TestPages.h"

namespace {

// A frame with pages A, B, C at the top level.
struct Fixture {
    std::shared_ptr<CTestPage> a = MakePage("A"), b = MakePage("B"), c = MakePage("C");
    COptionsFrm frame;
    Fixture() {
        GetCategoryList() = {a, b, c};
        frame.RefreshItem(nullptr, COptionsPageWeak());
        frame.show();
    }
    ~Fixture() { GetCategoryList().clear(); }
    QTreeWidgetItem* ItemOf(const COptionsPagePtr& page) { return frame.FindItemOfPage(page); }
    void Select(const COptionsPagePtr& page) {
        frame.GetTree()->SelectItem(ItemOf(page));
        QCoreApplication::processEvents();
    }
    QPushButton* Apply() { return frame.GetPageHost()->GetButton(4); }
    QPushButton* Reset() { return frame.GetPageHost()->GetButton(3); }
};

// A page whose list is read in pieces: it hands its first children to the
// frame while it still loads.
class CReadingPage : public CTestPage {
public:
    using CTestPage::CTestPage;
    bool LoadChildren(COptionsPageList& out) override {
        ++Loads;
        return Load(out);
    }
    std::function<bool(COptionsPageList&)> Load;
};

}  // namespace

class OptionsFrameTest : public QObject {
    Q_OBJECT

private slots:
    // A node of 100,000 children fills in batches while the window thread
    // keeps serving its timers; its items are found, selected and removed.
    void longChildListFillsInBatches() {
        Fixture f;
        constexpr int kChildren = 100000;
        auto node = MakePage("Many");
        node->LoadOnAdd = false;
        node->Children.reserve(kChildren);
        for (int i = 0; i < kChildren; ++i) {
            auto child = MakePage(QString("u%1").arg(i, 6, 10, QChar('0')));
            child->LoadOnAdd = false;
            node->Children.push_back(child);
        }
        QTreeWidgetItem* item = f.frame.AddPage(nullptr, node);
        QElapsedTimer clock;
        qint64 last = 0, longestGap = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [&] {
            const qint64 now = clock.elapsed();
            longestGap = std::max(longestGap, now - last);
            last = now;
        });
        clock.start();
        ticker.start();
        item->setExpanded(true);
        QTRY_VERIFY_WITH_TIMEOUT(item->childCount() == kChildren, 60000);
        const qint64 filled = clock.elapsed();
        ticker.stop();
        qInfo("%d children shown after %lld ms; longest gap of the window thread's timer %lld ms", kChildren,
              static_cast<long long>(filled), static_cast<long long>(longestGap));
        QVERIFY2(longestGap < 200, qPrintable(QString("the window thread stalled for %1 ms").arg(longestGap)));
        QCOMPARE(item->child(kChildren - 1)->text(0), QStringLiteral("u099999"));

        const COptionsPagePtr far = node->Children[77777];
        QTreeWidgetItem* farItem = f.frame.FindItemOfPage(far);
        QVERIFY(farItem && farItem->text(0) == "u077777");
        QCOMPARE(f.frame.FindPageOfItem(farItem), far);
        QCOMPARE(far->Parent.lock(), COptionsPagePtr(node));
        f.frame.GetTree()->SelectItem(farItem);
        QCOMPARE(f.frame.GetPageHost()->GetCurrentPage(), far);
        far->RemoveFromTree();
        QCOMPARE(item->childCount(), kChildren - 1);
        QVERIFY(!f.frame.FindItemOfPage(far));

        // A reset while a fill is under way stops it.
        node->CollapseAndReset();
        item->setExpanded(true);
        QVERIFY(item->childCount() < kChildren);
        node->CollapseAndReset();
        QTest::qWait(100);
        QCOMPARE(item->childCount(), 1);
        QVERIFY(f.frame.IsPlaceholder(item->child(0)));
        QVERIFY(!f.frame.FindItemOfPage(node->Children[kChildren - 1]));
    }

    // Children past the first batch that list their own children when added
    // (as users do) load once each, after their items are in the tree, and
    // end as an item added alone ends; one that fails to load stops the fill
    // and leaves the node's placeholder.
    void longListOfPagesThatLoadWhenAddedFillsInBatches() {
        struct Case {
            const char* name;
            int failing;  // the child whose load fails, -1: none
        };
        const Case cases[] = {{"all load", -1}, {"one fails past the first batch", 2345}};
        for (const Case& c : cases) {
            Fixture f;
            constexpr int kChildren = 3000;
            auto node = MakePage("Many");
            std::vector<std::shared_ptr<CTestPage>> children;
            for (int i = 0; i < kChildren; ++i) {
                auto child = MakePage(QString("u%1").arg(i, 4, 10, QChar('0')));
                if (i % 700 == 650) child->Children = {MakePage(QString("g%1a").arg(i)), MakePage(QString("g%1b").arg(i))};
                child->FailLoad = i == c.failing;
                children.push_back(child);
                node->Children.push_back(child);
            }
            QTreeWidgetItem* item = f.frame.AddPage(nullptr, node);
            QVERIFY2(item, c.name);
            if (c.failing >= 0) {
                QTRY_VERIFY2_WITH_TIMEOUT(children[c.failing]->Loads == 1 && f.frame.IsPlaceholder(item->child(0)),
                                          c.name, 60000);
                QTest::qWait(50);
                QCOMPARE(item->childCount(), 1);
                QCOMPARE(children[c.failing + 1]->Loads, 0);
                QVERIFY2(!f.frame.FindItemOfPage(children[0]), c.name);
                continue;
            }
            QTRY_VERIFY2_WITH_TIMEOUT(item->childCount() == kChildren && children.back()->Loads == 1, c.name, 60000);
            QTest::qWait(50);
            for (int i = 0; i < kChildren; ++i) {
                QTreeWidgetItem* child = item->child(i);
                QCOMPARE(child->text(0), QString("u%1").arg(i, 4, 10, QChar('0')));
                QCOMPARE(f.frame.FindItemOfPage(children[i]), child);
                QCOMPARE(children[i]->Loads, 1);
                QVERIFY2(child->isExpanded(), qPrintable(child->text(0)));
                QCOMPARE(child->childCount(), int(children[i]->Children.size()));
            }
            QTreeWidgetItem* withChildren = item->child(1350);
            QCOMPARE(withChildren->child(1)->text(0), QString("g1350b"));
            QCOMPARE(f.frame.FindPageOfItem(withChildren->child(0)), children[1350]->Children[0]);
            QCOMPARE(children[1350]->Children[0]->Parent.lock(), COptionsPagePtr(children[1350]));
        }
    }

    // Children handed over while a list still loads are in the tree before
    // the load ends, and the rest follows them; a list that comes anew
    // replaces them, and a load that fails leaves the placeholder.
    void childrenHandedOverWhileTheListLoadsShowFirst() {
        enum class End { Rest, Anew, Fail };
        const struct {
            const char* name;
            End end;
        } cases[] = {{"the rest follows", End::Rest}, {"the list comes anew", End::Anew}, {"the load fails", End::Fail}};
        for (const auto& c : cases) {
            Fixture f;
            constexpr int kChildren = 3000;
            COptionsPageList children, anew;
            for (int i = 0; i < kChildren; ++i) {
                children.push_back(MakePage(QString("u%1").arg(i, 4, 10, QChar('0'))));
                anew.push_back(MakePage(QString("n%1").arg(i, 4, 10, QChar('0'))));
            }
            auto node = std::make_shared<CReadingPage>("Listed");
            int shownWhileLoading = 0;
            QTreeWidgetItem* firstEarly = nullptr;  // its address; gone when the list ends otherwise
            bool firstInPlace = false;
            node->Load = [&](COptionsPageList& out) {
                QTreeWidgetItem* item = f.frame.FindItemOfPage(node);
                if (!item || !node->AddLoadedChildren) return false;
                node->AddLoadedChildren(COptionsPageList(children.begin(), children.begin() + 1000));
                if (!QTest::qWaitFor([&] { return item->childCount() >= 1000; }, 30000)) return false;
                node->AddLoadedChildren(COptionsPageList(children.begin() + 1000, children.begin() + 2000));
                if (!QTest::qWaitFor([&] { return item->childCount() >= 2000; }, 30000)) return false;
                shownWhileLoading = item->childCount();
                firstEarly = f.frame.FindItemOfPage(children[0]);
                firstInPlace = firstEarly && firstEarly->parent() == item && firstEarly->text(0) == "u0000";
                if (c.end == End::Fail) return false;
                out = c.end == End::Rest ? children : anew;
                return true;
            };
            QTreeWidgetItem* item = f.frame.AddPage(nullptr, node);
            QVERIFY2(item, c.name);
            QCOMPARE(shownWhileLoading, 2000);
            QVERIFY2(firstInPlace, c.name);
            if (c.end == End::Fail) {
                QCOMPARE(item->childCount(), 1);
                QVERIFY(f.frame.IsPlaceholder(item->child(0)));
                QVERIFY(!f.frame.FindItemOfPage(children[0]));
                QTest::qWait(50);
                QCOMPARE(item->childCount(), 1);
                continue;
            }
            const COptionsPageList& shown = c.end == End::Rest ? children : anew;
            QTRY_COMPARE_WITH_TIMEOUT(item->childCount(), kChildren, 60000);
            QTest::qWait(50);
            QCOMPARE(item->childCount(), kChildren);
            QVERIFY(item->isExpanded());
            for (int i = 0; i < kChildren; ++i) {
                QCOMPARE(f.frame.FindPageOfItem(item->child(i)), shown[i]);
                QCOMPARE(item->child(i)->text(0), ToQString(shown[i]->GetName()));
            }
            if (c.end == End::Rest) {
                QCOMPARE(f.frame.FindItemOfPage(children[0]), firstEarly);
                for (const COptionsPagePtr& child : children) QCOMPARE(static_cast<CTestPage&>(*child).Loads, 1);
            } else {
                QVERIFY(!f.frame.FindItemOfPage(children[0]));
            }
            QVERIFY(!node->AddLoadedChildren);
        }
    }

    void pageDefaults() {
        auto plain = std::make_shared<CPlainPage>();
        GetCategoryList() = {plain};
        COptionsFrm frame;
        frame.RefreshItem(nullptr, COptionsPageWeak());
        QCOMPARE(frame.GetTree()->topLevelItemCount(), 1);
        QCOMPARE(frame.GetTree()->topLevelItem(0)->childCount(), 0);  // empty children loaded at once
        QVERIFY(frame.GetModifiedPages().empty());                    // no form yet
        QVERIFY(plain->GetContextMenuEntries().empty());
        QCOMPARE(plain->GetImage(), -1);
        frame.GetTree()->SelectItem(frame.FindItemOfPage(plain));
        QVERIFY(plain->HasPageWindow());
        QCOMPARE(frame.GetModifiedPages().size(), size_t(1));  // modified once its form exists
        QVERIFY(!frame.GetPageHost()->GetButton(3)->isHidden());
        QVERIFY(!frame.GetPageHost()->GetButton(4)->isHidden());
        QVERIFY(frame.GetPageHost()->GetButton(1)->isHidden());
        QVERIFY(frame.GetPageHost()->GetButton(2)->isHidden());
        GetCategoryList().clear();
    }

    // Every node shows the image of its bitmap number, drawn by the
    // administrator itself; a node without one shows none.
    void treeItemsShowTheImagesOfTheirBitmaps() {
        const int ids[] = {143, 144, 145, 146, 147, 154, 156, 160, 164, 165};
        COptionsPageList pages;
        for (int id : ids)
            pages.push_back(std::make_shared<COptionsCategory>(plib::TString(std::to_string(id)),
                                                               [](COptionsPageList&) { return true; }, id));
        pages.push_back(std::make_shared<COptionsCategory>(u"none", [](COptionsPageList&) { return true; }));
        GetCategoryList() = pages;
        COptionsFrm frame;
        frame.RefreshItem(nullptr, COptionsPageWeak());
        QSet<QByteArray> distinct;
        for (size_t i = 0; i < std::size(ids); ++i) {
            const QIcon icon = frame.FindItemOfPage(pages[i])->icon(0);
            QVERIFY2(!icon.isNull(), qPrintable(QString::number(ids[i])));
            const QImage image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(image.size(), QSize(16, 16));
            int painted = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) painted += qAlpha(image.pixel(x, y)) > 0;
            QVERIFY2(painted > 30, qPrintable(QString::number(ids[i])));
            distinct.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
        }
        QCOMPARE(distinct.size(), int(std::size(ids)));
        QVERIFY(frame.FindItemOfPage(pages.back())->icon(0).isNull());
        GetCategoryList().clear();
    }

    void firstShowCreatesAndReloadsOnce() {
        Fixture f;
        f.a->ReloadPending = true;
        f.Select(f.a);
        QCOMPARE(f.a->Created, 1);
        QCOMPARE(f.a->Reloads, 1);
        QCOMPARE(f.a->Shown, 1);
        QVERIFY(!f.a->ReloadPending);
        QCOMPARE(f.frame.GetPageHost()->GetCurrentPage(), COptionsPagePtr(f.a));
        QVERIFY(f.a->GetPageWindow()->isVisible());
        f.Select(f.b);
        QVERIFY(!f.a->GetPageWindow()->isVisible());
        // Marked for reload: reloaded when shown again, and only then.
        f.frame.InvalidateAllPages();
        QCOMPARE(f.a->Reloads, 1);
        f.Select(f.a);
        QCOMPARE(f.a->Reloads, 2);
        QCOMPARE(f.a->Created, 1);
    }

    void commitButtonsFollowThePage() {
        Fixture f;
        f.b->HideButtons = true;
        f.Select(f.b);
        QVERIFY(f.Apply()->isHidden());
        QVERIFY(f.Reset()->isHidden());
        f.Select(f.a);
        QVERIFY(!f.Apply()->isHidden());
        QVERIFY(!f.Reset()->isHidden());
    }

    void buttonStateAndTooltips() {
        Fixture f;
        f.Select(f.a);
        f.Select(f.b);
        f.Select(f.c);
        f.frame.UpdateButtonState();
        QVERIFY(!f.Apply()->isEnabled());
        QCOMPARE(f.Reset()->text(), QStringLiteral("Reload"));
        QCOMPARE(f.Apply()->toolTip(), QStringLiteral("Save changes to ."));
        QCOMPARE(f.Reset()->toolTip(), QStringLiteral("Reload the current page."));

        f.a->Modified = true;
        f.b->Modified = true;
        // The timer brings the buttons up to date on its own.
        QTRY_VERIFY_WITH_TIMEOUT(f.Apply()->isEnabled(), 3000);
        QCOMPARE(f.Reset()->text(), QStringLiteral("Reset"));
        QCOMPARE(f.Apply()->toolTip(), QStringLiteral("Save changes to A, B."));
        QCOMPARE(f.Reset()->toolTip(), QStringLiteral("Reset all changes and reload the current page."));
    }

    void resetAndReload() {
        Fixture f;
        // Nothing shown: nothing reloaded, nothing reported.
        f.frame.SetStatusText("before");
        f.frame.OnCommand(3);
        QCOMPARE(f.frame.GetStatusText(), QStringLiteral("before"));

        f.Select(f.b);
        f.Select(f.a);
        const int aReloads = f.a->Reloads, bReloads = f.b->Reloads;
        f.frame.OnCommand(3);
        QCOMPARE(f.a->Reloads, aReloads + 1);
        QCOMPARE(f.b->Reloads, bReloads);
        QCOMPARE(f.frame.GetStatusText(), QStringLiteral("Settings for A were reloaded"));

        f.b->Modified = true;
        f.frame.OnCommand(2);  // Cancel does the same
        QCOMPARE(f.b->Reloads, bReloads + 1);
        QVERIFY(!f.b->Modified);
        QCOMPARE(f.frame.GetStatusText(), QStringLiteral("Settings for A, B were reloaded"));
        QCOMPARE(f.Reset()->text(), QStringLiteral("Reload"));
    }

    void saveAll_data() {
        QTest::addColumn<QString>("modified");  // pages with edits
        QTest::addColumn<QString>("failing");   // the one whose save fails
        QTest::addColumn<QString>("saved");     // pages whose Save ran and succeeded
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("status");
        QTest::newRow("nothing") << "" << "" << "" << true << "No options updated as nothing was changed";
        QTest::newRow("all") << "ABC" << "" << "ABC" << true << "Updated settings for A, B, C";
        QTest::newRow("second fails") << "ABC" << "B" << "AC" << false << "Could not update settings for B";
        QTest::newRow("only C") << "C" << "" << "C" << true << "Updated settings for C";
        QTest::newRow("first fails") << "AB" << "A" << "B" << false << "Could not update settings for A";
    }
    void saveAll() {
        QFETCH(QString, modified);
        QFETCH(QString, failing);
        QFETCH(QString, saved);
        QFETCH(bool, result);
        QFETCH(QString, status);
        Fixture f;
        const std::pair<QString, std::shared_ptr<CTestPage>> pages[] = {{"A", f.a}, {"B", f.b}, {"C", f.c}};
        for (const auto& [name, page] : pages) f.Select(page);
        for (const auto& [name, page] : pages) {
            page->Modified = modified.contains(name);
            page->FailSave = failing == name;
        }
        QCOMPARE(f.frame.SaveAll(), result);
        for (const auto& [name, page] : pages) {
            QCOMPARE(page->Saves > 0 && !page->FailSave, saved.contains(name));
            QCOMPARE(page->Modified, modified.contains(name) && !saved.contains(name));
        }
        if (!failing.isEmpty()) {
            // A page that fails costs the pages after it nothing: they are saved.
            QCOMPARE(f.c->Saves, modified.contains("C") ? 1 : 0);
            QCOMPARE(f.frame.GetTree()->GetSelectedItem(), f.ItemOf(failing == "A" ? f.a : f.b));
        }
        QCOMPARE(f.frame.GetStatusText(), status);
        QCOMPARE(f.frame.GetStatusText(), f.frame.statusBar()->findChild<QLabel*>("StatusPane")->text());
    }

    void applyButtonSaves() {
        Fixture f;
        f.Select(f.a);
        f.a->Modified = true;
        f.frame.UpdateButtonState();
        QTest::mouseClick(f.Apply(), Qt::LeftButton);
        QCOMPARE(f.a->Saves, 1);
        QVERIFY(!f.Apply()->isEnabled());
        QCOMPARE(f.frame.GetStatusText(), QStringLiteral("Updated settings for A"));
        // The status bar tells the latest action: a removal, then what a
        // page reports (a disconnect).
        f.b->RemoveFromTree();
        QCOMPARE(f.frame.GetStatusText(), QStringLiteral("Removed B"));
        f.c->ShowStatusText(u"Disconnected from C");
        QCOMPARE(f.frame.GetStatusText(), QStringLiteral("Disconnected from C"));
    }

    void closePrompt_data() {
        QTest::addColumn<QString>("answer");  // button text start, or "Esc"
        QTest::addColumn<bool>("closed");
        QTest::addColumn<int>("saves");
        QTest::newRow("save") << "Save" << false << 1;
        QTest::newRow("close anyway") << "Close anyway" << true << 0;
        QTest::newRow("cancel") << "Cancel" << false << 0;
        QTest::newRow("escape") << "Esc" << false << 0;
    }
    void closePrompt() {
        QFETCH(QString, answer);
        QFETCH(bool, closed);
        QFETCH(int, saves);
        Fixture f;
        f.Select(f.a);
        f.Select(f.b);
        f.a->Modified = true;
        f.b->Modified = true;
        QString shown;
        OnNextModal([&](QWidget* dialog) {
            shown = AllText(dialog);
            if (answer == "Esc") {
                QTest::keyClick(dialog, Qt::Key_Escape);
            } else if (QAbstractButton* button = FindButton(dialog, answer)) {
                button->click();
            } else {
                dialog->close();
            }
        });
        const bool accepted = f.frame.close();
        QCOMPARE(accepted, closed);
        QCOMPARE(f.frame.isVisible(), !closed);
        QCOMPARE(f.a->Saves, saves);
        QCOMPARE(f.b->Saves, saves);
        QVERIFY2(shown.contains("Save changes"), qPrintable(shown));
        QVERIFY2(shown.contains("The following pages have been modified but not saved: \r\nA, B.\r\n\r\nDo you want to commit your changes?"),
                 qPrintable(shown));
    }

    void closeWithoutEditsAsksNothing() {
        Fixture f;
        f.Select(f.a);
        QVERIFY(f.frame.close());
    }

    void pageThatRefusesToBeLeftKeepsTheSelection() {
        Fixture f;
        f.Select(f.a);
        f.a->MayLeave = false;
        // By code, by keyboard and by mouse.
        QVERIFY(!f.frame.GetTree()->SelectItem(f.ItemOf(f.b)));
        QCoreApplication::processEvents();
        QCOMPARE(f.frame.GetTree()->GetSelectedItem(), f.ItemOf(f.a));
        f.frame.GetTree()->setFocus();
        QTest::keyClick(f.frame.GetTree(), Qt::Key_Down);
        QCoreApplication::processEvents();
        QCOMPARE(f.frame.GetTree()->GetSelectedItem(), f.ItemOf(f.a));
        const QRect rect = f.frame.GetTree()->visualItemRect(f.ItemOf(f.c));
        QTest::mouseClick(f.frame.GetTree()->viewport(), Qt::LeftButton, {}, rect.center());
        QCoreApplication::processEvents();
        QCOMPARE(f.frame.GetTree()->GetSelectedItem(), f.ItemOf(f.a));
        QVERIFY(!f.ItemOf(f.c)->isSelected());
        QCOMPARE(f.frame.GetPageHost()->GetCurrentPage(), COptionsPagePtr(f.a));
        QVERIFY(f.a->LeaveAsked >= 3);
        QCOMPARE(f.c->Created, 0);

        f.a->MayLeave = true;
        QTest::mouseClick(f.frame.GetTree()->viewport(), Qt::LeftButton, {}, rect.center());
        QCoreApplication::processEvents();
        QCOMPARE(f.frame.GetTree()->GetSelectedItem(), f.ItemOf(f.c));
        QCOMPARE(f.frame.GetPageHost()->GetCurrentPage(), COptionsPagePtr(f.c));
    }

    void deferredChildren() {
        Fixture f;
        auto child1 = MakePage("D1"), child2 = MakePage("D2");
        auto deferred = MakePage("D");
        deferred->LoadOnAdd = false;
        deferred->Children = {child1, child2};
        // Added without selecting it (selecting would show it, which loads).
        QTreeWidgetItem* item = f.frame.AddPage(f.ItemOf(f.a), deferred);
        QVERIFY(item);
        QCOMPARE(deferred->Loads, 0);
        QCOMPARE(item->childCount(), 1);  // the placeholder gives an expand button
        QVERIFY(f.frame.IsPlaceholder(item->child(0)));

        f.a->Children.clear();
        f.frame.GetTree()->SelectItem(f.ItemOf(f.a));
        item->setExpanded(true);
        QCOMPARE(deferred->Loads, 1);
        QCOMPARE(item->childCount(), 2);
        QCOMPARE(item->child(0)->text(0), QStringLiteral("D1"));
        QCOMPARE(child1->Parent.lock(), COptionsPagePtr(deferred));
        item->setExpanded(false);
        item->setExpanded(true);
        QCOMPARE(deferred->Loads, 1);  // loaded once

        deferred->CollapseAndReset();
        QCOMPARE(item->childCount(), 1);
        QVERIFY(f.frame.IsPlaceholder(item->child(0)));
        QVERIFY(!item->isExpanded());
        QVERIFY(f.frame.FindItemOfPage(child1) == nullptr);
        item->setExpanded(true);
        QCOMPARE(deferred->Loads, 2);  // loaded again after the reset
        QCOMPARE(item->childCount(), 2);

        // A failing load cancels the expansion and keeps one placeholder.
        deferred->CollapseAndReset();
        deferred->FailLoad = true;
        item->setExpanded(true);
        QCOMPARE(deferred->Loads, 3);
        QVERIFY(!item->isExpanded());
        QCOMPARE(item->childCount(), 1);
        QVERIFY(f.frame.IsPlaceholder(item->child(0)));
        // Showing the page tries again; failing, the host stays as it was.
        const COptionsPagePtr before = f.frame.GetPageHost()->GetCurrentPage();
        f.frame.GetTree()->SelectItem(item);
        QCOMPARE(deferred->Loads, 4);
        QCOMPARE(f.frame.GetPageHost()->GetCurrentPage(), before);
        deferred->FailLoad = false;
        f.frame.ShowItemPage(item);
        QCOMPARE(deferred->Loads, 5);
        QCOMPARE(f.frame.GetPageHost()->GetCurrentPage(), COptionsPagePtr(deferred));
    }

    // A node whose children could not be loaded (a cancelled login) asks
    // again on Reload and on a click on the node, both while it stays selected.
    void failedNodeAsksAgainOnReloadAndClick() {
        Fixture f;
        auto deferred = MakePage("Server");
        deferred->LoadOnAdd = false;
        deferred->Children = {MakePage("Child")};
        QTreeWidgetItem* item = f.frame.AddPage(nullptr, deferred);
        f.Select(f.a);
        QCOMPARE(f.frame.GetPageHost()->GetCurrentPage(), COptionsPagePtr(f.a));
        struct {
            const char* road;
            std::function<void()> retry;
        } roads[] = {
            {"Reload", [&] { f.Reset()->click(); }},
            {"click", [&] {
                 const QRect rect = f.frame.GetTree()->visualItemRect(item);
                 QTest::mouseClick(f.frame.GetTree()->viewport(), Qt::LeftButton, {}, rect.center());
                 QCoreApplication::processEvents();
             }},
        };
        for (const auto& road : roads) {
            deferred->CollapseAndReset();
            f.Select(f.a);
            deferred->FailLoad = true;
            const int loads = deferred->Loads;
            f.Select(deferred);
            QCOMPARE(deferred->Loads, loads + 1);
            QCOMPARE(f.frame.GetTree()->GetSelectedItem(), item);
            QVERIFY2(f.frame.GetPageHost()->GetCurrentPage() != COptionsPagePtr(deferred), road.road);
            const int reloadsOfShown = f.a->Reloads;
            deferred->FailLoad = false;
            road.retry();
            QCOMPARE(deferred->Loads, loads + 2);
            QVERIFY2(f.frame.GetPageHost()->GetCurrentPage() == COptionsPagePtr(deferred), road.road);
            QCOMPARE(f.a->Reloads, reloadsOfShown);
            // Once shown, Reload reloads the page itself and asks nothing.
            f.Reset()->click();
            QCOMPARE(deferred->Loads, loads + 2);
        }
    }

    // The tree's bar opens wide enough for the names it shows, deep ones
    // included, and is never narrowed by a short list.
    void treeBarFitsItsNames() {
        Fixture f;
        auto top = MakePage("Administration interface");
        auto middle = MakePage("Administration access points");
        auto deep = MakePage("SITE Commands of the administration");
        middle->Children = {deep};
        top->Children = {middle};
        f.frame.AddPage(f.ItemOf(f.a), top);
        f.frame.GetTree()->expandAll();
        CTreeCtrl2* tree = f.frame.GetTree();
        QVERIFY(tree->NamesWidth() > 200);
        QTRY_VERIFY_WITH_TIMEOUT(tree->viewport()->width() >= tree->NamesWidth(), 10000);
        QVERIFY(f.frame.GetTreeBar()->width() <= f.frame.width() / 2);
        const int wide = f.frame.GetTreeBar()->width();
        f.frame.GetTree()->collapseAll();
        f.frame.FitTreeBar();
        QCOMPARE(f.frame.GetTreeBar()->width(), wide);
    }

    void treeCallbacks() {
        Fixture f;
        auto child = MakePage("Child");
        f.a->AddChild(child);
        QCOMPARE(f.frame.GetTree()->GetSelectedItem(), f.ItemOf(child));
        QCOMPARE(f.ItemOf(child)->parent(), f.ItemOf(f.a));
        auto sibling = MakePage("Sibling");
        child->AddSibling(sibling);
        QCOMPARE(f.ItemOf(sibling)->parent(), f.ItemOf(f.a));
        child->SetTreeText(u"Renamed");
        QCOMPARE(f.ItemOf(child)->text(0), QStringLiteral("Renamed"));
        f.a->Children = {child};
        QVERIFY(f.a->RefreshChildren());
        QCOMPARE(f.ItemOf(f.a)->childCount(), 1);
        QVERIFY(f.ItemOf(sibling) == nullptr);
        child->RemoveFromTree();
        QVERIFY(f.ItemOf(child) == nullptr);
        QCOMPARE(f.ItemOf(f.a)->childCount(), 0);
        // A child whose own children fail to load fails its parent's load.
        auto failing = MakePage("Failing");
        failing->FailLoad = true;
        f.a->Children = {child, failing};
        QVERIFY(!f.a->RefreshChildren());
        QCOMPARE(f.ItemOf(f.a)->childCount(), 1);
        QVERIFY(f.frame.IsPlaceholder(f.ItemOf(f.a)->child(0)));
        QVERIFY(f.ItemOf(child) == nullptr);
    }

    void categoryMenuAndRefresh() {
        Fixture f;
        int ownRuns = 0, addRuns = 0;
        auto adding = MakePage("New");
        adding->Menu = {CMenuEntry(u"Add user", u"Adds a user", [&] { ++addRuns; }),
                        CMenuEntry(u"Second", u"", [] {})};
        COptionsPageList provided = {MakePage("X"), MakePage("Y")};
        bool providerFails = false;
        auto category = std::make_shared<COptionsCategory>(
            plib::TString(u"Users"),
            [&](COptionsPageList& out) {
                if (providerFails) return false;
                out = provided;
                return true;
            },
            7, CMenuEntryList{CMenuEntry(u"Own", u"own hint", [&] { ++ownRuns; })});
        // Without a page for adding: only its own entries.
        QCOMPARE(category->GetContextMenuEntries().size(), size_t(1));
        category->SetPageForAdding(f.a, adding);  // not this category: nothing changes
        QVERIFY(!category->PageForAdding);
        category->SetPageForAdding(category, adding);
        QCOMPARE(adding->Parent.lock(), COptionsPagePtr(category));

        f.frame.AddChildPage(f.b, category);
        QTreeWidgetItem* item = f.ItemOf(category);
        QCOMPARE(item->childCount(), 2);
        QVERIFY(category->HideCommitButtons());
        const CMenuEntryList entries = category->GetContextMenuEntries();
        QCOMPARE(entries.size(), size_t(3));
        QCOMPARE(ToQString(entries[0].Text), QStringLiteral("Own"));
        QCOMPARE(ToQString(entries[1].Text), QStringLiteral("Add user"));
        QCOMPARE(ToQString(entries[2].Text), QStringLiteral("Refresh"));
        QCOMPARE(ToQString(entries[2].Hint), QStringLiteral("Refresh this resource category"));

        provided.push_back(MakePage("Z"));
        f.frame.RunContextCommand(entries, 102);
        QCOMPARE(item->childCount(), 3);
        f.frame.RunContextCommand(entries, 101);
        QCOMPARE(addRuns, 1);
        QCOMPARE(category->Children.size(), size_t(3));

        providerFails = true;
        f.frame.RunContextCommand(entries, 102);
        QCOMPARE(item->childCount(), 1);
        QVERIFY(f.frame.IsPlaceholder(item->child(0)));
        QCOMPARE(category->Children.size(), size_t(3));  // the previous children stay
    }

    void contextMenuIds() {
        Fixture f;
        int aRuns = 0, bRuns = 0;
        const CMenuEntryList entries = {CMenuEntry(u"A", u"hint A", [&] { ++aRuns; }), CMenuEntry(),
                                        CMenuEntry(u"B", u"hint B", [&] { ++bRuns; })};
        std::unique_ptr<QMenu> menu = f.frame.CreateContextMenu(entries);
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->data().toInt(), 100);
        QVERIFY(actions[1]->isSeparator());
        QCOMPARE(actions[2]->data().toInt(), 102);
        QCOMPARE(actions[2]->text(), QStringLiteral("B"));
        QCOMPARE(actions[2]->toolTip(), QStringLiteral("hint B"));
        f.frame.RunContextCommand(entries, 102);
        QCOMPARE(bRuns, 1);
        QCOMPARE(aRuns, 0);
        f.frame.RunContextCommand(entries, 103);  // outside the entries: nothing runs
        QCOMPARE(aRuns + bRuns, 1);
    }

    void rightClickOnEmptySpaceOffersRootEntries() {
        Fixture f;
        f.Select(f.a);
        f.frame.GetRootMenuEntries() = {CMenuEntry(u"Register remote Wexa FTP server", u"Add a new server to this list", [] {})};
        f.a->Menu = {CMenuEntry(u"Page entry", u"", [] {})};
        QStringList offered;
        auto grabMenu = [&offered] {
            QTimer::singleShot(50, [&offered] {
                if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                    for (QAction* action : menu->actions()) offered << action->text();
                    menu->close();
                }
            });
        };
        CTreeCtrl2* tree = f.frame.GetTree();
        tree->resize(300, 400);
        grabMenu();
        QTest::mousePress(tree->viewport(), Qt::RightButton, {}, tree->visualItemRect(f.ItemOf(f.a)).center());
        QCOMPARE(offered, QStringList{"Page entry"});
        offered.clear();
        grabMenu();
        QTest::mousePress(tree->viewport(), Qt::RightButton, {}, QPoint(150, 380));
        QCOMPARE(offered, QStringList{"Register remote Wexa FTP server"});
        QVERIFY(tree->GetSelectedItem() == nullptr);
        QVERIFY(!f.frame.GetPageHost()->GetCurrentPage());
    }

    void enterAndEscapeStayInTheForm() {
        // A form that is a dialog with a default button.
        class CDialogPage : public CTestPage {
        public:
            CDialogPage() : CTestPage("Dialog") {}
            void CreatePageWindow() override {
                auto* dialog = new QDialog();
                auto* layout = new QVBoxLayout(dialog);
                auto* edit = new QLineEdit(dialog);
                edit->setObjectName("edit");
                auto* ok = new QPushButton("OK", dialog);
                ok->setDefault(true);
                layout->addWidget(edit);
                layout->addWidget(ok);
                QObject::connect(dialog, &QDialog::finished, [this] { ++Finished; });
                SetPageWindow(dialog);
            }
            int Finished = 0;
        };
        auto page = std::make_shared<CDialogPage>();
        GetCategoryList() = {page};
        COptionsFrm frame;
        frame.RefreshItem(nullptr, COptionsPageWeak());
        frame.show();
        frame.GetTree()->SelectItem(frame.FindItemOfPage(page));
        auto* edit = page->GetPageWindow()->findChild<QLineEdit*>("edit");
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClick(edit, Qt::Key_Escape);
        QCOMPARE(page->Finished, 0);
        QVERIFY(page->GetPageWindow()->isVisible());
        GetCategoryList().clear();
    }

    void hostGrowsTheFormAndKeepsButtonsAtTheCorner() {
        Fixture f;
        f.Select(f.a);
        f.frame.resize(1100, 750);
        QCoreApplication::processEvents();
        COptionsPageDialog* host = f.frame.GetPageHost();
        const QSize small = f.a->GetPageWindow()->size();
        const int rightGap = host->width() - f.Apply()->geometry().right();
        const int bottomGap = host->height() - f.Apply()->geometry().bottom();
        f.frame.resize(1400, 900);
        QCoreApplication::processEvents();
        QVERIFY(f.a->GetPageWindow()->width() > small.width());
        QVERIFY(f.a->GetPageWindow()->height() > small.height());
        QCOMPARE(host->width() - f.Apply()->geometry().right(), rightGap);
        QCOMPARE(host->height() - f.Apply()->geometry().bottom(), bottomGap);
        QVERIFY(f.Reset()->geometry().right() < f.Apply()->geometry().left());
        QCOMPARE(f.a->GetPageWindow()->geometry().left(), 10);
        QCOMPARE(f.a->GetPageWindow()->geometry().top(), 10);
    }

    void minimumSize() {
        Fixture f;
        f.frame.resize(500, 300);
        QVERIFY(f.frame.width() >= 1020);
        QVERIFY(f.frame.height() >= 700);
        QCOMPARE(f.frame.minimumSize(), QSize(1020, 700));
    }

    void windowStateKeptInTheProfile() {
        {
            Fixture f;
            f.frame.resize(1234, 777);
            QCoreApplication::processEvents();
            QVERIFY(f.frame.close());
        }
        COptionsFrm again;
        QCOMPARE(again.size(), QSize(1234, 777));
        QVERIFY(!again.GetTreeBar()->isHidden());
    }

    void pagesOutliveTheFrame() {
        auto a = MakePage("A");
        GetCategoryList() = {a};
        {
            COptionsFrm frame;
            frame.RefreshItem(nullptr, COptionsPageWeak());
            frame.GetTree()->SelectItem(frame.FindItemOfPage(a));
            QVERIFY(a->HasPageWindow());
        }
        // The host took the form with it; the callbacks do nothing now.
        QVERIFY(!a->HasPageWindow());
        QVERIFY(!a->RefreshChildren());
        a->RemoveFromTree();
        a->SetTreeText(u"x");
        GetCategoryList().clear();
    }
};

int main(int argc, char** argv) {
    CTestFolders folders;
    QApplication app(argc, argv);
    OptionsFrameTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "OptionsFrameTest.moc"
