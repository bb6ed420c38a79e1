/*
 * Builds a modal form for one SITE command and moves its texts between the widgets and m_Command.
 * The constructor creates the widgets, so OnInitDialog can fill them from m_Command, which the
 * caller must have set by then. OnCommand sends kOk to OnOK and kCancel to reject(). OnOK copies
 * the fields back and closes the dialog if neither is blank; otherwise a balloon at the empty
 * field says what is needed and the dialog stays open.
 */
#include "admin/dialogs/AddSiteCommandDialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString QTr(const char16_t* text) {
    // The named copy keeps the UTF-16 buffer alive until fromUtf16 has copied it.
    const TString t = Tr(text);
    return QString::fromUtf16(t.ToU16().data(), static_cast<qsizetype>(t.ToU16().size()));
}
QString Q(const TString& t) { return QString::fromUtf16(t.ToU16().data(), static_cast<qsizetype>(t.ToU16().size())); }
TString FromQ(const QString& text) {
    return TString(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())));
}

// Trims a copy for the test alone: " \t" counts as blank, while " list " does not and is stored
// with its spaces.
bool IsBlank(const TString& text) { return text.Trim(TString(u" \t\n\r")).IsEmpty(); }

}  // namespace

CAddSiteCommandDialog::CAddSiteCommandDialog(QWidget* parent) : CExtNCW(kDialogId, parent) {
    setWindowTitle(QTr(u"Edit SITE command:"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* fields = new QGridLayout();
    fields->addWidget(new QLabel(QTr(u"Command name:"), this), 0, 0);
    m_NameEdit = new QLineEdit(this);
    plib::SetControlId(m_NameEdit, kName);
    fields->addWidget(m_NameEdit, 0, 1);
    fields->addWidget(new QLabel(QTr(u"Executable / batch file:"), this), 1, 0);
    m_ScriptEdit = new QLineEdit(this);
    plib::SetControlId(m_ScriptEdit, kScript);
    fields->addWidget(m_ScriptEdit, 1, 1);
    fields->setColumnStretch(1, 1);
    layout->addLayout(fields);
    // What a tooltip alone would hide: a program named without placeholders
    // never sees the client's words.
    auto* note = new QLabel(Q(GetArgumentsNote()), this);
    note->setObjectName(QStringLiteral("ArgumentsNote"));
    note->setWordWrap(true);
    // Plain text stops QLabel from guessing the format and reading a translation with angle
    // brackets as markup.
    note->setTextFormat(Qt::PlainText);
    layout->addWidget(note);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* ok = new QPushButton(QTr(u"OK"), this);
    plib::SetControlId(ok, kOk);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QTr(u"Cancel"), this);
    plib::SetControlId(cancel, kCancel);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    resize(560, 230);
}

TString CAddSiteCommandDialog::GetScriptToolTip() {
    TString tip = Tr(u"Command parameters. Can include $writefile1, $writefile2, $readfile1, $readfile2 etc to designate "
                     u"file names that will be written to / read from.\nUse $1, $2, etc to designate non-file name "
                     u"parameters such as command switches.\nSee the predefined commands for examples.");
    // The swap must follow the translation, because the lookup uses the text with "$". Afterwards
    // "$writefile1" reads "%writefile1", the form the server expects.
    tip.Replace(TString(u"$"), TString(u"%"));
    return tip;
}

TString CAddSiteCommandDialog::GetArgumentsNote() {
    return Tr(u"The command line runs with /bin/sh -c in the client's current folder. The client's arguments reach it "
              u"only through placeholders, each as one quoted word: %1 to %10 the arguments one by one, %* all of them "
              u"as one, %readfile1, %writefile1 and so on the real path of a file the user may read or write. A "
              u"program named without placeholders gets no arguments: write \"/path/to/program %1 %2\".");
}

bool CAddSiteCommandDialog::OnInitDialog() {
    // The base class initialises first; the edits already exist from the constructor.
    CExtNCW::OnInitDialog();
    m_NameEdit->setText(Q(m_Command.Name));
    m_ScriptEdit->setText(Q(m_Command.Script));
    AddToolTip(m_NameEdit, Tr(u"The name of the command."));
    AddToolTip(m_ScriptEdit, GetScriptToolTip());
    return true;
}

// Returns true for the two buttons handled here and false for other ids.
bool CAddSiteCommandDialog::OnCommand(int id) {
    if (id == kOk) {
        OnOK();
        return true;
    }
    if (id == kCancel) {
        reject();
        return true;
    }
    return false;
}

// m_Command is overwritten before the checks. After a refused OK followed by Cancel it therefore
// holds the typed texts, not the initial ones, so a caller may use it only when the dialog was
// accepted. The name is checked first, so with both fields blank just the name's balloon appears.
void CAddSiteCommandDialog::OnOK() {
    m_Command.Name = FromQ(m_NameEdit->text());
    m_Command.Script = FromQ(m_ScriptEdit->text());
    if (IsBlank(m_Command.Name)) {
        plib::ShowBalloonMessage(m_NameEdit, Tr(u"Please enter SITE command name"), TString(), plib::MB_ICONINFORMATION);
        return;
    }
    if (IsBlank(m_Command.Script)) {
        plib::ShowBalloonMessage(m_ScriptEdit,
                                 Tr(u"Please enter the command to execute when SITE <command name> is received"),
                                 TString(), plib::MB_ICONINFORMATION);
        return;
    }
    accept();
}
