// The document and file side of a remote object's layered configuration:
// file names and paths of the three scopes, the effective and factory
// documents, the user-layer overlay, the touched-path bookkeeping, the
// published text with its meta object, the typed getters and the durable
// file write. RyRemoteObject holds the state and the lock; everything here is
// a function of its arguments.
//
// Configuration keys are '/'-separated paths ("ws/port"); a '\' counts as
// '/', and empty segments are skipped when a value is looked up or set.
// Touched paths are kept normalised (normalizeConfigPath).
//
// Threads: pure functions, safe on any thread; the documents passed in must
// not change while a call runs. Nothing here throws except std::bad_alloc,
// and nothing logs: writeConfigFile reports its failure through its result
// and error number, and readConfigFile is silent.
//
// Depth: documents come from the JSON parser, which caps nesting at 128
// levels; every walk here recurses once per level and stays within a pooled
// fiber's default stack at that depth.
#pragma once

#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <set>
#include <utility>
#include <vector>

// The root key of the meta object that published texts carry; files never
// hold it. Other processes rely on this exact text.
inline constexpr const char* kConfigMetaKey = "__ryconfig__";

// One registered key's default, in the entry table's order.
using ConfigDefaultList = std::vector<std::pair<RyString, RyJsonValue>>;

// ---- File names and paths ----------------------------------------------

// Every byte other than 'A'-'Z', 'a'-'z', '0'-'9', '.', '_' and '-' becomes
// '_' (each byte of a multi-byte character too); "" gives "root".
RyString sanitizeFileName(const RyString& text);

// '/' and '\' become '_', then leading and trailing '_' and '/' are removed
// ("root" when nothing is left), then sanitizeFileName.
// "tunvpn/HalvoVpnAgent" -> "tunvpn_HalvoVpnAgent".
RyString sanitizePathToken(const RyString& text);

// The configuration root R: `root`, or "systemConfig" when it is empty; a
// root starting with '/' or '\', or whose second character is ':', is used
// unchanged, any other is appended to `currentDirectory` (which ends in '/').
RyString configRootPathFor(const RyString& root, const RyString& currentDirectory);

// R + "/global/" + sanitizeFileName(objectName) + ".json".
RyString globalConfigFilePath(const RyString& rootPath, const RyString& objectName);

// R + "/" + scopeFolder + "/" + sanitizePathToken(domain) + "_" +
// sanitizePathToken(objectPath) + ".json", for the "local" and "user" scopes.
RyString scopeConfigFilePath(const RyString& rootPath, const RyString& scopeFolder, const RyString& domain,
                             const RyString& objectPath);

// ---- Documents ----------------------------------------------------------

// An empty Object into which each layer that is an Object is deep-merged, in
// order (a later layer wins; two Objects under one key merge recursively).
RyJsonValue mergeConfigLayers(const std::vector<const RyJsonValue*>& layers);

// Sets value at key in document (made an Object when it is not one) unless a
// value, Null included, is already there; missing intermediate Objects are
// created, and an intermediate member that is not an Object is replaced. A
// key without non-empty segments changes nothing.
void addConfigDefault(RyJsonValue& document, const RyString& key, const RyJsonValue& value);

// mergeConfigLayers(global, local), then every default in list order added
// with addConfigDefault: the factory values. The user layer is never part of
// it.
RyJsonValue factoryConfigDocument(const RyJsonValue& global, const RyJsonValue& local,
                                  const ConfigDefaultList& defaults);

// The user layer a candidate leaves over the factory document: the members
// of candidate that differ from factory (numbers equal by value) or whose
// path is touched, a touched or non-factory-Object subtree kept whole. Always
// an Object (empty when nothing is kept or candidate is not an Object).
RyJsonValue overlayUserLayer(const RyJsonValue& candidate, const RyJsonValue& factory,
                             const std::set<RyString>& touched);

// Sets value at path in a copy of document (made an Object first) and
// answers it; a path without non-empty segments changes nothing.
RyJsonValue withConfigValue(const RyJsonValue& document, const RyString& path, const RyJsonValue& value);

// Adds the normalised path of every leaf below prefix to touched: each member
// of an Object (except "__ryconfig__") is visited with the path
// prefix + "/" + key (the key alone for an empty prefix); a non-Object
// reached with a non-empty prefix is a leaf. Empty Objects add nothing;
// arrays are leaves.
void flattenConfigPaths(const RyJsonValue& value, const RyString& prefix, std::set<RyString>& touched);

// When document is an Object holding "__ryconfig__": with touched given, its
// touched texts join the set (readTouchedPaths); the member is removed.
// Anything else is left unchanged.
void extractConfigMeta(RyJsonValue& document, std::set<RyString>* touched);

// An Object: continue with its "touched" member; an Array: every String
// element, normalised, joins the set when not empty; anything else adds
// nothing.
void readTouchedPaths(const RyJsonValue& meta, std::set<RyString>& touched);

// True when the compact JSON texts of a and b are equal.
bool jsonEquals(const RyJsonValue& a, const RyJsonValue& b);

// The published configuration: a copy of effective (an empty Object when it
// is not one), each default added whose key has no value, and
// "__ryconfig__" = {"touched": [every touched path, normalised, empty ones
// skipped, in set order], "v": 1}; as JSON text, form 1 indented, any other
// compact.
RyString serializeConfigDocument(const RyJsonValue& effective, const ConfigDefaultList& defaults,
                                 const std::set<RyString>& touched, int form);

// ---- Getters ------------------------------------------------------------

// The value at path in effective, converted; a missing path or a value that
// does not convert gives defaultValue.
//   int:      Integer its low 32 bits; Bool 0/1; Double truncated toward zero
//             and saturated to the int range (NaN 0); String through
//             convertTextTo<int> ("0x10" 16, "abc" fails).
//   bool:     Bool; a number is true when not zero; String true exactly for
//             "true".
//   RyString: a String only.
int configIntAt(const RyJsonValue& effective, const RyString& path, int defaultValue);
bool configBoolAt(const RyJsonValue& effective, const RyString& path, bool defaultValue);
RyString configStringAt(const RyJsonValue& effective, const RyString& path, const RyString& defaultValue);

// ---- Files --------------------------------------------------------------

// The file's text: document (an empty Object when it is not one) without its
// "__ryconfig__" member, in the writer's form (1 indented), then "\n".
RyString configFileText(const RyJsonValue& document, int form);

// Reads the file at path: true with its root Object in out; false, out
// untouched, when the file is missing, unreadable, does not parse (nesting
// past 128 levels included) or its root is not an Object. Silent.
bool readConfigFile(const RyString& path, RyJsonValue& out);

// Creates the file's folder when missing, then replaces the file durably
// with configFileText(document, form), mode 0600. True when the new content
// is in place and flushed. On false the old file is byte for byte as it was
// (unless only the folder's flush failed, with the new content in place) and
// *errorNumber, when given, holds the framework's number of the failure.
bool writeConfigFile(const RyJsonValue& document, const RyString& path, int form, int* errorNumber = nullptr);

// Removes the file at path. True when nothing is there afterwards, including
// when nothing was there; false with *errorNumber set otherwise.
bool removeConfigFile(const RyString& path, int* errorNumber = nullptr);
