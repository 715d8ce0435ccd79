// Finding remote objects: object-path names and patterns, the live process
// that serves an object, and the objects of a domain that offer every method
// of a proxy's interface.
//
// Every function reads the domain's registry afresh (listRegistryEntries,
// which prunes gone publishers and waits at most 2000 ms for the registry's
// cross-process mutex) and keeps no state of its own, so any thread may call
// any of them; an answer may be stale by the time the caller reads it. The
// name functions touch no shared state at all. Nothing here throws on its own;
// results are values owned by the caller.
//
// Registry rows are outside input: any process of the same user may write the
// table. A row's "pid" is read by registryRowPid, which keeps only process ids
// a liveness probe may be asked about (never 0, a negative number or a wrapped
// value that would name a process group or another process).
#pragma once

#include "core/remote/RegistryListing.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <utility>

namespace ry::ipc {

// The three texts every typed proxy carries: the IPC domain, the object path
// (namespace '/' name) and the name the proxy calls under.
struct RemoteIdentity {
    RyString domain;
    RyString objectPath;
    RyString client;
};

// A proxy's interface: (method name, request type id) in declaration order.
using RemoteInterfaceTable = RyList<std::pair<RyString, std::uint64_t>>;

// Trimmed of blanks (' ', tab, line feed, carriage return), '\' turned into
// '/', doubled '/' collapsed, leading and trailing '/' dropped. A text of
// separators only becomes empty.
RyString normalizeObjectPath(const RyString& path);

// Splits the normalised path at its first '/': true when both parts are
// non-empty. `domain` and `object` are written only when a '/' was found.
bool splitObjectPath(const RyString& path, RyString& domain, RyString& object);

// Splits the normalised path at its last '/'; without one, `parent` is empty
// and `leaf` the whole normalised text.
void splitParentLeaf(const RyString& path, RyString& parent, RyString& leaf);

// Both texts normalised, compared exactly and case-sensitively; the first
// rule that applies decides: an empty pattern or "*" matches everything; a
// pattern equal to the name matches; "prefix/*" matches every name below
// prefix at any depth (not prefix itself; "/*" and "*/*" match everything);
// "*/leaf" matches every name whose last segment is leaf, one-segment names
// included ("*/" and "*/*" match everything); nothing else matches.
bool matchesObjectPattern(const RyString& name, const RyString& pattern);

// pid non-zero and its process not gone; "unknown" (e.g. not permitted to
// look) counts as alive.
bool isProcessAlive(std::uint32_t pid);

// The process id a registry row's "pid" member names, or 0 when the row must
// be skipped: an integer only inside 1..2^31-1; a bool as 0 or 1; a double
// only when finite and, truncated, inside 1..2^31-1; any other type 0.
std::uint32_t registryRowPid(const RyJsonValue& pid);

// The request-channel key of a row's "signal" text: everything after the
// "__rpc__|" prefix ("100|createTun" for a request channel), or empty when the
// text is not a request channel. matchProxyInterface compares this key with
// the table's method names as they stand.
RyString requestChannelKey(const RyString& signal);

// The target chosen from `rows` (a listing, in table order) for `objectPath`
// (compared byte for byte, not normalised): rows of `ownPid`, with an
// unacceptable pid (registryRowPid) or of a gone process are skipped; among
// the rest the first process with a "__config__|" row wins, else the first
// with a "__rpc__|" row, else the first at all; 0 when none is left. A process
// that builds a proxy enters the proxy's request channels under its own pid,
// hence the own-pid rule.
std::uint32_t pickRemoteTarget(const RyList<RyJsonValue>& rows, const RyString& objectPath, std::uint32_t ownPid);

// The live process serving identity's object in its domain (pickRemoteTarget
// over a fresh listing with the caller's pid); 0 when the domain or the path
// is empty or nobody serves it.
//
// Trust: any process of the same user may publish the object first and is
// then taken for it. The boundary is the per-user IPC directory (0700) and
// its objects (0600); processes of the same user are trusted alike.
std::uint32_t resolveRemoteTarget(const RemoteIdentity& identity);
// The same, with the listing's outcome. Unavailable (the registry lock was not
// acquired in time) answers 0 and means "nothing known this time", never
// "gone"; an empty domain or path answers 0 with NoRegistry.
std::uint32_t resolveRemoteTarget(const RemoteIdentity& identity, RegistryListStatus& status);

// resolveRemoteTarget gives a pid and that process is running (state exactly
// 0; "unknown" is not running).
bool isTargetRunning(const RemoteIdentity& identity);
// The same, with the listing's outcome (see resolveRemoteTarget): false with
// Unavailable says nothing about the target.
bool isTargetRunning(const RemoteIdentity& identity, RegistryListStatus& status);

// The objects of `domain` that offer `table`, each as domain '/' object path,
// sorted byte-wise. An empty table lists every object with at least one
// request channel. Otherwise an object must hold a request channel whose key
// (requestChannelKey) equals each table name, and with `strict` under exactly
// the table's type id. Because keys carry the queue capacity ("100|name"), a
// table of plain method names matches no object; callers find such targets
// through resolveRemoteTarget. Empty for an empty domain.
RyList<RyString> matchProxyInterface(const RyString& domain, const RemoteInterfaceTable& table, bool strict);

}  // namespace ry::ipc
