// What opening the Users node of a server with 100,000 users costs, in the
// main window on the offscreen platform against a real instance: the time
// until the last user shows and the longest gap of a timer on the window
// thread meanwhile (goals: under 3 s, no gap over 200 ms); then one user is
// found and selected and its page shows. A benchmark, not run by ctest.
#include <algorithm>
#include <fstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/pages/ServerPropertiesPage.h"
#include "admin/pages/TabbedUserPages.h"
#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/kit/ControlIds.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const int kUsers = std::getenv("WEXA_USERS") ? std::atoi(std::getenv("WEXA_USERS")) : 100000;

std::string UserName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%06d", i);
    return name;
}

// The instance's Users.xml with the administrator, bob and kUsers - 2 more,
// all with one password digest (one key derivation, not 100,000).
void WriteUsers(const std::string& folder, const std::string& files) {
    const std::string digest = PasswordDigest("pw");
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
        QTest::qWait(50);
        ticker.stop();
        qInfo("%d users shown after %lld ms; longest gap of the window thread's timer %lld ms", kUsers,
              static_cast<long long>(filled), static_cast<long long>(longestGap));

        // Find and select one user as usual.
        const QString farName = QString::fromStdString(UserName(kUsers * 7 / 9));
        const QList<QTreeWidgetItem*> found = frame->GetTree()->findItems(farName, Qt::MatchExactly | Qt::MatchRecursive);
        QCOMPARE(found.size(), 1);
        frame->GetTree()->setCurrentItem(found.front());
        QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() &&
                    frame->GetPageHost()->GetCurrentPage()->GetName() == FromQString(farName));
        auto* page = dynamic_cast<CTabbedUserPropertiesPage*>(frame->GetPageHost()->GetCurrentPage().get());
        QVERIFY(page && page->GetTabWidget());
        delete frame;
        GetCategoryList().clear();
    }
};

QTEST_MAIN(UsersScaleWindowTest)
#include "UsersScaleWindowTest.moc"
