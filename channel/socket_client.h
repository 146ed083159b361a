// The channels' outward connection (to the relay server, to the camera).
#pragma once

// ConnectOut without timeouts: the connected socket or -1 (a socket that
// failed to connect is closed). Writes "socket Err" when no socket can be
// made and "connect success" after each connection (with tell_success false
// only in debug mode); a refused or failed connect is silent.
int SocketClient(const char* address, int port, bool tell_success = true);
