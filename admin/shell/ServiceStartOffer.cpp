#include "admin/shell/ServiceStartOffer.h"

#include <QApplication>

#include "admin/shell/RequestWait.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/WinError.h"
#include "service/ServiceControl.h"

using plib::TString;

namespace servicestart {

namespace {
uint32_t g_settleMs = 3000;

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
}  // namespace

void SetSettleTime(uint32_t ms) { g_settleMs = ms; }

Offer OfferStart(const char16_t* icon, const TString& instruction, const TString& content, bool localInstance,
                 uint32_t lastError) {
    if (!localInstance || lastError != plib::winerr::kInternetCannotConnect || servicecontrol::IsServiceRunning())
        return Offer::NotOffered;
    // Made only here: a task dialog that is never shown shows itself when it goes.
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(icon).SetMainInstruction(instruction);
    // The hint follows the failure's text after a blank line, or stands alone.
    dialog.SetContent(content.IsEmpty() ? Tr(u"It seems the service is stopped.")
                                        : content + TString(u"\n\n") + Tr(u"It seems the service is stopped."));
    dialog.AddDefaultButton(Tr(u"Start the service\nStart the service and try again."));
    dialog.AddCancelButton(Tr(u"Cancel\n"));
    if (dialog.DoModal() != 0) return Offer::Declined;
    TString error;
    bool started;
    {
        if (qApp) QApplication::setOverrideCursor(Qt::WaitCursor);
        started = servicecontrol::StartService(error);
        // The window goes on painting while the service comes up.
        if (started) requestwait::Pause(static_cast<int>(g_settleMs));
        if (qApp) QApplication::restoreOverrideCursor();
    }
    if (started) return Offer::Started;
    plib::CTaskDialog failed;
    failed.SetMainIcon(plib::TD_ERROR_ICON)
        .SetMainInstruction(Tr(u"The service could not be started."))
        .SetContent(error)
        .SetCommonButtons(plib::MB_OK);
    failed.DoModal();
    return Offer::Declined;
}

}  // namespace servicestart
