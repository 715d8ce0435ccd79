/*
 * Turns configuration layers into the documents a remote object works with, publishes and stores.
 * Global and local layers are merged and completed with defaults into the factory document; a
 * candidate is then compared with it to find what belongs in the user layer. The touched set runs
 * through all of this: it is collected from changed values or a received meta object, keeps user
 * choices in the overlay, and travels with the published text. Files are written without that meta
 * object, so touched paths are not stored in them.
 */
#include "core/remote/RyConfigDocuments.h"

#include "core/fs/RyDirFunctions.h"
#include "core/fs/RyJsonObjectFile.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/fs/PathSafety.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyStringFunctions.h"

namespace {

// The removeFile result that removeConfigFile accepts as success, because the file is already
// absent.
constexpr int kNothingThere = 2;

// Explicit ASCII ranges keep the result independent of the locale, so a name maps to the same file
// everywhere.
bool isFileNameByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

RyString childPath(const RyString& prefix, const RyString& key)
{
    return prefix.isEmpty() ? key : prefix + "/" + key;
}

// Answers the part before the last '/': "cfg/user/a.json" gives "cfg/user", "/a.json" gives "/"
// and "a.json" gives an empty text, for which writeConfigFile creates no folder.
RyString folderOf(const RyString& path)
{
    const std::string& text = path.toStdString();
    const std::size_t slash = text.find_last_of('/');
    if (slash == std::string::npos)
        return RyString();
    return RyString(text.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

RyString sanitizeFileName(const RyString& text)
{
    if (text.isEmpty())
        return RyString("root");
    std::string out = text.toStdString();
    for (char& c : out) {
        if (!isFileNameByte(static_cast<unsigned char>(c)))
            c = '_';
    }
    return RyString(std::move(out));
}

RyString sanitizePathToken(const RyString& text)
{
    std::string out = text.toStdString();
    for (char& c : out) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    // Underscores that were already in the text are trimmed along with those made from separators:
    // "/a\b/" becomes "_a_b_" and then "a_b", and "_x_" becomes "x".
    const std::size_t first = out.find_first_not_of("_/");
    if (first == std::string::npos)
        return RyString("root");
    const std::size_t last = out.find_last_not_of("_/");
    return sanitizeFileName(RyString(out.substr(first, last - first + 1)));
}

RyString configRootPathFor(const RyString& root, const RyString& currentDirectory)
{
    const RyString r = root.isEmpty() ? RyString("systemConfig") : root;
    // r is never empty here, so r[0] is valid; r[1] needs the size check. "C:\cfg" is kept, while
    // "cfg" under "/opt/app/" gives "/opt/app/cfg".
    if (r[0] == '/' || r[0] == '\\' || (r.size() > 1 && r[1] == ':'))
        return r;
    return currentDirectory + r;
}

RyString globalConfigFilePath(const RyString& rootPath, const RyString& objectName)
{
    return rootPath + "/global/" + sanitizeFileName(objectName) + ".json";
}

RyString scopeConfigFilePath(const RyString& rootPath, const RyString& scopeFolder, const RyString& domain,
                             const RyString& objectPath)
{
    // With scope "local", domain "a/b" and object "/obj/", the file is "/local/a_b_obj.json" below
    // the root.
    return rootPath + "/" + scopeFolder + "/" + sanitizePathToken(domain) + "_" + sanitizePathToken(objectPath) +
           ".json";
}

RyJsonValue mergeConfigLayers(const std::vector<const RyJsonValue*>& layers)
{
    RyJsonValue merged{RyJsonObject()};
    for (const RyJsonValue* layer : layers) {
        // A null pointer or a layer that is not an Object is skipped, so callers can pass a layer
        // that was not loaded.
        if (layer != nullptr && layer->isObject())
            merged.mergeFrom(*layer);
    }
    return merged;
}

void addConfigDefault(RyJsonValue& document, const RyString& key, const RyJsonValue& value)
{
    if (!document.isObject() || !document.objectPointer())
        document = RyJsonValue(RyJsonObject());
    RyJsonValue present;
    // The lookup decides by presence alone: with default "ws/port" = 80, {"ws":{"port":null}}
    // stays as it is, while {"ws":5} has nothing at that path and becomes {"ws":{"port":80}}.
    if (RyJsonValue::valueAtPath(document, key, present))
        return;
    insertByPath(key, value, *document.objectPointer());
}

RyJsonValue factoryConfigDocument(const RyJsonValue& global, const RyJsonValue& local,
                                  const ConfigDefaultList& defaults)
{
    RyJsonValue factory = mergeConfigLayers({&global, &local});
    // List order matters when one key lies below another: "a/b" followed by "a" keeps the Object
    // made for "a/b", but "a" followed by "a/b" replaces the plain value at "a".
    for (const auto& [key, value] : defaults)
        addConfigDefault(factory, key, value);
    return factory;
}

// With factory {"p":80,"h":"x"} and candidate {"p":80,"h":"y"}, only "h" is kept. If "p" is
// touched it is kept as well, so a value the user set survives a later change of the factory value
// even though both are equal today.
RyJsonValue overlayUserLayer(const RyJsonValue& candidate, const RyJsonValue& factory,
                             const std::set<RyString>& touched)
{
    RyJsonValue kept;
    if (candidate.isObject() && candidate.diffFrom(factory, kept, &touched) && kept.isObject())
        return kept;
    return RyJsonValue(RyJsonObject());
}

RyJsonValue withConfigValue(const RyJsonValue& document, const RyString& path, const RyJsonValue& value)
{
    RyJsonObject object = document.toObject();
    insertByPath(path, value, object);
    return RyJsonValue(std::move(object));
}

// {"ws":{"port":1,"tags":[2]}} adds "ws/port" and "ws/tags". Keys are joined without escaping, so
// a key that itself contains '/' gives the same path as nested Objects would.
void flattenConfigPaths(const RyJsonValue& value, const RyString& prefix, std::set<RyString>& touched)
{
    if (value.isObject()) {
        const auto& object = value.objectPointer();
        if (!object)
            return;
        for (auto it = object->begin(); it != object->end(); ++it) {
            const RyString key = it.key();
            // Tested at each level of the recursion, so a member of this name is skipped at any
            // depth.
            if (key == kConfigMetaKey)
                continue;
            flattenConfigPaths(*it, childPath(prefix, key), touched);
        }
        return;
    }
    // A plain value passed in without a prefix has no path to record.
    if (prefix.isEmpty())
        return;
    // The set compares texts, so one spelling per path is needed for later lookups to match.
    const RyString path(normalizeConfigPath(prefix.view()));
    if (!path.isEmpty())
        touched.insert(path);
}

void extractConfigMeta(RyJsonValue& document, std::set<RyString>* touched)
{
    if (!document.isObject() || !document.objectPointer())
        return;
    RyJsonObject& object = *document.objectPointer();
    if (!object.contains(kConfigMetaKey))
        return;
    // The paths must be read before the member is removed below. They are added to the set; what
    // it already holds stays.
    if (touched != nullptr)
        readTouchedPaths(object.at(kConfigMetaKey), *touched);
    object.remove(kConfigMetaKey);
}

void readTouchedPaths(const RyJsonValue& meta, std::set<RyString>& touched)
{
    if (meta.isObject()) {
        // Recursion lets the same function take either the whole meta object or just its array of
        // paths.
        if (meta.objectPointer())
            readTouchedPaths(meta.objectPointer()->at("touched"), touched);
        return;
    }
    if (!meta.isArray() || !meta.arrayPointer())
        return;
    for (const RyJsonValue& element : *meta.arrayPointer()) {
        // Elements of another type are passed over without rejecting the rest: ["ws/port", 3] adds
        // "ws/port".
        if (!element.isString())
            continue;
        const RyString path(normalizeConfigPath(element.toString().view()));
        if (!path.isEmpty())
            touched.insert(path);
    }
}

bool jsonEquals(const RyJsonValue& a, const RyJsonValue& b)
{
    // Compares what the writer prints, so two numbers are equal here only if they are printed
    // alike, whereas overlayUserLayer compares numbers by value.
    return RyJsonDocument(a).toJson(0) == RyJsonDocument(b).toJson(0);
}

// The text carries both values and touched paths, so a reader can recover the set with
// extractConfigMeta. With "ws/port" touched, the meta object is {"touched":["ws/port"],"v":1}.
RyString serializeConfigDocument(const RyJsonValue& effective, const ConfigDefaultList& defaults,
                                 const std::set<RyString>& touched, int form)
{
    RyJsonValue published = effective.isObject() ? effective : RyJsonValue(RyJsonObject());
    for (const auto& [key, value] : defaults)
        addConfigDefault(published, key, value);
    RyJsonArray paths;
    for (const RyString& path : touched) {
        const RyString normalised(normalizeConfigPath(path.view()));
        if (!normalised.isEmpty())
            paths.append(RyJsonValue(normalised));
    }
    RyJsonObject meta;
    meta.insert("touched", RyJsonValue(std::move(paths)));
    meta.insert("v", RyJsonValue(1));
    RyJsonObject object = published.toObject();
    object.insert(kConfigMetaKey, RyJsonValue(std::move(meta)));
    return RyJsonDocument(object).toJson(form == 1 ? 1 : 0);
}

// Both the lookup and the conversion must succeed; the initial 0 is never answered for a failed
// conversion. The bool and string getters work the same way.
int configIntAt(const RyJsonValue& effective, const RyString& path, int defaultValue)
{
    RyJsonValue found;
    int value = 0;
    if (RyJsonValue::valueAtPath(effective, path, found) && readJsonAs<int>(found, value))
        return value;
    return defaultValue;
}

bool configBoolAt(const RyJsonValue& effective, const RyString& path, bool defaultValue)
{
    RyJsonValue found;
    bool value = false;
    if (RyJsonValue::valueAtPath(effective, path, found) && readJsonAs<bool>(found, value))
        return value;
    return defaultValue;
}

RyString configStringAt(const RyJsonValue& effective, const RyString& path, const RyString& defaultValue)
{
    RyJsonValue found;
    RyString value;
    if (RyJsonValue::valueAtPath(effective, path, found) && readJsonAs<RyString>(found, value))
        return value;
    return defaultValue;
}

// Removes the meta member from its own Object, leaving the caller's document fit for publishing.
// {"a":1,"__ryconfig__":{}} is written as {"a":1} and a line feed.
RyString configFileText(const RyJsonValue& document, int form)
{
    RyJsonValue copy = document.isObject() ? document : RyJsonValue(RyJsonObject());
    RyJsonObject object = copy.toObject();
    object.remove(kConfigMetaKey);
    return RyJsonDocument(object).toJson(form == 1 ? 1 : 0) + "\n";
}

bool readConfigFile(const RyString& path, RyJsonValue& out)
{
    return readJsonObjectFile(path, out);
}

bool writeConfigFile(const RyJsonValue& document, const RyString& path, int form, int* errorNumber)
{
    const RyString folder = folderOf(path);
    // The result is not examined: if the folder could not be made, the replacement below fails and
    // supplies the error number.
    if (!folder.isEmpty())
        ensureDirectoryExists(folder, false);
    int error = 0;
    if (ry::plat::replaceFileDurably(path.view(), configFileText(document, form).view(), 0600, &error))
        return true;
    // Written on failure only, so a caller must not read *errorNumber after a true result;
    // removeConfigFile follows the same rule.
    if (errorNumber != nullptr)
        *errorNumber = ry::plat::systemErrorNumber(error);
    return false;
}

bool removeConfigFile(const RyString& path, int* errorNumber)
{
    const int error = ry::plat::removeFile(path.view());
    // Accepting an absent file makes removal repeatable: a second call for the same path also
    // succeeds.
    if (error == 0 || error == kNothingThere)
        return true;
    if (errorNumber != nullptr)
        *errorNumber = error;
    return false;
}
