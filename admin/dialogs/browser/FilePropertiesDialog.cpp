/*
 * Shows the details of local paths, one form per path stacked in a single dialog. Everything is
 * read once with lstat in the constructor, so later changes on disk do not appear. A path that
 * cannot be read still gets its name and type, without the other rows.
 */
#include "admin/dialogs/browser/FilePropertiesDialog.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "admin/shell/kit/Localization.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/ShellIcon.h"

using plib::TString;

namespace {
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
QString QTr(const char16_t* text) { return Q(Localization::TranslateText(TString(text))); }

// Formats a mode as ls does, followed by four octal digits: 0100644 gives "-rw-r--r-- (0644)". The
// setuid, setgid and sticky bits appear only in the digits, as in "-rwxr-xr-x (4755)".
QString ModeText(mode_t mode) {
    QString s;
    s += S_ISDIR(mode) ? 'd' : (S_ISLNK(mode) ? 'l' : '-');
    const char* rwx = "rwxrwxrwx";
    // 0400 is the owner's read bit; each shift moves to the next of the nine letters.
    for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? QLatin1Char(rwx[i]) : QLatin1Char('-');
    return s + QStringLiteral(" (%1)").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}
}  // namespace

CFilePropertiesDialog::CFilePropertiesDialog(const std::vector<TString>& paths, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QTr(u"Properties"));
    auto* layout = new QVBoxLayout(this);
    for (const TString& path : paths) {
        auto* form = new QFormLayout();
        // With a slash at the end, lstat would follow a link to a folder instead of describing the
        // link.
        const std::string native = path.TrimRight(u"/").ToNarrow();
        struct stat st {};
        const bool ok = ::lstat(native.c_str(), &st) == 0;
        const bool folder = ok && S_ISDIR(st.st_mode);
        auto label = [this](const QString& text) {
            auto* l = new QLabel(text, this);
            // File names may contain markup characters; plain text shows them as they are.
            l->setTextFormat(Qt::PlainText);
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            return l;
        };
        const TString name = plib::PathUtils::GetFileName(path.TrimRight(u"/"));
        form->addRow(QTr(u"Name:"), label(Q(name)));
        form->addRow(QTr(u"Type:"), label(Q(ok && S_ISLNK(st.st_mode) ? Localization::TranslateText(TString(u"Link"))
                                                                      : Ftp::GetShellTypeName(name, folder))));
        if (ok) {
            if (!folder) form->addRow(QTr(u"Size:"), label(Q(plib::FormatByteSize(static_cast<uint64_t>(st.st_size)))));
            const QDateTime when = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
            form->addRow(QTr(u"Modified:"), label(QLocale().toString(when, QLocale::LongFormat)));
            form->addRow(QTr(u"Mode:"), label(ModeText(st.st_mode)));
            // Both lookups return null for an id without an entry, for instance that of a deleted
            // account; the number is shown then.
            struct passwd* pw = ::getpwuid(st.st_uid);
            struct group* gr = ::getgrgid(st.st_gid);
            form->addRow(QTr(u"Owner:"), label(QStringLiteral("%1 / %2")
                                                   .arg(pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(st.st_uid),
                                                        gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(st.st_gid))));
        }
        layout->addLayout(form);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so rejected is the signal it sends.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}
