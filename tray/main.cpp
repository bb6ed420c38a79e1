// The tray program.
#include "tray/TrayApplication.h"

// Runs the tray application and returns its result as exit code.
int main(int argc, char** argv) {
    tray::CWexaFtpTrayApplication application(argc, argv);
    return application.Run();
}
