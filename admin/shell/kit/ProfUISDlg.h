#pragma once
// The dialog base of every dialog, options page and wizard page.
// CExtNCW<NoFrame> is a form inside another window (a page); its Esc, Enter
// and Ctrl/Alt keys go on to the window above, so the main window's
// shortcuts work from inside it. CExtNCW<CExtNcFrameImpl> is a stand-alone
// dialog window.
//
// OnInitDialog runs once, before the first show (or from EnsureInitialized):
// every button that carries a numeric id (ControlIds.h) then reports its
// clicks to OnCommand, the way command messages reach a dialog.
#include <QDialog>

#include "admin/shell/kit/ControlIds.h"
#include "platform/core/TString.h"

namespace ProfuisDialogNs {

struct NoFrame {};
struct CExtNcFrameImpl {};

class CProfUISDlg : public QDialog {
    Q_OBJECT
public:
    explicit CProfUISDlg(int templateId = 0, QWidget* parent = nullptr);
    ~CProfUISDlg() override;

    // Derived classes call the base first; always true.
    virtual bool OnInitDialog();
    // Runs OnInitDialog unless it ran; returns its result (true when it ran before).
    bool EnsureInitialized();
    bool IsInitialized() const { return m_initialised; }

    // Routes the clicks of buttons with ids that are not routed yet (also
    // for controls created after initialisation).
    void AttachControls();

    // A tooltip for a control (texts are already translated); shown as plain
    // text, wrapped at 900 pixels.
    void AddToolTip(QWidget* control, const plib::TString& text);

    QWidget* GetDlgItem(int id) const { return plib::GetDlgItem(this, id); }
    int GetTemplateId() const { return m_templateId; }
    bool IsEmbedded() const { return m_embedded; }

    // A command from a control (a button click carries the button's id).
    // The base handles nothing and answers false.
    virtual bool OnCommand(int id);
    // Delivers OnCommand(id) from the event loop.
    void PostCommand(int id);

protected:
    CProfUISDlg(int templateId, QWidget* parent, bool embedded);
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_templateId = 0;
    bool m_embedded = false;
    bool m_initialised = false;
    bool m_initResult = true;
};

template <class TFrame>
class CExtNCW;

template <>
class CExtNCW<NoFrame> : public CProfUISDlg {
public:
    explicit CExtNCW(int templateId = 0, QWidget* parent = nullptr) : CProfUISDlg(templateId, parent, true) {}
};

template <>
class CExtNCW<CExtNcFrameImpl> : public CProfUISDlg {
public:
    explicit CExtNCW(int templateId = 0, QWidget* parent = nullptr) : CProfUISDlg(templateId, parent, false) {}
};

}  // namespace ProfuisDialogNs
