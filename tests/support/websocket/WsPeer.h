// The python WebSocket peer (tests/peers/ws_peer.py) the loop and TLS tests
// start; RY_TEST_PEERS_DIR is the test program's compile definition.
#pragma once

#include <string>

namespace ry::test {

inline std::string wsPeerScript()
{
    return RY_TEST_PEERS_DIR "/ws_peer.py";
}

}  // namespace ry::test
