#pragma once
// The "Disk Quota" tab of a user or a user group: the usage the server last
// computed, the limits in megabytes, the paths the item owns, and the
// recalculation of the usage, which runs on the page's own worker thread so
// that the window stays responsive while the server walks the disk.
#include <memory>

#include <QObject>
#include <QPointer>

#include "admin/pages/ResourcePage.h"
#include "client/Invoker.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "platform/core/Sync.h"

class QWidget;

template <class T>
class CQuotaSubPage : public CWexaFtpAdminResourcePage<T>, public plib::CThreadedAsynchronousInvoker<CQuotaSubPage<T>> {
public:
    enum {
        kDialogId = 169, kMenuId = 170,
        kUsage = 1086, kRecalculate = 1087, kLimitCheck = 1088, kLimit = 1089, kFiles = 1091,
        kPerUserCheck = 1092, kPerUserLimit = 1093, kPerUserUnit = 1094,
        kForThisItem = 32802, kForAllItems = 32803
    };
    static constexpr bool kIsGroup = std::is_same_v<T, CPersistedUserGroup>;

    CQuotaSubPage(CServerEntry server, const T& record);
    // Stops the worker first: a request in progress is given up and shows nothing.
    ~CQuotaSubPage() override;

    plib::TString GetName() override;
    void CreatePageWindow() override;
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(T& record) override;
    bool Validate(T& record) override;

    // The owner the page stands for: the record's Name, user or group.
    CAclPrincipal GetQuotaOwner() const { return CAclPrincipal(kIsGroup, this->m_Resource.Name); }

    // Commands of the form (also for tests).
    void OnLimitCheckBox();
    // On the window thread: queues a recalculation of this item (or of all
    // items) unless one is running.
    void OnRecalculate(bool all);
    bool IsRecalculating() const { return m_Recalculating.IsSet(); }

    // On the worker thread, with the client and the owner's name taken on
    // the window thread.
    void Recalculate(bool all, CHttpResource<T> resource, plib::TString ownerName);

private:
        // The paths owned by the item; a group's members are those of the shown record.
    void FillFilesList(const T& shown);
    // Runs fn on the window thread, unless the page goes first.
    template <class Fn>
    void PostToWindow(Fn fn);

    QPointer<QWidget> m_Form;
    plib::CEvent m_Recalculating;
    // Lives on the window thread; the worker's results are queued to it.
    std::unique_ptr<QObject> m_Receiver;
    // The first limit that did not read back, for Validate's balloon.
    int m_ErrorEdit = 0;
    plib::TString m_ErrorText;
};

extern template class CQuotaSubPage<CPersistedUser>;
extern template class CQuotaSubPage<CPersistedUserGroup>;
