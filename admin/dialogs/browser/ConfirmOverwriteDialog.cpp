/*
 * Asks what to do when a transfer meets an item that is already there. The constructor builds the
 * widgets once, and DoModal refills them through OnInitDialog before each exec, so one object can
 * be shown repeatedly with new Source and Target records. Target's folder attribute chooses
 * between the merge and the replace wording, while Source supplies the name and the icon. A
 * button's command and a rejection both end in done, which stores the check box for the caller and
 * settles the result.
 */
#include "admin/dialogs/browser/ConfirmOverwriteDialog.h"

#include <mutex>

#include <QCheckBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/shell/kit/Localization.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/ShellIcon.h"

using plib::TString;

namespace {

QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
QString QTr(const char16_t* text) { return Q(Localization::TranslateText(TString(text))); }
// The texts keep Windows line ends; a label breaks at "\n".
QString Shown(const TString& text) { return Q(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }
bool IsFolder(const WIN32_FIND_DATAW& e) { return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// One set of large icons for every dialog, made on first use; two scans may
// ask at once.
QPixmap LargeIcon(const WIN32_FIND_DATAW& item) {
    // The lock covers the lookup, the making of the icon and the insertion, so two callers cannot
    // make the same icon twice. The map is allocated and not freed: no pixmap is then destroyed at
    // program exit, when the application object may already be gone.
    static std::mutex lock;
    static std::map<std::u16string, QPixmap>* icons = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!icons) icons = new std::map<std::u16string, QPixmap>();
    const TString name = TString(item.cFileName);
    // Folders share the one key "/", which no file name can contain. Files share an entry by
    // extension in lower case, so "A.TXT" and "b.txt" use the same icon.
    const TString key = IsFolder(item) ? TString(u"/") : plib::PathUtils::GetExtension(name).MakeLower();
    auto it = icons->find(key.ToU16());
    if (it == icons->end()) {
        Ftp::PngBytes png;
        Ftp::MakeShellIconPng(png, IsFolder(item) ? name + TString(u"/") : name, false);
        QPixmap pixmap;
        // Without image data the pixmap stays null and is stored all the same, so a failed icon is
        // not asked for again; the label then shows no picture.
        if (!png.empty()) pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG");
        it = icons->emplace(key.ToU16(), pixmap).first;
    }
    return it->second;
}

}  // namespace

CConfirmOverwriteDialog::CConfirmOverwriteDialog(QWidget* parent) : CExtNCW(kTemplateId, parent) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    m_Message = new QLabel(this);
    plib::SetControlId(m_Message, kMessageId);
    // Plain text keeps a file name that holds markup, such as "<b>", from being rendered as
    // formatting.
    m_Message->setTextFormat(Qt::PlainText);
    m_Message->setWordWrap(true);
    m_Message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_Message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(m_Message, 1);
    m_Icon = new QLabel(this);
    plib::SetControlId(m_Icon, kIconId);
    m_Icon->setAlignment(Qt::AlignTop | Qt::AlignRight);
    top->addWidget(m_Icon, 0, Qt::AlignTop);
    layout->addLayout(top, 1);
    m_ApplyToAll = new QCheckBox(QTr(u"Apply selection to all transfers"), this);
    plib::SetControlId(m_ApplyToAll, kApplyToAllId);
    auto* box = new QHBoxLayout();
    box->addSpacing(60);
    box->addWidget(m_ApplyToAll);
    box->addStretch(1);
    layout->addLayout(box);
    auto* buttons = new QHBoxLayout();
    m_Yes = new QPushButton(QTr(u"Yes"), this);
    plib::SetControlId(m_Yes, kYes);
    m_Yes->setDefault(true);
    m_Resume = new QPushButton(QTr(u"Resume transfer"), this);
    plib::SetControlId(m_Resume, kResume);
    m_No = new QPushButton(QTr(u"No"), this);
    plib::SetControlId(m_No, kNo);
    buttons->addWidget(m_Yes);
    buttons->addStretch(1);
    buttons->addWidget(m_Resume);
    buttons->addStretch(1);
    buttons->addWidget(m_No);
    layout->addLayout(buttons);
    // 236 dialog units wide.
    setMinimumWidth(236 * fontMetrics().averageCharWidth() / 4);
}

// Each line ends in CR LF, the last one too, and the message formats in OnInitDialog count on
// that. A file "a.txt" of 10 bytes gives "a.txt", "Size: 10" and the date line; a folder gives its
// name alone.
TString CConfirmOverwriteDialog::Describe(const WIN32_FIND_DATAW& item) {
    TString text = TString(item.cFileName) + TString(u"\r\n");
    if (IsFolder(item)) return text;
    text += TranslateFormat(TString(u"Size: %d"), Ftp::FindDataSize(item)) + TString(u"\r\n");
    // A zero time means that the record holds none, so the line is left out instead of showing a
    // meaningless date.
    if (plib::FileTimeToUInt64(item.ftLastWriteTime) != 0) {
        // The time as the record holds it, in the user's form.
        const QDateTime when =
            QDateTime::fromSecsSinceEpoch(static_cast<qint64>(Ftp::FileTimeToUnix(item.ftLastWriteTime)), Qt::UTC);
        const QString shown = QLocale().toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                              QLocale().toString(when.time(), QLocale::ShortFormat);
        text += TranslateFormat(TString(u"Modified: %s"), TString(shown.toStdU16String())) +
                TString(u"\r\n");
    }
    return text;
}

// Sets the title, the box's text and the Resume button in both branches, because an earlier
// showing of the same object may have left those of the other kind.
bool CConfirmOverwriteDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    TString message;
    if (IsFolder(Target)) {
        setWindowTitle(QTr(u"Confirm directory merge"));
        message = TranslateFormat(
            TString(u"There's already a folder named '%s'\r\n\r\nWould you like to merge its contents with content of "
                    u"folder\r\n%s"),
            TString(Source.cFileName), Describe(Source));
        m_ApplyToAll->setText(QTr(u"Apply selection to all folders"));
        m_Resume->hide();
    } else {
        setWindowTitle(QTr(u"Confirm file overwrite"));
        message = TranslateFormat(
            TString(u"There's already a file named '%s' \r\n\r\nWould you like to replace the file\r\n%s\r\nwith this "
                    u"one:\r\n%s"),
            TString(Source.cFileName), Describe(Target), Describe(Source));
        m_ApplyToAll->setText(QTr(u"Apply selection to all files"));
        // Undoes the hide() of an earlier folder question.
        m_Resume->show();
    }
    m_Icon->setPixmap(LargeIcon(Source));
    m_Message->setText(Shown(message));
    // The window grows to the wrapped message; its width stays.
    adjustSize();
    return true;
}

// The button ids double as dialog results, so the id goes to done unchanged. Other ids return
// false and stay unhandled.
bool CConfirmOverwriteDialog::OnCommand(int id) {
    if (id == kYes || id == kNo || id == kResume) {
        done(id);
        return true;
    }
    return false;
}

int CConfirmOverwriteDialog::DoModal() {
    OnInitDialog();
    return exec();
}

// A rejection arrives as QDialog::Rejected, which is 0, and leaves as kNo, which is 2; the other
// results pass as they are. ApplyToAll is set first, so it is ready when exec returns.
void CConfirmOverwriteDialog::done(int result) {
    ApplyToAll = m_ApplyToAll->isChecked();
    // Escape and the close button answer "No".
    CExtNCW::done(result == QDialog::Rejected ? kNo : result);
}
