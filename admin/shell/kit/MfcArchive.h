#pragma once
// Binding of a page's values to its controls: the page lists one Process
// call per control in Serialize, and the same list runs in three ways:
// values into controls (m_Loading set), controls into values, and lookups
// (which value a control shows, which control shows a value). A check box
// that guards an optional value enables the control bound after it to the
// same value, fills it with GetDefaultText when empty, and focuses it.
#include <cstdint>
#include <typeinfo>

#include "admin/shell/kit/ProfUISDlg.h"
#include "platform/core/TString.h"

namespace plib {

class CSerializationArchive {
public:
    virtual ~CSerializationArchive() = default;

protected:
    const void* m_LookupValue = nullptr;   // value whose control is sought
    const QWidget* m_LookupControl = nullptr;  // control whose value is sought
    QWidget* m_FoundControl = nullptr;
    void* m_FoundValue = nullptr;
    bool m_Loading = false;
};

namespace archive {
TString TypeName(const std::type_info& type);
bool IsButton(const QWidget* control);
bool IsChecked(const QWidget* control);
void SetChecked(QWidget* control, bool checked);
TString GetText(const QWidget* control);
void SetText(QWidget* control, const TString& text);
// Combo boxes: the first entry that begins with the text (any case) is
// selected; an editable box shows the text itself when none does.
void SelectText(QWidget* control, const TString& text);
// A signed decimal number from the text's start ("" and non-numbers give 0;
// out of range is clamped).
int32_t ParseInt(const TString& text);
bool IsEmptyControlText(const QWidget* control);
void Assertion(const TString& function, const TString& condition);
uint32_t SaveLastError();
void RestoreLastError(uint32_t saved);
}  // namespace archive

template <class TDialog, class TBase>
class CMfcArchive : public CSerializationArchive, public TBase {
public:
    using TBase::TBase;

    // The name of Process in log lines: TDialog may give kArchiveName.
    static TString ArchiveName() {
        if constexpr (requires { TDialog::kArchiveName; }) {
            return TString(TDialog::kArchiveName);
        } else {
            return TString("plib::CMfcArchive<") + archive::TypeName(typeid(TDialog)) + TString(",") +
                   archive::TypeName(typeid(TBase)) + TString(">");
        }
    }

    // Bindings by control id (a missing control is logged and skipped).
    void Process(int id, bool& value) {
        if (QWidget* w = Find(id)) Process(w, value);
    }
    void Process(int id, int32_t& value) {
        if (QWidget* w = Find(id)) Process(w, value);
    }
    void Process(int id, TString& value) {
        if (QWidget* w = Find(id)) Process(w, value);
    }
    // Check-guarded number (-1 = off): the check box, then the edit.
    void Process(int checkId, int editId, int32_t& value) {
        QWidget* check = Find(checkId);
        QWidget* edit = Find(editId);
        if (check && edit) ProcessGuarded(check, edit, value);
    }
    // Check-guarded text (empty = off): the check box, then the combo box or edit.
    void Process(int checkId, int comboId, TString& value) {
        QWidget* check = Find(checkId);
        QWidget* combo = Find(comboId);
        if (check && combo) ProcessGuarded(check, combo, value);
    }

    void Process(QWidget* control, bool& value) {
        if (Lookup(control, &value)) return;
        if (m_Loading) {
            archive::SetChecked(control, value);
            this->PostCommand(GetControlId(control));
        } else {
            value = archive::IsChecked(control);
        }
    }
    void Process(QWidget* control, int32_t& value) {
        if (Lookup(control, &value)) return;
        if (m_Loading)
            archive::SetText(control, TString::FromInt(value));
        else
            value = archive::ParseInt(archive::GetText(control));
    }
    void Process(QWidget* control, TString& value) {
        if (Lookup(control, &value)) return;
        if (m_Loading)
            archive::SelectText(control, value);
        else
            value = archive::GetText(control);
    }

    // The value bound to the control with that id, or null.
    void* FindBoundValue(int id) {
        QWidget* control = this->GetDlgItem(id);
        if (!control) return nullptr;
        m_LookupControl = control;
        m_FoundValue = nullptr;
        RunPass(false);
        m_LookupControl = nullptr;
        return m_FoundValue;
    }
    // The last control (in Serialize order) bound to the value, or null.
    QWidget* FindBoundControl(const void* value) {
        m_FoundControl = nullptr;
        m_LookupValue = value;
        RunPass(false);
        m_LookupValue = nullptr;
        return m_FoundControl;
    }
    void SerializeForLookup() { RunPass(false); }

    void LoadControls() { RunPass(true); }  // values into controls
    void SaveControls() { RunPass(false); }  // controls into values

    virtual TString GetDefaultText(const void* value) { return TString(); }
    virtual bool HandleCommand(int id) { return false; }
    virtual void Serialize() {}
    virtual bool Validate() { return true; }

    bool OnCommand(int id) override {
        QWidget* control = this->GetDlgItem(id);
        if (control && archive::IsButton(control)) {
            if (void* value = FindBoundValue(id)) {
                QWidget* companion = FindBoundControl(value);
                if (companion && companion != control) {
                    bool checked = archive::IsChecked(control);
                    companion->setEnabled(checked);
                    if (checked) {
                        if (archive::IsEmptyControlText(companion))
                            archive::SetText(companion, GetDefaultText(value));
                        companion->setFocus(Qt::OtherFocusReason);
                    }
                }
            }
        }
        if (HandleCommand(id)) return true;
        return TBase::OnCommand(id);
    }

    // Accepts the dialog only when Validate answers true.
    void OnOK() {
        if (Validate()) this->accept();
    }

protected:
    QWidget* Find(int id) {
        QWidget* control = this->GetDlgItem(id);
        if (!control) archive::Assertion(ArchiveName() + TString("::Process"), TString("Window"));
        return control;
    }

private:
    // The lookups; true when this pass only looks.
    bool Lookup(QWidget* control, void* value) {
        if (m_LookupValue) {
            if (m_LookupValue == value) m_FoundControl = control;
            return true;
        }
        if (m_LookupControl) {
            if (m_LookupControl == control) m_FoundValue = value;
            return true;
        }
        return false;
    }
    template <typename T>
    void ProcessGuarded(QWidget* check, QWidget* control, T& value) {
        if (m_LookupValue || m_LookupControl) {
            Lookup(check, &value);
            Lookup(control, &value);
            return;
        }
        if (m_Loading) {
            bool on = IsOn(value);
            archive::SetChecked(check, on);
            if (on) {
                if constexpr (std::is_same_v<T, TString>)
                    archive::SelectText(control, value);
                else
                    archive::SetText(control, TString::FromInt(value));
            }
            control->setEnabled(on);
        } else if (!archive::IsChecked(check)) {
            value = Off(value);
        } else {
            if constexpr (std::is_same_v<T, TString>)
                value = archive::GetText(control);
            else
                value = archive::ParseInt(archive::GetText(control));
        }
    }
    static bool IsOn(int32_t v) { return v != -1; }
    static bool IsOn(const TString& v) { return !v.IsEmpty(); }
    static int32_t Off(int32_t) { return -1; }
    static TString Off(const TString&) { return TString(); }

    void RunPass(bool loading) {
        uint32_t error = archive::SaveLastError();
        bool saved = m_Loading;
        m_Loading = loading;
        Serialize();
        m_Loading = saved;
        archive::RestoreLastError(error);
    }
};

}  // namespace plib
