// WexaFtpPropertySheetHost: the server permissions of the files on the
// command line, in a Properties window. "--register" and "--unregister"
// install or remove the file-manager entries that start it for a selection.
#include <filesystem>
#include <iostream>

#include <QApplication>
#include <QTabWidget>

#include "propsheet/host/PropertySheetHost.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::vector<std::string> files;
    bool options = true;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--register" || arg == "--unregister")) {
            command = arg;
        } else if (!arg.empty()) {
            std::error_code ec;
            files.push_back(std::filesystem::absolute(arg, ec).lexically_normal().string());
        }
    }
    CPropertySheetHost sheet;
    std::string error;
    if (!sheet.Load(CPropertySheetHost::DefaultLibraryPath(), error)) {
        std::cerr << error << "\n";
        return 2;
    }
    if (command == "--register" || command == "--unregister") {
        const auto hr = command == "--register" ? sheet.Register() : sheet.Unregister();
        if (hr != wexashell::S_OK) std::cerr << "The file-manager entries could not be changed.\n";
        return hr == wexashell::S_OK ? 0 : 1;
    }
    if (files.empty()) {
        std::cerr << "usage: WexaFtpPropertySheetHost [--register | --unregister] [--] FILE...\n";
        return 2;
    }
    if (!sheet.Open(files, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    sheet.show();
    // Open on the extension's page; it stays on "General" when refused.
    sheet.GetTabs()->setCurrentIndex(sheet.GetTabs()->count() - 1);
    sheet.exec();
    return 0;
}
