#pragma once
// What every page form needs: translated texts and its controls by id.
#include <QString>
#include <QWidget>

#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "platform/core/TString.h"

namespace pagetext {

inline plib::TString Tr(const char16_t* text) { return Localization::TranslateText(plib::TString(text)); }
inline QString QTr(const char16_t* text) { return ToQString(Tr(text)); }

// The form's control of that id and class, or null.
template <class W>
W* Item(QWidget* form, int id) {
    return form ? qobject_cast<W*>(plib::GetDlgItem(form, id)) : nullptr;
}

}  // namespace pagetext
