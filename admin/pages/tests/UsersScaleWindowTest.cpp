// Opening the Users node of a server with many users (100,000 by default,
// WEXA_USERS otherwise) in the main window against a real instance: the
// time until the last user shows and the longest gap of a timer on the
// window thread meanwhile (goals: under 3 s, no gap over 200 ms; printed,
// not checked); then one user is found and selected, its page is made then
// and not before, and an edit of it saved with Apply reaches the server and
// an FTP logon while the other users stay as they were. CTest runs it with
// fewer users for the function; bench/ runs it with 100,000 for the times.
#include <algorithm>
#include <fstream>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/connections/tests/WindowTestSupport.h"
#include "admin/pages/GeneralUserPropertiesPage.h"
#include "admin/pages/ServerPropertiesPage.h"
#include "admin/pages/TabbedUserPages.h"
#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/ChildListForm.h"
#include "admin/shell/kit/ControlIds.h"
#include "platform/proc/Password.h"

using plib::TString;
using namespace testsupport;
using windowtest::Control;
namespace fs = std::filesystem;

namespace {

const int kUsers = std::getenv("WEXA_USERS") ? std::atoi(std::getenv("WEXA_USERS")) : 100000;

std::string UserName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%06d", i);
    return name;
}

// The instance's Users.xml with the administrator, bob and kUsers - 2 more,
// all with one verifier (one key derivation, not 100,000) of the form the
// server writes: an older form would make the first logon store an upgrade,
// a rewrite of the whole file, before the session's first answer.
void WriteUsers(const std::string& folder, const std::string& files) {
    const std::string digest = WexaFtpMisc::MakePasswordVerifier(WexaFtpMisc::Sha512(u"pw")).ToNarrow();
    const std::string tail = "</Name><Password>" + digest + "</Password><HomeDirectory>" + files +
                             "</HomeDirectory><AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled></Item>";
    std::string xml = "<Items>";
    xml.reserve(static_cast<size_t>(kUsers) * (tail.size() + 40));
    xml += "<Item><Name>admin" + tail + "<Item><Name>bob" + tail;
    for (int i = 0; i < kUsers - 2; ++i) xml += "<Item><Name>" + UserName(i) + tail;
    xml += "</Items>";
    WriteFile(folder + "/Users.xml", xml);
}

}  // namespace

class UsersScaleWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    std::string m_root;

    CServerEntry Server() {
        auto server = std::make_shared<CRegisteredWexaFtpServer>();
        server->Name = u"localhost";
        server->ServerId = u"1";
        server->Address = plib::CInetAddress(TString(u"127.0.0.1"), m_instance.adminPort);
        return server;
    }

    QString Ftp(const std::string& user, const std::string& password) {
        return windowtest::FtplibLogon(m_instance.ftpPort, user, password);
    }

    static CPersistedUser Fetch(const CServerEntry& server, const QString& name) {
        CPersistedUser user;
        CHttpResource<CPersistedUser> resource = GetHttpResource<CPersistedUser>(GetServerAddress(server));
        const int status = resource.Get(FromQString(name), user);
        if (status != 200) qWarning("GET of %s: %d", qPrintable(name), status);
        return user;
    }

    static QTreeWidgetItem* FindTopChild(QTreeWidgetItem* parent, const char* text) {
        for (int i = 0; i < parent->childCount(); ++i)
            if (parent->child(i)->text(0) == text) return parent->child(i);
        return nullptr;
    }

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-users-scale-");
        setenv("WEXAFTP_USER_APPDATA", (m_root + "/user").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        UseAdministratorDataFolder();
        m_instance.Prepare = WriteUsers;
        QVERIFY(m_instance.Start());
        SetCredentialsPrompt([](CRegisteredWexaFtpServer& record, const TString&, bool& remember) {
            record.UserName = u"admin";
            record.Password = u"pw";
            remember = false;
            return true;
        });
    }

    void cleanupTestCase() {
        SetCredentialsPrompt({});
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // Opening "Users" lists every user while the window thread keeps
    // serving its timers; a user far down the list opens.
    void usersNodeFillsWithoutFreezingTheWindow() {
        auto node = std::make_shared<CTabbedServerPropertiesPage>(Server(), true);
        GetCategoryList() = {node};
        auto* frame = new CAdminMainFrame(nullptr, false);
        frame->resize(1000, 700);
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame));
        frame->RefreshItem(nullptr, COptionsPageWeak());
        QTreeWidgetItem* server = frame->GetTree()->topLevelItem(0);
        QVERIFY(server && server->text(0) == "localhost");
        // The longest time between two turns of a 10 ms timer.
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
        // Opening the server lists its categories, "Users" with its users.
        frame->GetTree()->setCurrentItem(server);
        QTreeWidgetItem* users = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((users = FindTopChild(server, "Users")) != nullptr, 120000);
        std::fprintf(stderr, "Users listed after %lld ms with %d items so far\n", static_cast<long long>(clock.elapsed()),
                     users->childCount());
        // Opened as an administrator opens it: its page lists what it holds
        // while the rest comes in.
        frame->GetTree()->setCurrentItem(users);
        const QString lastName = QString::fromStdString(UserName(kUsers - 3));
        // The server may list accounts of its own beside the file's.
        auto lastShown = [users] { return users->childCount() ? users->child(users->childCount() - 1)->text(0) : QString(); };
        auto shown = [&] {
            for (int i = users->childCount() - 1; i >= 0 && i >= users->childCount() - 4; --i)
                if (users->child(i)->text(0) == lastName) return true;
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(users->childCount() >= kUsers && shown(),
                                  qPrintable(QString("%1 users, the last %2").arg(users->childCount()).arg(lastShown())),
                                  120000);
        const qint64 filled = clock.elapsed();
        // The node's page counts every user and names the first of them.
        auto* list = qobject_cast<CChildListForm*>(frame->GetPageHost()->GetCurrentPage()->GetPageWindow());
        QVERIFY(list);
        const int total = users->childCount();
        QTRY_COMPARE(list->Summary()->text(), QString("\"Users\" holds %1 entries:").arg(total));
        QCOMPARE(list->List()->count(), int(CChildListForm::kMaxListed) + 1);
        QCOMPARE(list->List()->item(0)->text(), users->child(0)->text(0));
        const QString more = list->List()->item(list->List()->count() - 1)->text();
        QVERIFY2(more.endsWith(QString(" and %1 more").arg(total - CChildListForm::kMaxListed)), qPrintable(more));
        QTest::qWait(50);
        ticker.stop();
        qInfo("%d users shown after %lld ms; longest gap of the window thread's timer %lld ms", kUsers,
              static_cast<long long>(filled), static_cast<long long>(longestGap));

        // Find and select one user as usual: its page is made then.
        const QString farName = QString::fromStdString(UserName(kUsers * 7 / 9));
        const QString nextName = QString::fromStdString(UserName(kUsers * 7 / 9 + 1));
        const QList<QTreeWidgetItem*> found = frame->GetTree()->findItems(farName, Qt::MatchExactly | Qt::MatchRecursive);
        QCOMPARE(found.size(), 1);
        QTreeWidgetItem* nextItem = users->child(users->indexOfChild(found.front()) + 1);
        QVERIFY(nextItem && nextItem->text(0) == nextName);
        const COptionsPagePtr next = frame->FindPageOfItem(nextItem);
        // A listed user costs its record alone until it is shown: no tabs yet.
        auto* nextPage = dynamic_cast<CTabbedUserPropertiesPage*>(next.get());
        auto* farPage = dynamic_cast<CTabbedUserPropertiesPage*>(frame->FindPageOfItem(found.front()).get());
        QVERIFY(nextPage && farPage);
        QVERIFY(!nextPage->HasPageWindow() && nextPage->m_SubPages.empty());
        QVERIFY(!farPage->HasPageWindow() && farPage->m_SubPages.empty());
        frame->GetTree()->setCurrentItem(found.front());
        QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() &&
                    frame->GetPageHost()->GetCurrentPage()->GetName() == FromQString(farName));
        auto* page = dynamic_cast<CTabbedUserPropertiesPage*>(frame->GetPageHost()->GetCurrentPage().get());
        QVERIFY(page && page->GetTabWidget());
        QCOMPARE(page, farPage);
        QCOMPARE(page->GetTabWidget()->count(), 4);
        QVERIFY(!nextPage->HasPageWindow() && nextPage->m_SubPages.empty());
        QWidget* form = page->GetPageWindow();
        auto* login = Control<QLineEdit>(form, CGeneralUserPropertiesPage::kLogin);
        QVERIFY(login);
        QCOMPARE(login->text(), farName);

        // A new description and password; Apply saves this user alone.
        page->GetTabWidget()->setCurrentIndex(0);
        auto* description = Control<QPlainTextEdit>(form, CGeneralUserPropertiesPage::kDescription);
        QVERIFY(description);
        description->setPlainText("edited in a long list");
        auto* general = dynamic_cast<CGeneralUserPropertiesPage*>(page->GetSubPages().at(0).get());
        QVERIFY(general);
        general->OnPasswordFocusIn();
        QTest::keyClicks(Control<QLineEdit>(form, CGeneralUserPropertiesPage::kPassword), "n3w-Secret");
        general->OnPasswordFocusOut();
        frame->UpdateButtonState();
        QPushButton* apply = frame->GetPageHost()->GetButton(4);
        QVERIFY(apply->isEnabled());
        QCOMPARE(apply->toolTip(), QString("Save changes to %1.").arg(farName));
        QTest::mouseClick(apply, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(frame->GetStatusText(), QString("Updated settings for %1").arg(farName), 60000);
        const CServerEntry entry = Server();
        QCOMPARE(ToQString(Fetch(entry, farName).Description), QString("edited in a long list"));
        QCOMPARE(ToQString(Fetch(entry, nextName).Description), QString());
        QCOMPARE(Ftp(farName.toStdString(), "n3w-Secret"), QString("OK"));
        QCOMPARE(Ftp(farName.toStdString(), "pw"), QString("LOGIN-FAILED"));
        QCOMPARE(Ftp(nextName.toStdString(), "pw"), QString("OK"));
        // The same for a group: "Everyone" lists every user; its page is
        // made when it is selected.
        QTreeWidgetItem* groups = FindTopChild(server, "User Groups");
        QVERIFY(groups);
        QTreeWidgetItem* everyone = FindTopChild(groups, "Everyone");
        QVERIFY(everyone);
        auto* group = dynamic_cast<CTabbedUserGroupPropertiesPage*>(frame->FindPageOfItem(everyone).get());
        QVERIFY(group && !group->HasPageWindow() && group->m_SubPages.empty());
        QVERIFY(group->GetResource().UserNames.size() >= static_cast<size_t>(kUsers));  // and "anonymous"
        QElapsedTimer groupClock;
        groupClock.start();
        frame->GetTree()->setCurrentItem(everyone);
        QTRY_VERIFY_WITH_TIMEOUT(frame->GetPageHost()->GetCurrentPage().get() == group, 60000);
        qInfo("the group of every user shown after %lld ms", static_cast<long long>(groupClock.elapsed()));
        QVERIFY(group->GetTabWidget());
        QCOMPARE(group->GetTabWidget()->count(), 4);
        if (const char* dir = getenv("WEXA_SCREENSHOT_DIR")) {
            // The picture once the page host has laid out the new page.
            QTest::qWait(300);
            QDir().mkpath(dir);
            frame->grab().save(QString(dir) + "/users-long-list.png");
        }
        delete frame;
        GetCategoryList().clear();
    }
};

QTEST_MAIN(UsersScaleWindowTest)
#include "UsersScaleWindowTest.moc"
