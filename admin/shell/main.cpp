// The administrator program.
#include "admin/shell/Application.h"

int main(int argc, char** argv) {
    CApplication application(argc, argv);
    return application.Run();
}
