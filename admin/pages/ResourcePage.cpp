/*
 * Serves the record page template with the steps that do not depend on the record type: boxes for
 * failed requests, questions before a record is removed or left, the wait cursor and the
 * forgetting of a login. The template makes the request and hands over the server's answer, which
 * is shortened here before a box shows it. Return values steer the template: true after a failed
 * read makes it fetch again, and the leave prompt decides between saving, dropping and staying.
 */
#include "admin/pages/ResourcePage.h"

#include <QApplication>
#include <QCursor>
#include <QRegularExpression>
#include <QStringList>

#include "admin/shell/OptionsFrame.h"
#include "admin/shell/RequestWait.h"
#include "admin/shell/ServiceStartOffer.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/Logger.h"
#include "platform/core/WinError.h"

using plib::TString;

namespace {
// How many BeginBusy calls are still open, so that nested requests share one wait cursor.
int g_busy = 0;

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }

// A server's answer as a message shows it: its text without markup, at most
// a few lines. A whole error page would make a box taller than the screen;
// the full answer goes to the log.
TString ShortAnswer(const TString& answer) {
    constexpr qsizetype kMaxChars = 400;
    constexpr int kMaxLines = 8;
    QString text = QString::fromStdU16String(answer.ToU16());
    if (text.contains(QLatin1Char('<'))) {
        // Scripts and styles go first, contents included; stripping only the tags would leave
        // their code standing as text.
        text.remove(QRegularExpression(QStringLiteral("<(script|style)[^>]*>.*?</\\1>"),
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::DotMatchesEverythingOption));
        text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    }
    QStringList lines;
    for (const QString& line : text.split(QRegularExpression(QStringLiteral("[\r\n]+")))) {
        const QString trimmed = line.simplified();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    // Taken before the loop brings the size down to the limit: 10 lines become 8 and still count
    // as cut.
    bool cut = lines.size() > kMaxLines;
    while (lines.size() > kMaxLines) lines.removeLast();
    QString shown = lines.join(QStringLiteral("\r\n"));
    if (shown.size() > kMaxChars) {
        shown.truncate(kMaxChars);
        cut = true;
    }
    if (cut) {
        shown += QStringLiteral("\u2026");
        plib::Log(plib::kLogError, TString(u"The server answered: ") + answer);
    }
    return TString(shown.toStdU16String());
}
}  // namespace

plib::CInetAddress GetServerAddress(const CServerEntry& server) {
    return server ? CRegisteredWexaFtpServer::GetCacheKey(*server) : plib::CInetAddress(TString(), 0);
}

void SetServiceStartSettleTime(uint32_t ms) { servicestart::SetSettleTime(ms); }

namespace resourcepage {

// The offer to start the service comes first. Once it was made, its outcome is the result and no
// second box follows; the plain warning appears only when nothing was offered.
bool ShowReadFailure(const CServerEntry& server, const TString& name, const TString& responseText, uint32_t lastError) {
    const TString instruction = TranslateFormat(TString(u"Could not get %s."), name);
    switch (servicestart::OfferStart(plib::TD_WARNING_ICON, instruction, ShortAnswer(responseText),
                                     IsLocalServer(server), lastError)) {
        case servicestart::Offer::Started:
            return true;
        case servicestart::Offer::Declined:
            return false;
        case servicestart::Offer::NotOffered:
            break;
    }
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(instruction)
        .SetContent(ShortAnswer(responseText))
        .SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
    return false;
}

void ShowSaveFailure(const TString& name, const TString& responseText) {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(TranslateFormat(TString(u"Error updating %s."), name))
        .SetContent(ShortAnswer(responseText))
        .SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
}

void ShowRemoveFailure(const TString& name, const TString& responseText) {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(TranslateFormat(TString(u"Could not remove %s."), name))
        .SetContent(ShortAnswer(responseText))
        .SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
}

bool ConfirmRemove(const TString& name) {
    return plib::TaskMessageBox(TranslateFormat(TString(u"Are you sure you want to remove \"%s\"?"), name),
                                plib::MB_YESNO | plib::MB_ICONQUESTION) == plib::IDYES;
}

int AskToCommitNewRecord() {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(Tr(u"Save changes"))
        .SetContent(Tr(u"The item was added but not saved. Commit changes?"));
    // The order of the buttons is the result: CanLeave takes 1 as drop and 2 as stay, and saves on
    // anything else, so a new button must not shift these.
    dialog.AddButton(Tr(u"Yes\nCommit changes."), false, false);
    dialog.AddButton(Tr(u"No\nReset changes and remove the newly added item."), false, false);
    dialog.AddButton(Tr(u"Cancel\nContinue editing this item."), true, true);
    return dialog.DoModal();
}

QIcon TabIcon(int image) { return COptionsFrm::ResolveImage(image); }

void LogAssertion(const TString& qualifiedName, const char* condition) {
    plib::Log(plib::kLogAssertion, qualifiedName + TString(u" ") + TString(condition));
}

void ForgetLogin(const CServerEntry& server, const TString& responseText) {
    {
        // The inner block releases the cache lock before the shared text is written.
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        cache->erase(GetServerAddress(server));
    }
    GetSharedLoginText() = responseText;
}

void BeginBusy() {
    // Qt stacks override cursors, so only the step from 0 to 1 sets one and only the step back to
    // 0 restores it.
    if (g_busy++ == 0 && qApp) QApplication::setOverrideCursor(Qt::WaitCursor);
}

void EndBusy() {
    if (--g_busy == 0 && qApp) QApplication::restoreOverrideCursor();
}

}  // namespace resourcepage
