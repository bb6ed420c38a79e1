#pragma once
// "Properties" of local items: name, type, size, modified, mode and owner.
#include <vector>

#include <QDialog>

#include "platform/core/TString.h"

class CFilePropertiesDialog : public QDialog {
public:
    CFilePropertiesDialog(const std::vector<plib::TString>& paths, QWidget* parent);
};
