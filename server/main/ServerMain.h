#pragma once
// Entry point of the instance program, callable from tests.
namespace WexaServer {

// True when the id names an instance folder inside the server data folder:
// a non-zero decimal number at its start, no "/", no "..", no control bytes.
bool IsValidServerId(const char* id);

int ServerMain(int argc, char** argv);

}  // namespace WexaServer
