// The administrator program.
#include <QApplication>

#include "admin/shell/AdminMainFrame.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    CAdminMainFrame frame;
    frame.RefreshItem(nullptr, COptionsPageWeak());
    frame.show();
    return app.exec();
}
