// The peer's configuration sub-commands:
//   publish-text <domain> <object> <channel> <sender> <text>
//       publishes (sender, text) once on a (u64, text) signal and prints
//       "PUBLISHED" or "REFUSED"
//   config-object <domain> <ns> <name> <root>
//       a RyRemoteObject with the keys "a/num" (int, 5; its change publishes
//       "numChanged"(value, its decimal text)), "a/flag" (bool, false; its
//       change prints "FLAG 0" or "FLAG 1") and "a/name" (text, "x"), and
//       the method "setValue"(key, json), which sets the parsed value with
//       save and publish and answers true; the root is loaded after
//       construction. Runs in a fresh temporary folder under $TMPDIR (when
//       absolute, else /tmp), removed when stdin closes; a caller that may
//       kill the peer points TMPDIR into a folder it removes itself. Prints
//       "INSTANCE <id>" and "READY", ends when stdin closes.
#include "core/remote/RyRemoteObject.h"
#include "core/remote/Signal.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/RyJsonDocument.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void sayLine(const std::string& line)
{
    std::cout << line << '\n' << std::flush;
}

class ConfigPeerObject : public RyRemoteObject {
public:
    ConfigPeerObject(const RyString& domain, const RyString& ns, const RyString& name)
        : RyRemoteObject(domain, ns, name), numChanged_(registry(), RyString("numChanged"))
    {
        registerConfig(num_, RyString("a/num"), 5, this, &ConfigPeerObject::onNumChanged);
        registerConfig(flag_, RyString("a/flag"), false, this, &ConfigPeerObject::onFlagChanged);
        registerConfig(name_, RyString("a/name"), RyString("x"));
        registerRemoteMethod(RyString("setValue"), this, &ConfigPeerObject::setValue, true);
    }

private:
    void onNumChanged(const int& value) { numChanged_.publish(value, RyString::number(value)); }
    void onFlagChanged(const bool& value) { sayLine(value ? "FLAG 1" : "FLAG 0"); }

    bool setValue(RyString key, RyString json)
    {
        RyJsonDocument document;
        RyString error;
        if (!document.parse(json, error))
            return false;
        return setConfigValue(key, document.root(), true, true);
    }

    ry::ipc::Signal<std::int32_t, RyString> numChanged_;
    int num_ = 0;
    bool flag_ = false;
    RyString name_;
};

}  // namespace

// Answers -1 when the sub-command is not one of these.
int runConfigCommand(const std::vector<std::string>& args)
{
    const std::string& command = args[0];
    if (command == "publish-text" && args.size() >= 6) {
        const ry::ipc::Registry owner{RyString(args[1]), RyString(args[2])};
        ry::ipc::Signal<std::uint64_t, RyString> signal(owner, RyString(args[3]));
        const bool published = signal.publish(std::strtoull(args[4].c_str(), nullptr, 10), RyString(args[5]));
        sayLine(published ? "PUBLISHED" : "REFUSED");
        return 0;
    }
    if (command == "config-object" && args.size() >= 5) {
        // The constructor makes "systemConfig" in the current folder before
        // the root is loaded.
        const char* base = std::getenv("TMPDIR");
        std::string folder = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/ry_config_peer_XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr || ::chdir(folder.c_str()) != 0) {
            sayLine("ERROR no temporary folder");
            return 1;
        }
        RyCoreApplication app;
        ConfigPeerObject object{RyString(args[1]), RyString(args[2]), RyString(args[3])};
        object.loadConfigRoot(RyString(args[4]));
        std::thread([folder] {
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            std::_Exit(0);
        }).detach();
        sayLine("INSTANCE " + std::to_string(object.instanceId()));
        sayLine("READY");
        return app.exec();
    }
    return -1;
}
