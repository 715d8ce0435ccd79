// The bridge's allow-list: the private MCP services of the services file,
// loaded once at start, looked up by id and shown without their secrets.
//
// File: a JSON object whose "services" array holds one object per service
// (other members and elements are skipped). Every value is read with quoted
// texts kept, so "enabled": "true" is a String (false) and "timeoutMs":
// "3000" is not a number (15000). Messages go straight to standard error:
//   "[McpBridge] Cannot load services file <path>: <why>"  (load fails, map kept)
//   "[McpBridge] Ignoring service without id"
//   "[McpBridge] Ignoring service <id> without endpoint"
//   "[McpBridge] services file <path> holds bearer tokens and is readable by other users"
// The last one is a warning: loading goes on.
//
// Threads: load on the bridge's thread; find, list and size from any thread.
// servicesMutex guards the map and is held only around one map operation;
// records are immutable and shared, so a record looked up stays valid after
// a later load replaced the map.
#pragma once

#include "core/base/RyMutex.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// One configured service.
struct McpBridgeServiceRecord {
    RyString id;
    RyString title;
    RyString description;
    RyString transport = "streamable-http";
    RyString endpoint;
    RyString bearerToken;  // sent upstream, never shown
    RyString tlsCaFile;    // upstream trust, never shown
    bool enabled = true;
    std::int32_t timeoutMs = 15000;
};

class McpBridgeServices {
public:
    // Replaces the map by the services of `path`; an empty path gives an
    // empty map. False, with its line, when the file is not a regular file
    // that opens ("Unable to open file"), does not parse (the parser's
    // text) or is not an object (nothing after ": "); the map is then kept.
    bool load(const RyString& path);

    // The record under the trimmed id (exact, letter case kept), or null.
    std::shared_ptr<const McpBridgeServiceRecord> find(const RyString& id) const;
    // Every record in id order (byte-wise).
    std::vector<std::shared_ptr<const McpBridgeServiceRecord>> list() const;
    std::size_t size() const;

    // The public view: id, title (the id when empty), description,
    // transport, endpoint, enabled, timeoutMs, hasBearerToken, hasTlsCaFile.
    static RyJsonObject publicJson(const McpBridgeServiceRecord& record);

private:
    mutable RyMutex servicesMutex;
    std::map<RyString, std::shared_ptr<const McpBridgeServiceRecord>> services;  // behind servicesMutex
};

// Reads a regular file whole and parses it with quoted texts kept. False
// with "Unable to open file" (missing, a directory, a FIFO, unreadable) or
// the parser's error text.
bool readJsonFile(const RyString& path, RyJsonValue& value, RyString& error);

// The text form of member `key`: a string itself, an integer its digits, a
// double its "%f" text, a bool "true"/"false"; absent, null, objects and
// arrays give empty text. Cut at the first NUL, then trimmed.
RyString serviceTextMember(const RyJsonObject& entry, const RyString& key);
