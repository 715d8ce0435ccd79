// The process-wide one-time start of the socket layer.
//
// The first call starts it (on Linux: SIGPIPE ignored, so a send to a closed
// peer fails instead of ending the process); concurrent first callers wait
// until that has run; later calls do nothing. Never undone. Every socket user
// and the logger's socket sink call this before their first socket.
#pragma once

void ensureWinsockStarted();
