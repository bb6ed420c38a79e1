// The resource page templates, the tabbed user and group pages and the
// server node against a real server instance, on the offscreen platform
// (and under Xvfb for the pictures). Every request the pages send passes a
// small counting proxy, so the tests see what reached the instance.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLinkButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <atomic>
#include <fstream>
#include <numeric>

#include "admin/connections/RegisteredServer.h"
#include "admin/dialogs/AddSiteCommandDialog.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/connections/tests/WindowTestSupport.h"
#include "admin/pages/GeneralUserPropertiesPage.h"
#include "admin/pages/QuotaSubPage.h"
#include "admin/pages/IpRestrictionsPage.h"
#include "admin/pages/SecuritySettingsPage.h"
#include "admin/pages/ServerPropertiesPage.h"
#include "admin/pages/ServerStatusPage.h"
#include "admin/pages/SiteCommandsPage.h"
#include "admin/pages/TabbedUserPages.h"
#include "admin/pages/VirtualDirectoriesDialog.h"
#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/instances/LocalInstancesCategory.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/Logger.h"
#include "platform/proc/Password.h"
#include "platform/sys/Xml.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Null when there is no form, no control with the id, or one of another kind. Most tests use the
// result without a check, so an id must fit the form and the class asked for.
template <class W>
W* Control(QWidget* form, int id) {
    return form ? qobject_cast<W*>(plib::GetDlgItem(form, id)) : nullptr;
}

// The assertion entries written while the tests run.
class CAssertionLog : public plib::ILogEntryWriter {
public:
    // The level is only a lower bound, so the writer below also compares it and keeps nothing but
    // assertions.
    CAssertionLog() { SetMinLevel(plib::kLogAssertion); }
    void WriteEntry(const plib::CLogEntry& entry) override {
        if (entry.level == plib::kLogAssertion) Entries.push_back(entry.text.ToNarrow());
    }
    // The writer stays registered for the whole run. A test clears the list just before the step
    // it looks at, or it would also see entries of the tests before it.
    std::vector<std::string> Entries;
};

// Tabs of a test user page: one binds the name, one the description and
// the enabled flag, and refuses the description "refuse".
enum { kNameEdit = 5001, kDescriptionEdit = 5002, kEnabledCheck = 5003 };

// A template because user and group pages both use it: all it needs of a record is a Name.
template <class T>
class CNameTab : public CWexaFtpAdminResourcePage<T> {
public:
    using CWexaFtpAdminResourcePage<T>::CWexaFtpAdminResourcePage;
    TString GetName() override { return TString(u"Name"); }
    void CreatePageWindow() override {
        auto* form = new QWidget();
        auto* layout = new QVBoxLayout(form);
        auto* edit = new QLineEdit(form);
        plib::SetControlId(edit, kNameEdit);
        layout->addWidget(edit);
        this->SetPageWindow(form);
    }
    // One statement serves both directions: the state of the base class decides whether the edit
    // is filled from the field or the field is read from the edit. The explicit "this" is needed
    // because the base depends on T.
    void DoExchange(T& record) override { this->ProcessScalar(kNameEdit, record.Name); }
};

class CDetailsTab : public CWexaFtpAdminResourcePage<CPersistedUser> {
public:
    using CWexaFtpAdminResourcePage<CPersistedUser>::CWexaFtpAdminResourcePage;
    TString GetName() override { return TString(u"Details"); }
    void CreatePageWindow() override {
        auto* form = new QWidget();
        auto* layout = new QVBoxLayout(form);
        auto* edit = new QLineEdit(form);
        plib::SetControlId(edit, kDescriptionEdit);
        layout->addWidget(edit);
        auto* check = new QCheckBox(QString("Enabled"), form);
        plib::SetControlId(check, kEnabledCheck);
        layout->addWidget(check);
        SetPageWindow(form);
    }
    void DoExchange(CPersistedUser& record) override {
        ProcessScalar(kDescriptionEdit, record.Description);
        ProcessCheckBox(kEnabledCheck, record.IsEnabled);
    }
    // A false result stops the save of the whole tabbed page before anything is sent. The refused
    // text stays in the edit.
    bool Validate(CPersistedUser& record) override { return record.Description != TString(u"refuse"); }
};

// Both tabs work on one record, so an edit on either goes out with the same save. The tests count
// on the order: name at index 0, details at index 1.
class CTestUserPage : public CTabbedResourcePage<CPersistedUser> {
public:
    CTestUserPage(CServerEntry server, const CPersistedUser& user) : CTabbedResourcePage<CPersistedUser>(server, user) {
        AddSubPage(std::make_shared<CNameTab<CPersistedUser>>(server, user));
        AddSubPage(std::make_shared<CDetailsTab>(server, user));
    }
};

// The second tab is there only so that index 1 exists here too. If the tab remembered for users
// reached groups, this page would open on it.
class CTestGroupPage : public CTabbedResourcePage<CPersistedUserGroup> {
public:
    CTestGroupPage(CServerEntry server, const CPersistedUserGroup& group)
        : CTabbedResourcePage<CPersistedUserGroup>(server, group) {
        AddSubPage(std::make_shared<CNameTab<CPersistedUserGroup>>(server, group));
        AddSubPage(std::make_shared<CNameTab<CPersistedUserGroup>>(server, group));
    }
};

// A page with a form of its own, for the field bindings.
class CBindingPage : public CWexaFtpAdminResourcePage<CRuntimeServerSettings> {
public:
    // Without a server there is nothing to ask. The test gives the page a form and calls the
    // bindings itself, so the two overrides below have nothing to do.
    CBindingPage() : CWexaFtpAdminResourcePage<CRuntimeServerSettings>(nullptr, CRuntimeServerSettings()) {}
    void CreatePageWindow() override {}
    void DoExchange(CRuntimeServerSettings&) override {}
    // Sets by hand the two flags that tell the bindings the direction: true moves fields into
    // controls, false moves controls into fields.
    void Load(bool load) {
        m_InExchange = load;
        m_ExchangeToResource = !load;
    }
};

// A separator becomes "-", so one comparison covers the texts, their order and the grouping.
std::vector<std::string> MenuTexts(const CMenuEntryList& entries) {
    std::vector<std::string> texts;
    for (const auto& entry : entries) texts.push_back(entry.IsSeparator() ? std::string("-") : entry.Text.ToNarrow());
    return texts;
}

}  // namespace

class TabbedPagesWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    // Stands between the pages and the instance: Server() names its port and not the instance's
    // own, so each request of a page leaves a line in the log.
    QProcess m_proxy;
    int m_proxyPort = 0;
    std::string m_requestLog;
    std::string m_root;
    // Counts every login prompt of the run, the cancelled ones too. Tests compare it with a value
    // taken before and never with a fixed number.
    int m_prompts = 0;
    // While set, the prompt behaves as if the user had cancelled it. A test that sets it has to
    // clear it again, since all tests share the prompt.
    bool m_cancelPrompt = false;
    TString m_lastLoginText;
    std::shared_ptr<CAssertionLog> m_log = std::make_shared<CAssertionLog>();

    // Each call makes a new record with the same address. The login cache goes by address, so a
    // login given for one of them serves the others as well. Before initTestCase has run, the port
    // is still 0.
    CServerEntry Server() {
        auto server = std::make_shared<CRegisteredWexaFtpServer>();
        server->Name = u"localhost";
        server->ServerId = u"1";
        server->Address = plib::CInetAddress(TString(u"127.0.0.1"), m_proxyPort);
        return server;
    }

    // The request lines that reached the instance, "METHOD /path".
    std::vector<std::string> Requests() {
        // The log is read afresh on each call, so the result is a snapshot. Of "GET /settings
        // HTTP/1.1" there remains "GET /settings"; a line without that ending is kept whole.
        std::vector<std::string> lines;
        std::ifstream in(m_requestLog);
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.rfind(" HTTP/")));
        return lines;
    }
    std::vector<std::string> UserRequests() {
        std::vector<std::string> lines;
        for (const auto& line : Requests()) {
            // The leading blank ties the match to the start of the path, so requests to
            // /usergroups/ stay out. The listing "GET /users/" is in.
            if (line.find(" /users/") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    int Count(const std::string& request) {
        int n = 0;
        // Compares whole lines: "GET /users/" does not count the requests for single users.
        for (const auto& line : Requests()) n += line == request;
        return n;
    }

    // Reads the instance's own file and does not ask it, so a test sees what was really stored.
    std::string UsersXml() {
        std::ifstream in(m_instance.folder + "/Users.xml");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void ForgetLogins() {
        // With the cache empty, the next request has no login to send and has to go through the
        // prompt.
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        cache->clear();
    }

    // The task dialogs shown until the hook is changed; each is answered
    // with the command link or common button whose text starts with answer.
    QStringList m_dialogs;
    void AnswerDialogs(const QString& answer) {
        // The hook stays until it is replaced and holds a pointer to this object. Each test that
        // needs no more answers therefore sets an empty one when it is done.
        plib::CTaskDialog::SetShownHook([this, answer](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            // The buttons are noted in brackets behind the labels, in the order they are found, so
            // a test can also check which ones a dialog offers and how they are ordered.
            for (auto* button : dialog->findChildren<QAbstractButton*>()) text += "[" + button->text() + "]\n";
            m_dialogs << text;
            // An unexpected dialog is closed, so that the test goes on.
            for (const QString& choice : {answer, QString("OK")}) {
                for (auto* button : dialog->findChildren<QAbstractButton*>()) {
                    // The text is compared with its mnemonic mark. A caller writes "&Yes" for a
                    // button that carries one and "Yes" for a button without.
                    if (button->text().startsWith(choice)) {
                        button->click();
                        return;
                    }
                }
            }
            dialog->close();
        });
    }

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-tabbed-");
        // The folders are redirected before anything else runs, so that the test works on files of
        // its own and not on the settings of the user who runs it.
        setenv("WEXAFTP_USER_APPDATA", (m_root + "/user").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        UseAdministratorDataFolder();
        QVERIFY(m_instance.Start());
        m_requestLog = m_root + "/requests.log";
        const char* source = getenv("WEXA_SOURCE_DIR");
        QVERIFY(source);
        m_proxy.start("/usr/bin/python3", {QString(source) + "/admin/pages/tests/counting_proxy.py",
                                           QString::number(m_instance.adminPort), QString::fromStdString(m_requestLog)});
        // The proxy's first output is the port it was given. Server() is of use only once this has
        // been read.
        QVERIFY(m_proxy.waitForReadyRead(10000));
        m_proxyPort = m_proxy.readLine().trimmed().toInt();
        QVERIFY(m_proxyPort > 0);
        plib::CLogger::GetInstance()->AddWriter(m_log);
        // Stands in for the login dialog and always gives the login the instance accepts. It
        // counts and keeps the message before it looks at the cancel flag, so a cancelled prompt
        // leaves its trace too.
        SetCredentialsPrompt([this](CRegisteredWexaFtpServer& record, const TString& message, bool& remember) {
            ++m_prompts;
            m_lastLoginText = message;
            if (m_cancelPrompt) return false;
            record.UserName = u"admin";
            record.Password = u"pw";
            remember = false;
            return true;
        });
    }

    void cleanupTestCase() {
        // Both hooks hold a pointer to this object, so they go first. The folder goes last,
        // because the running proxy still writes its log there.
        plib::CTaskDialog::SetShownHook({});
        SetCredentialsPrompt({});
        m_proxy.kill();
        m_proxy.waitForFinished();
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // Expanding the node fetches the settings first, then builds the
    // categories and the menu; a category lists its pages when asked.
    void serverNodeBuildsCategoriesAndMenu() {
        auto node = std::make_shared<CTabbedServerPropertiesPage>(Server(), true);
        // The menu depends on what LoadChildren found out, so a node that was never expanded
        // offers nothing.
        QVERIFY(node->GetContextMenuEntries().empty());  // never expanded
        QVERIFY(!node->LoadChildrenOnAdd());
        QCOMPARE(node->GetImage(), 143);
        // This hook is static and serves all server nodes. It is set here to see where its entry
        // lands in the menu, and cleared at the end so that other tests do not get it.
        CTabbedServerPropertiesPage::ServerListEntries() = [](const CServerEntry& server, bool local, const COptionsPageWeak&) {
            return CMenuEntryList{CMenuEntry(TString(local ? u"Delete server" : u"Remove registration"), server->Name, [] {})};
        };
        // Earlier tests have left requests in the same log. Only what comes after this point is
        // compared.
        const size_t before = Requests().size();
        COptionsPageList children;
        QVERIFY(node->LoadChildren(children));
        // The settings first; the server-wide SITE commands page reads its
        // group as it is made.
        const std::vector<std::string> sent = Requests();
        QCOMPARE((std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end())),
                 (std::vector<std::string>{"GET /settings", "GET /usergroups/Everyone"}));
        // The positions matter beyond this test: another one takes the users category from index
        // 3.
        QCOMPARE(children.size(), size_t(8));
        // Status and Security first; the status page belongs to "Users".
        QVERIFY(dynamic_cast<CServerStatusPage*>(children[0].get()));
        QCOMPARE(children[0]->GetName().ToNarrow(), std::string("Status"));
        QCOMPARE(children[0]->GetImage(), 160);
        QCOMPARE(children[0]->Parent.lock(), children[3]);
        QVERIFY(dynamic_cast<CSecuritySettingsDialog*>(children[1].get()));
        QCOMPARE(children[1]->GetName().ToNarrow(), std::string("Security"));
        QCOMPARE(children[1]->GetImage(), 156);
        QCOMPARE(children[2]->GetName().ToNarrow(), std::string("File Permissions"));
        QCOMPARE(children[2]->GetImage(), 165);
        QCOMPARE(children[3]->GetName().ToNarrow(), std::string("Users"));
        QCOMPARE(children[3]->GetImage(), 147);
        QCOMPARE(children[4]->GetName().ToNarrow(), std::string("User Groups"));
        QCOMPARE(children[4]->GetImage(), 164);
        QCOMPARE(children[5]->GetName().ToNarrow(), std::string("Access Points"));
        QCOMPARE(children[5]->GetImage(), 146);
        QCOMPARE(children[6]->GetName().ToNarrow(), std::string("SITE Commands"));
        QCOMPARE(children[6]->GetImage(), 160);
        QVERIFY(dynamic_cast<CSiteCommandsPage<CPersistedUserGroup>*>(children[6].get()));
        QCOMPARE(children[7]->GetName().ToNarrow(), std::string("Virtual Directories"));
        QCOMPARE(children[7]->GetImage(), 160);
        QVERIFY(dynamic_cast<CVirtualDirectoriesDialog*>(children[7].get()));
        // The entry of the hook stands behind the separator, between the commands that need the
        // server and "Disconnect".
        QCOMPARE(MenuTexts(node->GetContextMenuEntries()),
                 (std::vector<std::string>{"Refresh", "Add user", "Add group", "Add access point", "-", "Delete server",
                                           "Disconnect"}));
        QCOMPARE(node->GetContextMenuEntries()[0].Hint.ToNarrow(), std::string("Reload the server info"));
        QCOMPARE(node->GetContextMenuEntries()[6].Hint.ToNarrow(), std::string("Disconnect from this server"));

        COptionsPageList users;
        QVERIFY(children[3]->LoadChildren(users));
        QCOMPARE(Count("GET /users/"), 1);
        // The built-in users in name order ("anonymous" is the server's own);
        // the machine's accounts may come too, with their own icon and no
        // "Remove user".
        std::vector<std::string> builtIn;
        for (const auto& user : users) {
            auto* page = dynamic_cast<CTabbedUserPropertiesPage*>(user.get());
            QVERIFY(page);
            const bool own = page->GetResource().AccountType == TString(u"Built-in");
            if (own) builtIn.push_back(page->GetName().ToNarrow());
            QCOMPARE(page->GetImage(), own ? 144 : 154);
            QCOMPARE(MenuTexts(page->GetContextMenuEntries()),
                     own ? (std::vector<std::string>{"Add user", "Remove user"}) : (std::vector<std::string>{"Add user"}));
        }
        // The names are joined only for the message of a failure. The comparison itself also
        // covers their order.
        QVERIFY2(builtIn == (std::vector<std::string>{"admin", "anonymous", "bob"}), qPrintable(QString::fromStdString(
                     std::accumulate(builtIn.begin(), builtIn.end(), std::string(), [](auto a, auto b) { return a + b + ","; }))));
        children[3]->RefreshChildren = [] { return true; };  // as in a tree
        QCOMPARE(MenuTexts(children[3]->GetContextMenuEntries()), (std::vector<std::string>{"Add user", "Refresh"}));
        COptionsPageList groups;
        QVERIFY(children[4]->LoadChildren(groups));
        QCOMPARE(groups.size(), size_t(2));
        QCOMPARE(groups[0]->GetName().ToNarrow(), std::string("Administrators"));
        QCOMPARE(MenuTexts(groups[0]->GetContextMenuEntries()), (std::vector<std::string>{"Add group"}));
        QCOMPARE(MenuTexts(groups[1]->GetContextMenuEntries()), (std::vector<std::string>{"Add group"}));

        // "Disconnect" forgets the login and collapses the node.
        int collapsed = 0;
        node->CollapseAndReset = [&] { ++collapsed; };
        QString status;
        node->ShowStatusText = [&](const TString& text) { status = ToQString(text); };
        // "Disconnect" is the last entry, and its handler is called directly, as the menu would
        // call it.
        node->GetContextMenuEntries().back().Handler();
        QCOMPARE(collapsed, 1);
        QCOMPARE(status, QString("Disconnected from localhost"));
        // Until it is expanded again it offers nothing that needs the login.
        QCOMPARE(MenuTexts(node->GetContextMenuEntries()), (std::vector<std::string>{"Delete server"}));
        const int prompts = m_prompts;
        children.clear();
        QVERIFY(node->LoadChildren(children));
        // The login was forgotten, so loading again asks for it, and once is enough for all the
        // requests that follow.
        QCOMPARE(m_prompts, prompts + 1);

        // An unreachable server keeps only its server-list entries.
        auto gone = Server();
        // No one listens on this port, so the request fails without any answer.
        gone->Address = plib::CInetAddress(TString(u"127.0.0.1"), FreePort());
        gone->ServerId = TString();  // a registered remote server: no offer to start a service
        auto unreachable = std::make_shared<CTabbedServerPropertiesPage>(gone, false);
        m_dialogs.clear();
        AnswerDialogs("OK");
        children.clear();
        QVERIFY(!unreachable->LoadChildren(children));
        plib::CTaskDialog::SetShownHook({});
        QVERIFY(children.empty());
        QCOMPARE(MenuTexts(unreachable->GetContextMenuEntries()), (std::vector<std::string>{"Remove registration"}));
        QCOMPARE(m_dialogs.size(), 1);
        QVERIFY2(m_dialogs[0].contains("Could not get settings."), qPrintable(m_dialogs[0]));
        QVERIFY(!m_dialogs[0].contains("Start the service"));

        // A server that answers with a whole error page: the message gives a
        // few lines of its text, no markup, and fits on the screen.
        QProcess page;
        // The page has 400 lines, far more than a dialog can show, and a style block whose "p{}"
        // is text to a reader that merely strips tags.
        page.start("/usr/bin/python3", {"-c",
            "import http.server, socketserver\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        body = ('<html><head><style>p{}</style></head><body>' + '<p>Proxy error line</p>\\n' * 400"
            " + '</body></html>').encode()\n"
            "        self.send_response(502); self.send_header('Content-Length', str(len(body))); self.end_headers()\n"
            "        self.wfile.write(body)\n"
            "    def log_message(self, *a): pass\n"
            "s = socketserver.TCPServer(('127.0.0.1', 0), H)\n"
            "print(s.server_address[1], flush=True)\n"
            "s.serve_forever()\n"});
        QVERIFY(page.waitForReadyRead(10000));
        auto html = Server();
        html->Address = plib::CInetAddress(TString(u"127.0.0.1"), page.readLine().trimmed().toInt());
        html->ServerId = TString();
        auto failing = std::make_shared<CTabbedServerPropertiesPage>(html, false);
        int height = 0;
        QString shown;
        // This hook replaces the usual one because it has to measure the dialog. The click is put
        // off until the hook has returned, so the height is taken while the dialog still stands.
        plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
            height = dialog->frameGeometry().height();
            for (auto* label : dialog->findChildren<QLabel*>()) shown += label->text() + "\n";
            for (auto* button : dialog->findChildren<QAbstractButton*>())
                if (button->text().remove('&') == "OK") QTimer::singleShot(0, button, &QAbstractButton::click);
        });
        children.clear();
        QVERIFY(!failing->LoadChildren(children));
        plib::CTaskDialog::SetShownHook({});
        page.kill();
        page.waitForFinished();
        QVERIFY2(shown.contains("Could not get settings."), qPrintable(shown));
        QVERIFY2(shown.contains("Proxy error line") && !shown.contains("<p>") && !shown.contains("p{}"), qPrintable(shown));
        // Counts how often the line shows up in the dialog: of the 400 at most eight may be left.
        QVERIFY2(shown.count("Proxy error line") <= 8, qPrintable(shown));
        QVERIFY(height > 0);
        QVERIFY2(height < 600, qPrintable(QString::number(height)));
        CTabbedServerPropertiesPage::ServerListEntries() = nullptr;
    }

    // The shell's list of local instances makes server nodes that expand
    // into these categories, with the local server's menu.
    void localInstancesCategoryBuildsExpandingServerNodes() {
        const std::string common = m_instance.root + "/data";
        // The list of local instances is read from this file; its single item is what makes the
        // category return a single node.
        WriteFile(common + "/WexaFtp/Server/Instances.xml", "<Root><Item>1</Item></Root>");
        // Set only around the call that lists the nodes, so that nothing later in the run reads
        // its common data from here.
        setenv("WEXAFTP_COMMON_APPDATA", common.c_str(), 1);
        CLocalInstancesCategry category;
        const COptionsPageList nodes = category.GetChildPages();
        unsetenv("WEXAFTP_COMMON_APPDATA");
        QCOMPARE(nodes.size(), size_t(1));
        auto* node = dynamic_cast<CTabbedServerPropertiesPage*>(nodes[0].get());
        QVERIFY(node);
        QVERIFY(node->IsLocalInstance());
        QCOMPARE(node->GetName().ToNarrow(), std::string("localhost"));
        COptionsPageList children;
        QVERIFY(node->LoadChildren(children));
        QCOMPARE(children.size(), size_t(8));
        const std::vector<std::string> menu = MenuTexts(node->GetContextMenuEntries());
        // Only its presence is checked, while the first five entries and the last one are compared
        // at fixed places.
        QVERIFY(std::find(menu.begin(), menu.end(), "Delete server") != menu.end());
        QCOMPARE(menu.back(), std::string("Disconnect"));
        QCOMPARE((std::vector<std::string>(menu.begin(), menu.begin() + 5)),
                 (std::vector<std::string>{"Refresh", "Add user", "Add group", "Add access point", "-"}));
        // Both hooks are static and would go on adding their entries to the server nodes of the
        // tests that follow.
        CTabbedServerPropertiesPage::ServerListEntries() = nullptr;
        CTabbedServerPropertiesPage::AddServerEntries() = nullptr;
    }

    // What the pages of the categories offer, without a server.
    void userAndGroupPagesOfferTheirCommands() {
        struct Case {
            const char16_t* accountType;
            int icon;
            std::vector<std::string> menu;
        };
        // The third case fixes that case counts: "built-in" is not "Built-in", so it gets the
        // other image and no "Remove user".
        for (const Case& c : {Case{u"Built-in", 144, {"Add user", "Remove user"}}, Case{u"Windows", 154, {"Add user"}},
                              Case{u"built-in", 154, {"Add user"}}}) {
            CPersistedUser user;
            user.Name = u"someone";
            user.AccountType = c.accountType;
            CTabbedUserPropertiesPage page(Server(), user);
            QCOMPARE(page.GetImage(), c.icon);
            QCOMPARE(MenuTexts(page.GetContextMenuEntries()), c.menu);
            QCOMPARE(page.GetKindText().ToNarrow(), std::string("user"));
        }
        // Names are compared with their case here too: "Everyone" cannot be removed, but a group
        // called "everyone" can.
        for (const auto& [name, removable] : std::vector<std::pair<const char16_t*, bool>>{
                 {u"Everyone", false}, {u"Administrators", false}, {u"everyone", true}, {u"Staff", true}}) {
            CPersistedUserGroup group;
            group.Name = name;
            CTabbedUserGroupPropertiesPage page(Server(), group);
            QCOMPARE(page.GetImage(), 164);
            const CMenuEntryList entries = page.GetContextMenuEntries();
            QCOMPARE(entries.size(), size_t(removable ? 2 : 1));
            QCOMPARE(entries[0].Hint.ToNarrow(), std::string("Add a new user group"));
            if (removable) QCOMPARE(entries[1].Hint.ToNarrow(), std::string("Remove selected user group"));
        }
    }

    // A page from a listing shows its record without a request; each later
    // refresh is one GET and each save one PUT of the whole record; a
    // rename goes to the old name and relabels the node.
    void tabbedPageFetchesOnceAndSavesOnce() {
        CPersistedUser listed;
        {
            CHttpResource<CPersistedUser> resource = GetHttpResource<CPersistedUser>(GetServerAddress(Server()));
            // Fetches the record the way a listing would deliver it. The request goes through the
            // proxy as well, so the count used below is taken only after it.
            QCOMPARE(resource.Get(TString(u"bob"), listed), 200);
        }
        auto page = std::make_shared<CTestUserPage>(Server(), listed);
        TString relabelled;
        int saved = 0;
        // The two hooks stand in for the tree: one receives a new label for the node, the other is
        // counted to see that a save was reported.
        page->SetTreeText = [&](const TString& text) { relabelled = text; };
        page->InvalidateAll = [&] { ++saved; };
        page->CreatePageWindow();
        QWidget* form = page->GetPageWindow();
        const int gets = Count("GET /users/bob");
        // The page was made with a full record, so its first load and its first showing use that
        // and send nothing. The next Reload does go to the server.
        page->Reload();
        page->OnShow();
        QCOMPARE(Count("GET /users/bob"), gets);
        QCOMPARE(Control<QTabWidget>(form, 1072)->count(), 2);
        QCOMPARE(Control<QLineEdit>(form, kNameEdit)->text(), QString("bob"));
        QVERIFY(Control<QCheckBox>(form, kEnabledCheck)->isChecked());
        QVERIFY(!page->IsModified());
        page->Reload();
        QCOMPARE(Count("GET /users/bob"), gets + 1);

        Control<QLineEdit>(form, kDescriptionEdit)->setText("edited");
        QVERIFY(page->IsModified());
        QVERIFY(page->Save());
        QCOMPARE(Count("PUT /users/bob"), 1);
        // A save is not followed by a fetch: the page goes on with the record it has just sent.
        QCOMPARE(Count("GET /users/bob"), gets + 1);
        QCOMPARE(saved, 1);
        // The name did not change, so the node's label is left alone.
        QVERIFY(relabelled.IsEmpty());
        QVERIFY(UsersXml().find("<Description>edited</Description>") != std::string::npos);
        QVERIFY(!page->IsModified());

        // A tab that refuses the record comes to front; nothing is sent.
        Control<QTabWidget>(form, 1072)->setCurrentIndex(0);
        Control<QLineEdit>(form, kDescriptionEdit)->setText("refuse");
        const size_t sent = Requests().size();
        QVERIFY(!page->Save());
        QCOMPARE(Requests().size(), sent);
        QCOMPARE(Control<QTabWidget>(form, 1072)->currentIndex(), 1);
        QCOMPARE(Control<QLineEdit>(form, kDescriptionEdit)->text(), QString("refuse"));
        // A valid text again, or the next save would be refused for the same reason.
        Control<QLineEdit>(form, kDescriptionEdit)->setText("edited");

        Control<QLineEdit>(form, kNameEdit)->setText("robert");
        QVERIFY(page->Save());
        // The record in the body is already called "robert", but the address still has to be the
        // name the server knows. So this is the second PUT to "bob".
        QCOMPARE(Count("PUT /users/bob"), 2);
        QCOMPARE(relabelled.ToNarrow(), std::string("robert"));
        QCOMPARE(page->GetName().ToNarrow(), std::string("robert"));
        QVERIFY(UsersXml().find("<Name>robert</Name>") != std::string::npos);
        QVERIFY(UsersXml().find("<Name>bob</Name>") == std::string::npos);

        // "Reset" puts the server's record back on every tab with one GET.
        Control<QLineEdit>(form, kDescriptionEdit)->setText("dropped");
        page->Reload();
        // From now on the page asks for the new name, which shows that a successful save also
        // moves the name used for requests.
        QCOMPARE(Count("GET /users/robert"), 1);
        QCOMPARE(Control<QLineEdit>(form, kDescriptionEdit)->text(), QString("edited"));
        QVERIFY(!page->IsModified());

        // Back to the old name for the other tests.
        Control<QLineEdit>(form, kNameEdit)->setText("bob");
        QVERIFY(page->Save());
    }

    // Edits survive leaving the page; coming back shows them.
    void workingCopyKeepsEditsWhileAway() {
        CPersistedUser user;
        user.Name = u"admin";
        auto page = std::make_shared<CTestUserPage>(Server(), user);
        page->CreatePageWindow();
        QVERIFY(page->Refresh());
        QWidget* form = page->GetPageWindow();
        Control<QLineEdit>(form, kDescriptionEdit)->setText("typed");
        // Leaving takes the edits into the page's working copy. The record is not new, so no
        // question is asked and nothing is sent.
        QVERIFY(page->CanLeave());
        // This text stands only in the control. It is put there to show that OnShow fills the form
        // from the working copy, which still says "typed".
        Control<QLineEdit>(form, kDescriptionEdit)->setText("something else");
        page->OnShow();
        QCOMPARE(Control<QLineEdit>(form, kDescriptionEdit)->text(), QString("typed"));
        QVERIFY(page->IsModified());
    }

    // A record added here and never saved: the leave prompt's three answers.
    void newRecordAsksBeforeLeaving() {
        CPersistedUser bob;
        bob.Name = u"bob";
        // New pages are added through an existing one. AddResource passes them to that page's
        // parent, which here is a bare category with a hook in place of a tree.
        auto anchor = std::make_shared<CTestUserPage>(Server(), bob);
        auto category = std::make_shared<COptionsCategory>(TString(u"Users"), nullptr);
        COptionsPagePtr added;
        category->AddChild = [&](const COptionsPagePtr& page) { added = page; };
        // A page refers to its parent weakly, so the local variable has to keep the category alive
        // for the length of the test.
        anchor->Parent = category;
        CPersistedUser fresh;
        fresh.Name = u"New user";
        fresh.Password = TString(PasswordDigest("carol-pw"));
        auto page = std::make_shared<CTestUserPage>(Server(), fresh);
        anchor->AddResource(page);
        QCOMPARE(added, COptionsPagePtr(page));
        QVERIFY(page->m_IsNew);
        int removed = 0;
        page->RemoveFromTree = [&] { ++removed; };
        page->CreatePageWindow();
        const size_t sent = Requests().size();
        // The server does not know a new record yet, so there is nothing to fetch: the page shows
        // the record it was made with.
        QVERIFY(page->Refresh());
        QCOMPARE(Requests().size(), sent);
        QCOMPARE(Control<QLineEdit>(page->GetPageWindow(), kNameEdit)->text(), QString("New user"));
        // Modified from the start, without a single edit, since none of it is stored yet.
        QVERIFY(page->IsModified());

        m_dialogs.clear();
        AnswerDialogs("Cancel");
        QVERIFY(!page->CanLeave());
        QCOMPARE(removed, 0);
        QCOMPARE(m_dialogs.size(), 1);  // asked once, not once per tab
        QVERIFY2(m_dialogs[0].contains("Save changes"), qPrintable(m_dialogs[0]));
        QVERIFY(m_dialogs[0].contains("The item was added but not saved. Commit changes?"));
        QVERIFY(m_dialogs[0].indexOf("[Yes") < m_dialogs[0].indexOf("[No") &&
                m_dialogs[0].indexOf("[No") < m_dialogs[0].indexOf("[Cancel"));
        AnswerDialogs("No");
        // "No" drops the record and takes its page out of the tree. The result is false all the
        // same, because there is no page left to leave.
        QVERIFY(!page->CanLeave());
        QCOMPARE(removed, 1);
        QCOMPARE(Requests().size(), sent);

        // The test still holds the dropped page and goes on with it, to try the third answer.
        Control<QLineEdit>(page->GetPageWindow(), kNameEdit)->setText("carol");
        AnswerDialogs("Yes");
        QVERIFY2(page->CanLeave(), qPrintable(m_dialogs.join("|")));
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(Requests().size(), sent + 1);
        // A record that was never saved has no old name, so it goes straight to the name typed in.
        QCOMPARE(Requests().back(), std::string("PUT /users/carol"));
        QVERIFY(!page->m_IsNew);
        QVERIFY(UsersXml().find("<Name>carol</Name>") != std::string::npos);

        // Removing a record that was never saved asks nothing and sends nothing.
        auto other = std::make_shared<CTestUserPage>(Server(), fresh);
        anchor->AddResource(other);
        other->RemoveFromTree = [&] { ++removed; };
        QVERIFY(other->Remove());
        // One removal came from the answer "No" and one from here. The saved page below makes it
        // three.
        QCOMPARE(removed, 2);
        QCOMPARE(Requests().size(), sent + 1);

        // Removing a saved one asks, then deletes it on the server.
        page->RemoveFromTree = [&] { ++removed; };
        AnswerDialogs("&No");
        // With "No" the page stays, and the removal counter checked below does not move.
        QVERIFY(!page->Remove());
        AnswerDialogs("&Yes");
        QVERIFY(page->Remove());
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(removed, 3);
        QCOMPARE(Requests().back(), std::string("DELETE /users/carol"));
        QVERIFY(UsersXml().find("<Name>carol</Name>") == std::string::npos);
    }

    // A refused login brings the prompt with the server's answer; cancelling
    // it ends the fetch or the listing at once.
    void refusedLoginPromptsAndCancelEnds() {
        CPersistedUser bob;
        bob.Name = u"bob";
        auto page = std::make_shared<CTestUserPage>(Server(), bob);
        page->CreatePageWindow();
        {
            plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
            CRegisteredWexaFtpServer wrong;
            wrong.UserName = u"admin";
            wrong.Password = u"wrong";
            (*cache)[GetServerAddress(Server())] = wrong;
        }
        const int prompts = m_prompts;
        const int gets = Count("GET /users/bob");
        m_cancelPrompt = true;
        // One request is refused, one prompt is cancelled, and that ends it: no second try with
        // the same login and no second question.
        QVERIFY(!page->Refresh());
        QCOMPARE(m_prompts, prompts + 1);
        QCOMPARE(Count("GET /users/bob"), gets + 1);
        QVERIFY(!m_lastLoginText.IsEmpty());  // the server's answer to the refused login

        auto node = std::make_shared<CTabbedServerPropertiesPage>(Server(), true);
        COptionsPageList listed;
        QVERIFY(!node->ListUsers(listed));  // cancelled at once
        QCOMPARE(m_prompts, prompts + 2);
        m_cancelPrompt = false;

        // Answered: the fetch is repeated with the new login.
        {
            // Puts the wrong login back, so that the first request is refused again whatever the
            // cancelled prompts have left in the cache.
            plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
            CRegisteredWexaFtpServer wrong;
            wrong.UserName = u"admin";
            wrong.Password = u"wrong";
            (*cache)[GetServerAddress(Server())] = wrong;
        }
        QVERIFY(page->Refresh());
        QCOMPARE(m_prompts, prompts + 3);
        // One request from the cancelled fetch, then two from this one: the refused one and its
        // repetition with the new login. The listing in between asked for another path and does
        // not count.
        QCOMPARE(Count("GET /users/bob"), gets + 3);
    }

    // A listing answered with an error shows the reason, forgets the login
    // and lists again after a new login; cancelling that login ends it.
    void listingErrorShowsTheReasonAndAsksAgain() {
        // Atomic because the server's handler does not run on the test's thread, while the test
        // sets the counter back further down.
        std::atomic<int> listings{0};
        LoopbackServer server([&](int fd) {
            // Several requests may come over one connection, so the handler goes on until there is
            // nothing more to read.
            for (std::string request; !(request = ReadRequest(fd)).empty();) {
                if (listings++ == 0) {
                    SendAll(fd, Reply("503 Busy", "The server is busy."));
                } else {
                    SendAll(fd, Reply("200 OK", "<Root><Resource><Name>zoe</Name></Resource></Root>"));
                }
            }
        });
        auto entry = Server();
        entry->Address = plib::CInetAddress(TString(u"127.0.0.1"), server.port);
        auto node = std::make_shared<CTabbedServerPropertiesPage>(entry, false);
        const int prompts = m_prompts;
        m_dialogs.clear();
        AnswerDialogs("OK");
        COptionsPageList users;
        // A busy server does not make the listing fail. After the message is closed and a login
        // given, the second request brings the user.
        QVERIFY(node->ListUsers(users));
        QCOMPARE(m_dialogs.size(), 1);
        QVERIFY2(m_dialogs[0].contains("Error connecting to server:\r\nThe server is busy."), qPrintable(m_dialogs[0]));
        // The server has a port of its own, for which no login is known yet, so the first prompt
        // comes even before the error.
        QCOMPARE(m_prompts, prompts + 2);  // the first login, then the one after the error
        QCOMPARE(users.size(), size_t(1));
        QCOMPARE(users[0]->GetName().ToNarrow(), std::string("zoe"));
        QCOMPARE(entry->UserName.ToNarrow(), std::string("admin"));  // taken from the login

        // Makes the next listing the failing one again. The login is known by now, so the prompt
        // that gets cancelled is the one after the error.
        listings = 0;
        m_cancelPrompt = true;
        users.clear();
        QVERIFY(!node->ListUsers(users));
        m_cancelPrompt = false;
        plib::CTaskDialog::SetShownHook({});
        // The list was not cleared in between: one dialog for each of the two errors.
        QCOMPARE(m_dialogs.size(), 2);
        QVERIFY(users.empty());
        server.Close();
    }

    // An answer 200 without the record is a failed fetch: the page says so
    // and keeps what it showed.
    void answerWithoutTheRecordIsAFailedFetch() {
        LoopbackServer server([&](int fd) {
            for (std::string request; !(request = ReadRequest(fd)).empty();)
                SendAll(fd, Reply("200 OK", "<Root></Root>"));
        });
        auto entry = Server();
        entry->Address = plib::CInetAddress(TString(u"127.0.0.1"), server.port);
        entry->ServerId = TString();
        CPersistedUser bob;
        bob.Name = u"bob";
        bob.Description = u"as shown";
        auto page = std::make_shared<CTestUserPage>(entry, bob);
        page->CreatePageWindow();
        QVERIFY(page->Refresh());  // the record it was made with
        m_dialogs.clear();
        AnswerDialogs("OK");
        // Now the page asks the server. The status alone would pass for success; the missing
        // record is what makes the fetch fail.
        QVERIFY(!page->Refresh());
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(m_dialogs.size(), 1);
        QVERIFY2(m_dialogs[0].contains("Could not get bob."), qPrintable(m_dialogs[0]));
        // Both the record and the form are checked, since a failed fetch could empty either one by
        // itself.
        QCOMPARE(page->GetResource().Description.ToNarrow(), std::string("as shown"));
        QCOMPARE(Control<QLineEdit>(page->GetPageWindow(), kDescriptionEdit)->text(), QString("as shown"));
        server.Close();
    }

    // Tabs: the remembered tab is one per record type; a change to a tab
    // that does not exist is logged and does nothing.
    void tabChangesAndTheirAssertions() {
        CPersistedUser bob;
        bob.Name = u"bob";
        auto first = std::make_shared<CTabbedUserPropertiesPage>(Server(), bob);
        auto second = std::make_shared<CTabbedUserPropertiesPage>(Server(), bob);
        CPersistedUserGroup admins;
        admins.Name = u"Administrators";
        auto group = std::make_shared<CTestGroupPage>(Server(), admins);
        // The casts give the list one element type: the three pages are of two classes, which
        // share this interface.
        for (IOptionsPage* page : {static_cast<IOptionsPage*>(first.get()), static_cast<IOptionsPage*>(second.get()),
                                   static_cast<IOptionsPage*>(group.get())})
            page->CreatePageWindow();
        // The remembered tab is static, so an earlier test may have left another value.
        LastSelectedTab<CPersistedUserGroup>() = 0;
        first->OnShow();
        // Goes through the tab control, as a click would. The page hears of the change from it and
        // remembers the tab for its record type.
        first->GetTabWidget()->setCurrentIndex(1);
        QCOMPARE(LastSelectedTab<CPersistedUser>(), 1);
        second->OnShow();
        QCOMPARE(second->GetTabWidget()->currentIndex(), 1);
        group->OnShow();
        QCOMPARE(group->GetTabWidget()->currentIndex(), 0);

        m_log->Entries.clear();
        // The arguments are the old tab and the new one. The page has four tabs, so 9 is past the
        // end. The -1 in the next call becomes 4294967295 as unsigned, so one comparison catches
        // both.
        first->OnTabChange(1, 9);
        first->OnTabChange(0, -1);
        QCOMPARE(m_log->Entries, (std::vector<std::string>(
                                      2, "CTabbedResourcePage<struct CPersistedUser>::OnTabChange "
                                         "(unsigned)NewIndex < m_SubPages.size()")));
        QCOMPARE(LastSelectedTab<CPersistedUser>(), 1);
        // An old index of -1 is allowed, unlike a new one: the change takes effect and nothing is
        // logged.
        first->OnTabChange(-1, 0);  // from no tab: nothing to hide
        QCOMPARE(LastSelectedTab<CPersistedUser>(), 0);
        QCOMPARE(m_log->Entries.size(), size_t(2));

        // A tab added later gets its tab at once; without a window it gets none.
        const int tabs = first->GetTabWidget()->count();
        // The page already has a window, so the tab control grows at once. The new tab comes last,
        // at the index that was the count before.
        first->AddSubPage(std::make_shared<CDetailsTab>(Server(), bob));
        QCOMPARE(first->GetTabWidget()->count(), tabs + 1);
        QCOMPARE(first->GetTabWidget()->tabText(tabs), QString("Details"));
        auto windowless = std::make_shared<CTestUserPage>(Server(), bob);
        m_log->Entries.clear();
        // The sub page exists, but there is no window to put a tab into. The call logs that and
        // returns.
        windowless->AddPageToGui(windowless->GetSubPages().front());
        QCOMPARE(m_log->Entries,
                 (std::vector<std::string>{"CTabbedResourcePage<struct CPersistedUser>::AddPageToGui IsWindow(*this)"}));

        // Added with neither a sibling handler nor a parent: kept, logged.
        m_log->Entries.clear();
        windowless->AddResource(std::make_shared<CTestUserPage>(Server(), bob));
        // The page is kept although it could not be shown anywhere, so the new record is not lost.
        QCOMPARE(windowless->m_AddedPages.size(), size_t(1));
        QCOMPARE(m_log->Entries,
                 (std::vector<std::string>{"CWexaFtpAdminResourcePage<struct CPersistedUser>::AddResource Parent"}));
    }

    // The bindings in both directions, and what they log for a control of
    // the wrong kind.
    void bindingsMoveFieldsBothWays() {
        CBindingPage page;
        auto* form = new QWidget();
        page.SetPageWindow(form);
        auto* check = new QCheckBox(form);
        plib::SetControlId(check, 1);
        auto* edit = new QLineEdit(form);
        plib::SetControlId(edit, 2);
        auto* combo = new QComboBox(form);
        plib::SetControlId(combo, 3);
        combo->addItems({"Plain FTP", "FTPS", "SFTP"});
        int clicks = 0;
        // "clicked" is not sent when code calls setChecked, so what this counts are the clicks
        // that a binding reports.
        QObject::connect(check, &QCheckBox::clicked, form, [&] { ++clicks; });

        struct Case {
            bool checked;
            const char* text;
            int stored;
        };
        // An unticked box stores -1 whatever the edit says. A ticked one stores the number at the
        // start of the text: "7x" gives 7 and an empty text 0.
        for (const Case& c : {Case{false, "25", -1}, Case{true, "", 0}, Case{true, "25", 25}, Case{true, "7x", 7}}) {
            check->setChecked(c.checked);
            edit->setText(c.text);
            // None of the cases stores 99, so a binding that leaves the field untouched cannot
            // pass.
            int field = 99;
            page.Load(false);
            page.ProcessCheckBoxedScalar(1, 2, field);
            QCOMPARE(field, c.stored);
        }
        int off = -1;
        edit->setText("12");
        // The other direction: the last case left the box ticked, so loading -1 really has to
        // clear it.
        page.Load(true);
        page.ProcessCheckBoxedScalar(1, 2, off);
        QVERIFY(!check->isChecked());
        QCOMPARE(edit->text(), QString("12"));  // left as it was
        QCOMPARE(clicks, 1);                     // reported like a click
        int on = 40;
        // Any value other than -1 ticks the box and is written into the edit.
        page.ProcessCheckBoxedScalar(1, 2, on);
        QVERIFY(check->isChecked());
        QCOMPARE(edit->text(), QString("40"));

        // Qt sends this signal only when a user picks an item. A binding that selects one has to
        // report it itself, so that a page can react to a loaded value as it does to a choice.
        QSignalSpy activated(combo, &QComboBox::activated);
        TString kind(u"ftps");
        page.ProcessComboBox(3, kind);
        // The match ignores case: "ftps" selects the second item. Stored back, the field takes the
        // item's spelling, "FTPS".
        QCOMPARE(combo->currentIndex(), 1);
        QCOMPARE(activated.count(), 1);
        page.Load(false);
        page.ProcessComboBox(3, kind);
        QCOMPARE(kind.ToNarrow(), std::string("FTPS"));

        struct Address {
            std::vector<TString> offered;
            const char16_t* field;
            const char* shown;
            const char16_t* stored;
            int items;
        };
        const std::vector<TString> v4{TString(u"10.0.0.1")}, both{TString(u"10.0.0.1"), TString(u"fe80::1")};
        for (const Address& a : {Address{v4, u"10.0.0.1", "10.0.0.1", u"10.0.0.1", 2},
                                 Address{v4, u"127.0.0.2", "127.0.0.2", u"127.0.0.2", 3},
                                 Address{both, u"::0", "(Any IPv6)", u"::0", 4},
                                 Address{both, u"0.0.0.0", "(Any IPv4)", u"0.0.0.0", 4}}) {
            TString field(a.field);
            page.Load(true);
            page.ProcessIpComboBox(3, field, a.offered);
            QCOMPARE(combo->count(), a.items);
            QCOMPARE(combo->currentText(), QString(a.shown));
            page.Load(false);
            // The shown text is not what is stored: "(Any IPv6)" has to go back into the field as
            // "::0".
            page.ProcessIpComboBox(3, field, a.offered);
            QCOMPARE(field.ToNarrow(), TString(a.stored).ToNarrow());
        }
        QCOMPARE(activated.count(), 1);  // the address combo reports nothing

        // EnableByCheckBox: fills an empty edit only.
        check->setChecked(true);
        edit->setEnabled(false);
        edit->clear();
        // The arguments are the edit, the box and the default. The default is needed because an
        // edit that has just been enabled should not stand empty.
        page.EnableByCheckBox(2, 1, 30);
        QVERIFY(edit->isEnabled());
        QCOMPARE(edit->text(), QString("30"));
        check->setChecked(false);
        page.EnableByCheckBox(2, 1, 30);
        QVERIFY(!edit->isEnabled());
        edit->setText("5");
        check->setChecked(true);
        page.EnableByCheckBox(2, 1, 30);
        // The user's own number wins over the default of 30.
        QCOMPARE(edit->text(), QString("5"));

        m_log->Entries.clear();
        TString text;
        int number = 0;
        // Four calls with ids that do not fit: no control 77, a list where an edit is expected, an
        // edit in place of the box, and an edit in place of the list. Each logs one entry and
        // returns.
        page.ProcessScalar(77, text);
        page.ProcessScalar(3, number);
        page.ProcessCheckBoxedScalar(2, 2, number);
        page.ProcessIpComboBox(2, text, v4);
        const std::string prefix = "CWexaFtpAdminResourcePage<struct CRuntimeServerSettings>::";
        QCOMPARE(m_log->Entries, (std::vector<std::string>{prefix + "ProcessScalar Window", prefix + "ProcessScalar Window",
                                                           prefix + "ProcessCheckBoxedScalar CheckBox",
                                                           prefix + "ProcessIpComboBox Combo"}));
    }

    // The server node and a user page in the main window, for people
    // (under Xvfb: build/screenshots).
    void mainWindowShowsServerNodeAndUserTabs() {
        ForgetLogins();
        auto node = std::make_shared<CTabbedServerPropertiesPage>(Server(), true);
        // The frame builds its top level from this global list, so the list has to be filled
        // before the frame is made.
        GetCategoryList() = {node};
        auto* frame = new CAdminMainFrame(nullptr, false);
        frame->resize(1000, 700);
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame));
        // Without an item, the call refreshes the top level, which puts the server node into the
        // tree.
        frame->RefreshItem(nullptr, COptionsPageWeak());
        QTreeWidgetItem* server = findItem(frame, "localhost");
        QVERIFY(server);
        frame->GetTree()->setCurrentItem(server);
        // Selecting the server loads its children after requests to the instance, so the test
        // keeps the event loop running until they appear.
        QTRY_VERIFY_WITH_TIMEOUT(findItem(frame, "Users") != nullptr, 10000);
        QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() == node);
        QTRY_VERIFY(node->GetTabWidget() && node->GetTabWidget()->isVisible());
        server->setExpanded(true);
        findItem(frame, "Users")->setExpanded(true);
        // Gives the loop time to paint and to finish loading before icons are checked and the
        // picture is taken.
        QTest::qWait(200);
        // Every node shows its image.
        for (QTreeWidgetItemIterator it(frame->GetTree()); *it; ++it)
            if (!(*it)->text(0).isEmpty()) QVERIFY2(!(*it)->icon(0).isNull(), qPrintable((*it)->text(0)));
        saveScreenshot(frame, "server-node.png");

        QTreeWidgetItem* bob = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((bob = findItem(frame, "bob")) != nullptr, 10000);
        frame->GetTree()->setCurrentItem(bob);
        QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() && frame->GetPageHost()->GetCurrentPage()->GetName() == TString(u"bob"));
        QVERIFY(dynamic_cast<CTabbedUserPropertiesPage*>(frame->GetPageHost()->GetCurrentPage().get()));
        QTest::qWait(200);
        saveScreenshot(frame, "user-page-tabs.png");
        // The frame shows pages that the list holds, so it goes first and the list is emptied
        // after it.
        delete frame;
        GetCategoryList().clear();
    }

    // In the server's tree, an edit on a user's quota tab alone enables Apply.
    void quotaTabEditAloneEnablesApplyInTheTree() {
        CAdminMainFrame* frame = nullptr;
        OpenServerInMainWindow(frame);
        // A failed check inside the helper ends only the helper. Without this line the test would
        // go on with a window that is only half set up.
        if (QTest::currentTestFailed()) return;
        QTreeWidgetItem* bob = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((bob = findItem(frame, "bob")) != nullptr, 10000);
        frame->GetTree()->setCurrentItem(bob);
        QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() && frame->GetPageHost()->GetCurrentPage()->GetName() == TString(u"bob"));
        auto* page = dynamic_cast<CTabbedUserPropertiesPage*>(frame->GetPageHost()->GetCurrentPage().get());
        QVERIFY(page);
        page->GetTabWidget()->setCurrentIndex(1);
        QWidget* quota = page->GetTabWidget()->widget(1);
        using Q = CQuotaSubPage<CPersistedUser>;
        auto* check = qobject_cast<QCheckBox*>(plib::GetDlgItem(quota, Q::kLimitCheck));
        auto* limit = qobject_cast<QLineEdit*>(plib::GetDlgItem(quota, Q::kLimit));
        QVERIFY(check && limit);
        QPushButton* apply = frame->GetPageHost()->GetButton(4);
        // The state is brought up to date by hand here and after each edit, so the checks do not
        // depend on when the frame would do it.
        frame->UpdateButtonState();
        QVERIFY(!apply->isEnabled());
        QTest::mouseClick(check, Qt::LeftButton);
        frame->UpdateButtonState();
        QVERIFY2(apply->isEnabled(), "ticking the limit");
        // The click may have ticked the box or cleared it, depending on the stored record. A limit
        // can be typed only when it is ticked.
        if (check->isChecked()) {
            limit->selectAll();
            QTest::keyClicks(limit, "9");
            frame->UpdateButtonState();
            QVERIFY2(apply->isEnabled(), "typing a limit");
        }
        // Saves the edit, after which nothing is left to apply. The button has to be off before
        // the same is tried on the group.
        QTest::mouseClick(apply, Qt::LeftButton);
        QVERIFY(!apply->isEnabled());

        // The same on a group's quota tab, per user too.
        findItem(frame, "User Groups")->setExpanded(true);
        QTreeWidgetItem* admins = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((admins = findItem(frame, "Administrators")) != nullptr, 10000);
        frame->GetTree()->setCurrentItem(admins);
        QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() &&
                    frame->GetPageHost()->GetCurrentPage()->GetName() == TString(u"Administrators"));
        auto* group = dynamic_cast<CTabbedUserGroupPropertiesPage*>(frame->GetPageHost()->GetCurrentPage().get());
        QVERIFY(group);
        group->GetTabWidget()->setCurrentIndex(1);
        QWidget* groupQuota = group->GetTabWidget()->widget(1);
        using G = CQuotaSubPage<CPersistedUserGroup>;
        frame->UpdateButtonState();
        QVERIFY(!apply->isEnabled());
        for (int id : {int(G::kLimitCheck), int(G::kPerUserCheck)}) {
            QTest::mouseClick(qobject_cast<QCheckBox*>(plib::GetDlgItem(groupQuota, id)), Qt::LeftButton);
            frame->UpdateButtonState();
            QVERIFY2(apply->isEnabled(), qPrintable(QString::number(id)));
            // Takes the first box back, so that the second one is tested alone and not on top of
            // an earlier change.
            frame->OnReset();
            frame->UpdateButtonState();
            QVERIFY(!apply->isEnabled());
        }
        delete frame;
        GetCategoryList().clear();
    }

    // With a real display and a real mouse (xdotool): the arrow beside
    // "Recalculate" on a user's quota tab in the server's tree opens its menu.
    void recalculateArrowOpensItsMenuUnderTheMouse() {
        // The test moves the real mouse pointer, which needs an X display. On other platforms it
        // is skipped and does not fail.
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs a display (run under xvfb-run with -platform xcb)");
        CAdminMainFrame* frame = nullptr;
        OpenServerInMainWindow(frame);
        if (QTest::currentTestFailed()) return;
        // Puts the window into the corner of the screen, so that the button's position lies where
        // the pointer can reach it.
        frame->move(0, 0);
        QTreeWidgetItem* bob = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((bob = findItem(frame, "bob")) != nullptr, 10000);
        frame->GetTree()->setCurrentItem(bob);
        QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() &&
                    frame->GetPageHost()->GetCurrentPage()->GetName() == TString(u"bob"));
        auto* tabs = frame->GetPageHost()->GetCurrentPage()->GetPageWindow()->findChild<QTabWidget*>();
        QVERIFY(tabs);
        tabs->setCurrentIndex(1);
        auto* button = qobject_cast<QToolButton*>(plib::GetDlgItem(tabs->widget(1), CQuotaSubPage<CPersistedUser>::kRecalculate));
        QVERIFY(button && button->isVisible());
        QTest::qWait(500);
        // Five pixels from the right edge is the part with the arrow. A click further left would
        // press the button itself.
        const QPoint arrow = button->mapToGlobal(QPoint(button->width() - 5, button->height() / 2));
        // The press runs the menu's own loop: it is looked at from a timer.
        // It stays open once the button is released.
        QStringList items;
        QTimer look;
        int shown = 0;
        QObject::connect(&look, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible()) return;
            // The menu has to be seen at five ticks of 100 ms before it counts as open. One that
            // closes again as the button is released would not last that long.
            if (++shown < 5) return;
            for (QAction* action : menu->actions()) items << action->text();
            look.stop();
            // Closing the menu ends its loop, and only then can the test go on.
            menu->close();
        });
        look.start(100);
        QProcess xdotool;
        xdotool.start("xdotool", {"mousemove", QString::number(arrow.x()), QString::number(arrow.y()), "click", "1"});
        QVERIFY(xdotool.waitForFinished(10000));
        // The click is delivered only when events are handled, so this wait is what lets the
        // press, the menu and the timer run.
        QTRY_VERIFY_WITH_TIMEOUT(!items.isEmpty(), 5000);
        QCOMPARE(items, (QStringList{"For this item", "For all items"}));
        delete frame;
        GetCategoryList().clear();
    }

    // Every edit of every tab of a user's and a group's page, alone, enables
    // Apply, and Reset takes it back: each box ticked, each list moved on,
    // each field typed into, as the user does it.
    void everyEditOfEveryTabEnablesApply() {
        // Whatever the pages may ask during all these edits is turned down, so that no dialog
        // stops the run.
        AnswerDialogs("No");
        CAdminMainFrame* frame = nullptr;
        OpenServerInMainWindow(frame);
        if (QTest::currentTestFailed()) return;
        QPushButton* apply = frame->GetPageHost()->GetButton(4);
        // Failures are gathered and not reported at once, so one run names every control that
        // fails.
        QStringList unmarked, kept;
        int edits = 0;
        for (const char* name : {"bob", "Administrators"}) {
            QTreeWidgetItem* item = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((item = findItem(frame, name)) != nullptr, 10000);
            frame->GetTree()->setCurrentItem(item);
            QTRY_VERIFY(frame->GetPageHost()->GetCurrentPage() &&
                        frame->GetPageHost()->GetCurrentPage()->GetName() == TString(name));
            QWidget* form = frame->GetPageHost()->GetCurrentPage()->GetPageWindow();
            QVERIFY(form);
            auto* tabs = form->findChild<QTabWidget*>();
            QVERIFY(tabs);
            for (int t = 0; t < tabs->count(); ++t) {
                tabs->setCurrentIndex(t);
                QWidget* tab = tabs->widget(t);
                // Weak pointers, because an edit or a reset may rebuild a tab and delete controls
                // that are still in the list.
                std::vector<QPointer<QWidget>> controls;
                for (QWidget* w : tab->findChildren<QWidget*>()) {
                    auto* edit = qobject_cast<QLineEdit*>(w);
                    // A list's or a spin box's own line edit is edited through it.
                    if (edit && (edit->isReadOnly() || qobject_cast<QComboBox*>(w->parentWidget()) ||
                                 qobject_cast<QAbstractSpinBox*>(w->parentWidget())))
                        continue;
                    if (plib::GetControlId(w) < 0) continue;  // not bound to the record
                    if (edit || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) ||
                        qobject_cast<QAbstractSpinBox*>(w))
                        controls.emplace_back(w);
                }
                // "Enable SITE commands" is stored with each own command:
                // with none (as here) it stores nothing.
                const auto* siteGrid = Control<QTableWidget>(tab, CSiteCommandsPage<CPersistedUser>::kGrid);
                // Only a row that can be edited is the record's own command. Any other row does
                // not help the box to be stored.
                const bool ownCommands = siteGrid && siteGrid->rowCount() > 0 && entrygrid::IsRowEditable(siteGrid, 0);
                for (const QPointer<QWidget>& w : controls) {
                    // Looked at just before the edit: the control may be gone by now, hidden
                    // within its tab, or disabled because the box it depends on is not ticked.
                    if (!w || !w->isVisibleTo(tab) || !w->isEnabled()) continue;
                    if (siteGrid && !ownCommands && plib::GetControlId(w) == CSiteCommandsPage<CPersistedUser>::kEnable)
                        continue;
                    const QString what = QString("%1 / %2 / %3").arg(name, tabs->tabText(t), w->objectName());
                    if (auto* check = qobject_cast<QCheckBox*>(w)) {
                        check->click();
                    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
                        if (combo->count() < 2) continue;
                        // Goes down, or up from the last item, so that the selection always
                        // changes. With fewer than two items no change is possible, and the list
                        // is left out.
                        QTest::keyClick(combo, combo->currentIndex() + 1 < combo->count() ? Qt::Key_Down : Qt::Key_Up);
                    } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
                        QTest::keyClick(spin, Qt::Key_Up);
                    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
                        edit->setFocus();
                        edit->selectAll();
                        // Types a text that differs from the present one. Typing "7" over "7"
                        // would be no change, and Apply would rightly stay off.
                        QTest::keyClicks(edit, edit->text() == "7" ? "8" : "7");
                    }
                    ++edits;
                    frame->UpdateButtonState();
                    if (!apply->isEnabled()) unmarked << what;
                    // Each edit starts from the stored record. Without the reset, one change would
                    // hide that the next one is not noticed.
                    frame->OnReset();
                    frame->UpdateButtonState();
                    if (apply->isEnabled()) kept << what;
                }
            }
        }
        // Guards against a run that finds hardly any controls and passes because it tried nothing.
        QVERIFY2(edits > 10, qPrintable(QString::number(edits)));
        QVERIFY2(unmarked.isEmpty(), qPrintable("no Apply after: " + unmarked.join("; ")));
        QVERIFY2(kept.isEmpty(), qPrintable("still modified after Reset: " + kept.join("; ")));
        plib::CTaskDialog::SetShownHook({});
        delete frame;
        GetCategoryList().clear();
    }

    // One change of a user through its tabbed page, end to end: the record
    // on the server and a real FTP client see every tab's edit.
    void userEditsReachTheServerAndTheFtpLogon() {
        ForgetLogins();
        // Shows that the old name and password do log on beforehand, so their refusal at the end
        // is the work of the edit. The test has to come last, since it leaves no user "bob" for
        // the others.
        QCOMPARE(Ftp("bob", "pw2"), QString("OK"));
        auto node = std::make_shared<CTabbedServerPropertiesPage>(Server(), true);
        COptionsPageList children, users;
        QVERIFY(node->LoadChildren(children));
        QVERIFY(children.at(3)->LoadChildren(users));  // after Status, Security and File Permissions
        std::shared_ptr<CTabbedUserPropertiesPage> page;
        for (const auto& user : users) {
            if (user->GetName() == TString(u"bob")) page = std::dynamic_pointer_cast<CTabbedUserPropertiesPage>(user);
        }
        QVERIFY(page);
        TString relabelled;
        page->SetTreeText = [&](const TString& text) { relabelled = text; };
        page->CreatePageWindow();
        QWidget* form = page->GetPageWindow();
        form->resize(800, 600);
        form->show();
        // The tabs read other resources of their own (the general tab the
        // permissions for the access level); the user record goes once.
        const size_t before = UserRequests().size();
        page->Reload();  // from the listing: no request
        page->OnShow();
        QCOMPARE(UserRequests().size(), before);
        page->Reload();  // "Reset": one GET
        QCOMPARE(UserRequests().size(), before + 1);
        QCOMPARE(UserRequests().back(), std::string("GET /users/bob"));

        auto* tabs = Control<QTabWidget>(form, 1072);
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
        QCOMPARE(titles, (QStringList{"User Properties", "Disk Quota", "Connection restrictions", "SITE Commands"}));

        // Tab 1: a new name and a new password.
        auto* general = dynamic_cast<CGeneralUserPropertiesPage*>(page->GetSubPages().at(0).get());
        QVERIFY(general);
        tabs->setCurrentIndex(0);
        Control<QLineEdit>(form, CGeneralUserPropertiesPage::kLogin)->setText("bobby");
        auto* password = Control<QLineEdit>(form, CGeneralUserPropertiesPage::kPassword);
        // The two focus handlers are called directly, in place of a real change of focus, and have
        // to enclose the typing: the page learns from them that a new password was entered.
        general->OnPasswordFocusIn();
        QTest::keyClicks(password, "n3w-Secret");
        general->OnPasswordFocusOut();
        // Tab 2: a limit of 5 MB.
        tabs->setCurrentIndex(1);
        if (!Control<QCheckBox>(form, CQuotaSubPage<CPersistedUser>::kLimitCheck)->isChecked())
            Control<QCheckBox>(form, CQuotaSubPage<CPersistedUser>::kLimitCheck)->click();
        // The number is in megabytes and is stored in bytes: 5 * 1024 * 1024 = 5242880.
        Control<QLineEdit>(form, CQuotaSubPage<CPersistedUser>::kLimit)->setText("5");
        // Tab 3: 10.0.0.* denied.
        tabs->setCurrentIndex(2);
        auto* restrictions = dynamic_cast<CIpRestrictionsPage<CPersistedUser>*>(page->GetSubPages().at(2).get());
        QVERIFY(restrictions);
        QWidget* restrictionsForm = restrictions->GetPageWindow();
        auto* grid = Control<QTableWidget>(restrictionsForm, CIpRestrictionsPage<CPersistedUser>::kGrid);
        QVERIFY(grid);
        restrictions->OnAdd();
        QLineEdit* editor = nullptr;
        // The new row's editor may open only after OnAdd has returned, so the test waits for it.
        QTRY_VERIFY((editor = CellEditor(grid)) != nullptr);
        editor->setText("10.0.0.*");
        // Return ends the editing. Until then the text is only in the editor and not in the cell.
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(grid->item(0, 0)->text(), QString("10.0.0.*"));
        // A new row starts with "Deny", which is stored below as an Allow of 0.
        QCOMPARE(qobject_cast<QComboBox*>(grid->cellWidget(0, 1))->currentText(), QString("Deny"));
        // Tab 4: a SITE command.
        tabs->setCurrentIndex(3);
        QWidget* siteForm = page->GetSubPages().at(3)->GetPageWindow();
        if (!Control<QCheckBox>(siteForm, CSiteCommandsPage<CPersistedUser>::kEnable)->isChecked())
            Control<QCheckBox>(siteForm, CSiteCommandsPage<CPersistedUser>::kEnable)->click();
        // Has to be set up before the click: the click runs a modal dialog and returns only once
        // that has been closed.
        WhenShown<CAddSiteCommandDialog>([](CAddSiteCommandDialog* dialog) {
            qobject_cast<QLineEdit*>(plib::GetDlgItem(dialog, CAddSiteCommandDialog::kName))->setText("GREET");
            qobject_cast<QLineEdit*>(plib::GetDlgItem(dialog, CAddSiteCommandDialog::kScript))->setText("echo hi %1");
            qobject_cast<QPushButton*>(plib::GetDlgItem(dialog, CAddSiteCommandDialog::kOk))->click();
        });
        Control<QPushButton>(siteForm, CSiteCommandsPage<CPersistedUser>::kAdd)->click();
        QVERIFY(page->IsModified());
        saveScreenshot(form, "user-page-edited.png");

        QVERIFY(page->Save());
        // One GET from the reset and one PUT from the save: the edits of all four tabs travel in a
        // single request.
        QCOMPARE(UserRequests().size(), before + 2);
        QCOMPARE(UserRequests().back(), std::string("PUT /users/bob"));  // the old name's URL
        QCOMPARE(relabelled.ToNarrow(), std::string("bobby"));

        plib::CXmlDocument doc(TString(m_instance.folder + "/Users.xml"));
        // The old name must be gone. If the rename had made a copy, both would be in the file and
        // the old login would go on working.
        QVERIFY(doc.SelectNodes(TString(u"/Items/Item[Name='bob']")).empty());
        auto stored = doc.SelectNodes(TString(u"/Items/Item[Name='bobby']"));
        QCOMPARE(stored.size(), size_t(1));
        const TString verifier = stored[0].GetChildByName(TString(u"Password")).GetText();
        // The file holds a verifier made from the password, so the stored text can be checked only
        // by its form.
        QVERIFY(WexaFtpMisc::IsPasswordVerifier(verifier));
        QVERIFY(UsersXml().find("n3w-Secret") == std::string::npos);  // never the typed text
        QCOMPARE(stored[0].GetChildByName(TString(u"MaxDiskUsage")).GetText().ToNarrow(), std::string("5242880"));
        auto denied = doc.SelectNodes(TString(u"/Items/Item[Name='bobby']/Restriction/IpRestriction"));
        QCOMPARE(denied.size(), size_t(1));
        QCOMPARE(denied[0].GetChildByName(TString(u"Address")).GetText().ToNarrow(), std::string("10.0.0.*"));
        QCOMPARE(denied[0].GetChildByName(TString(u"Allow")).GetText().ToNarrow(), std::string("0"));
        auto commands = doc.SelectNodes(TString(u"/Items/Item[Name='bobby']/SiteCommand"));
        QCOMPARE(commands.size(), size_t(1));
        QCOMPARE(commands[0].GetChildByName(TString(u"Name")).GetText().ToNarrow(), std::string("GREET"));
        QCOMPARE(commands[0].GetChildByName(TString(u"Script")).GetText().ToNarrow(), std::string("echo hi %1"));

        // Three logons tell the cases apart: the new pair works, the old password fails under the
        // new name, and the old name fails with its old password.
        QCOMPARE(Ftp("bobby", "n3w-Secret"), QString("OK"));
        QCOMPARE(Ftp("bobby", "pw2"), QString("LOGIN-FAILED"));
        QCOMPARE(Ftp("bob", "pw2"), QString("LOGIN-FAILED"));
    }

private:
    static QLineEdit* CellEditor(QTableWidget* grid) {
        // The grid may also hold line edits that are hidden, so only a visible one counts as the
        // open editor. Null while there is none, which lets callers poll.
        for (auto* edit : grid->viewport()->findChildren<QLineEdit*>()) {
            if (edit->isVisible()) return edit;
        }
        return nullptr;
    }

    // Runs f on the modal dialog of type D once it is shown.
    template <class D, class F>
    static void WhenShown(F f) {
        // The dialog's own event loop runs the timer, so f gets its turn while the caller is still
        // blocked. As long as no dialog of type D is on top, the function sets itself up again,
        // without a limit.
        QTimer::singleShot(0, [f] {
            auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
            if (!dialog) {
                WhenShown<D>(f);
                return;
            }
            f(dialog);
        });
    }

    QString Ftp(const std::string& user, const std::string& password) {
        return windowtest::FtplibLogon(m_instance.ftpPort, user, password);
    }

    // The main window with the server node selected, its users and groups
    // listed.
    void OpenServerInMainWindow(CAdminMainFrame*& frame) {
        // Without a cached login, each test that opens the window goes through the prompt and does
        // not depend on what the one before it left behind.
        ForgetLogins();
        GetCategoryList() = {std::make_shared<CTabbedServerPropertiesPage>(Server(), true)};
        frame = new CAdminMainFrame(nullptr, false);
        frame->resize(1000, 700);
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame));
        frame->RefreshItem(nullptr, COptionsPageWeak());
        frame->GetTree()->setCurrentItem(findItem(frame, "localhost"));
        // The children come only after the server has answered. "User Groups" comes after "Users"
        // in the list, so once it is there both nodes can be expanded.
        QTRY_VERIFY_WITH_TIMEOUT(findItem(frame, "User Groups") != nullptr, 10000);
        findItem(frame, "Users")->setExpanded(true);
        findItem(frame, "User Groups")->setExpanded(true);
    }

    static QTreeWidgetItem* findItem(CAdminMainFrame* frame, const char* text) {
        // Walks the whole tree from the top and returns the first match. Children that are not
        // loaded yet are not in the tree, so callers poll until the result is no longer null.
        for (QTreeWidgetItemIterator it(frame->GetTree()); *it; ++it) {
            if ((*it)->text(0) == text) return *it;
        }
        return nullptr;
    }

    void saveScreenshot(QWidget* widget, const char* name) {
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        // Pictures are taken only when a folder is named, so that a normal run writes none.
        if (!dir) return;
        QDir().mkpath(dir);
        widget->grab().save(QString(dir) + "/" + name);
    }
};

// Makes the application object and runs the slots in the order they are declared, which the tests
// that rename "bob" depend on.
QTEST_MAIN(TabbedPagesWindowTest)
#include "TabbedPagesWindowTest.moc"
