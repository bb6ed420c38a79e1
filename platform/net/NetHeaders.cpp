// Keeps every public header of the networking layer compiling on its own.
#include "platform/net/Compressor.h"
#include "platform/net/DataSplitter.h"
#include "platform/net/InetAddress.h"
#include "platform/net/ServerLoop.h"
#include "platform/net/Socket.h"
#include "platform/net/SslSocket.h"
