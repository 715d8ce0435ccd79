#!/usr/bin/python3
"""Runs tests/peers/node/ws_peer.js under node with the same arguments, so
the python peer launcher can start node peers. Exits 3 with a message when
node or the npm package `ws` is missing (run `npm ci` in tests/peers/node)."""
import os
import shutil
import sys

here = os.path.dirname(os.path.abspath(__file__))
node = shutil.which("node")
script = os.path.join(here, "node", "ws_peer.js")
if node is None or not os.path.isdir(os.path.join(here, "node", "node_modules", "ws")):
    sys.stderr.write("node or the npm package ws is missing (npm ci in tests/peers/node)\n")
    sys.exit(3)
os.execv(node, [node, script] + sys.argv[1:])
