/*
 * Passes the command line to ServerMain, whose result becomes the exit status.
 */
#include "server/main/ServerMain.h"

int main(int argc, char** argv) { return WexaServer::ServerMain(argc, argv); }
