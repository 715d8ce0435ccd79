// The peer's remote-object sub-commands:
//   serve <domain> <ns> <name>                  a test RyRemoteObject with the
//       methods "none", "one", "two", "three", "flag", "fail" (throws) and
//       "nest" (spins a nested loop for 300 ms when its text is "nest"); prints
//       "INSTANCE <id>", "READY", then "CALL <method> <args...>" per call
//   call <domain> <object> <method> <id> [--flag] [args...]  pushes one
//       request under the peer's pid ("flag", and any method after the
//       "--flag" marker, takes two texts and 0/1; otherwise the number of
//       texts picks the signature) and prints "REPLY <hex>" or "TIMEOUT"
// Both end when stdin closes.
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ry::ipc;

namespace {

// Flushes on each line: a parent reading through a pipe sees it at once, and std::_Exit in
// exitAtEndOfInput does not flush streams, so buffered text would be lost there.
void sayLine(const std::string& line)
{
    std::cout << line << '\n' << std::flush;
}

// Each handler prints its CALL line before it returns, throws or waits, so the output proves that
// the call arrived whatever becomes of the reply. The parameter lists must stay in step with the
// queue types runRemoteObjectCommand uses to push.
class PeerServer : public RyRemoteObject {
public:
    PeerServer(const RyString& domain, const RyString& ns, const RyString& name) : RyRemoteObject(domain, ns, name)
    {
        registerRemoteMethod(RyString("none"), this, &PeerServer::none, true);
        registerRemoteMethod(RyString("one"), this, &PeerServer::one, true);
        registerRemoteMethod(RyString("two"), this, &PeerServer::two, true);
        registerRemoteMethod(RyString("three"), this, &PeerServer::three, true);
        registerRemoteMethod(RyString("flag"), this, &PeerServer::flag, true);
        registerRemoteMethod(RyString("fail"), this, &PeerServer::fail, true);
        registerRemoteMethod(RyString("nest"), this, &PeerServer::nest, true);
    }
    bool none()
    {
        sayLine("CALL none");
        return true;
    }
    // Returns false only for the exact text "false", which lets a test provoke a false result as
    // well as a true one.
    bool one(RyString a)
    {
        sayLine("CALL one " + a.toStdString());
        return a.toStdString() != "false";
    }
    bool two(RyString a, RyString b)
    {
        sayLine("CALL two " + a.toStdString() + " " + b.toStdString());
        return true;
    }
    bool three(RyString a, RyString b, RyString c)
    {
        sayLine("CALL three " + a.toStdString() + " " + b.toStdString() + " " + c.toStdString());
        return true;
    }
    bool flag(RyString a, RyString b, bool f)
    {
        sayLine("CALL flag " + a.toStdString() + " " + b.toStdString() + (f ? " 1" : " 0"));
        return f;
    }
    bool fail(RyString a)
    {
        sayLine("CALL fail " + a.toStdString());
        throw std::runtime_error("peer handler failed");
    }
    bool nest(RyString a)
    {
        sayLine("CALL nest " + a.toStdString());
        // The nested loop runs inside the handler, so the return value exists only after it ends;
        // any other text returns true immediately.
        if (a.toStdString() == "nest") {
            RyEventLoop loop;
            loop.exec(300);
        }
        return true;
    }
};

// Input is read and discarded until end of file. The thread is detached because the main thread
// stays inside exec(); std::_Exit ends the process without running static destructors under that
// thread.
void exitAtEndOfInput()
{
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        std::_Exit(0);
    }).detach();
}

// Gives two lower-case digits per byte, high half first: 0x3f becomes "3f". Zero bytes give an
// empty string.
std::string hex(const std::uint8_t* data, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Opens the reply queue, pushes through the callable, then polls for the first reply. A timeout is
// a printed result and returns 0; only a refused push returns 1.
template <typename Push>
int callAndPrint(const Registry& registry, const RyString& method, Push push)
{
    const auto pid = static_cast<std::int32_t>(ry::plat::currentProcessId());
    // The channel name contains this process's pid, the same pid the request carries.
    RingQueue<100, std::uint64_t, bool, RyString, bool> replies(registry, detail::rpcReturnChannelName(method, pid));
    auto& q = *replies.mapping()->layout();
    // Must be read before the push: a reply written before the snapshot would be counted in it and
    // the wait would run into the timeout.
    const std::uint64_t before = detail::sharedU64(q.writeSequence).load();
    if (!push()) {
        sayLine("ERROR push refused");
        return 1;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (detail::sharedU64(q.writeSequence).load() == before) {
        if (std::chrono::steady_clock::now() > limit) {
            sayLine("TIMEOUT");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The reply after the snapshot lies at its sequence number modulo the queue's 100 slots:
    // before = 41 reads slot 42, before = 99 wraps to slot 0. The 100 must match the capacity in
    // the type of replies.
    const auto& slot = q.slots[(before + 1) % 100];
    sayLine("REPLY " + hex(slot.payload, slot.length));
    return 0;
}

}  // namespace

// Answers -1 when the sub-command is not one of these.
int runRemoteObjectCommand(const std::vector<std::string>& args)
{
    // Needs at least one element in args; a known sub-command with too few arguments falls through
    // to -1.
    const std::string& command = args[0];
    if (command == "serve" && args.size() >= 4) {
        // Declared before the server so that it is destroyed after it.
        RyCoreApplication app;
        PeerServer server{RyString(args[1]), RyString(args[2]), RyString(args[3])};
        exitAtEndOfInput();
        sayLine("INSTANCE " + std::to_string(server.instanceId()));
        // Printed once the handlers are registered and the stdin watcher runs, so a parent may
        // call or close stdin from here on.
        sayLine("READY");
        return app.exec();
    }
    if (command == "call" && args.size() >= 5) {
        const Registry registry{RyString(args[1]), RyString(args[2])};
        const RyString method(args[3]);
        // Text that does not start with a number yields id 0.
        const std::uint64_t id = std::strtoull(args[4].c_str(), nullptr, 10);
        const std::uint32_t pid = ry::plat::currentProcessId();
        const RyString client("peer");
        const RyString request = detail::rpcRequestChannelName(method);
        const bool flagShape = args.size() > 5 && args[5] == "--flag";
        std::vector<RyString> a;
        // Texts start after the id, or one place later when the marker is present.
        for (std::size_t i = flagShape ? 6 : 5; i < args.size(); ++i) {
            a.emplace_back(args[i]);
        }
        // Without this check a marked call with, say, two texts would reach the switch and go out
        // in the plain two-text shape.
        if (flagShape && a.size() != 3) {
            std::cerr << "--flag takes two texts and 0 or 1\n";
            return 2;
        }
        // With texts x, y, 1 the method "flag" pushes x, y, true, while "three" without the marker
        // pushes three texts. Only "1" counts as true.
        if ((flagShape || method == RyString("flag")) && a.size() == 3) {
            RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString, bool> q(registry, request);
            return callAndPrint(registry, method,
                                [&] { return q.push(id, pid, client, a[0], a[1], a[2] == RyString("1")); });
        }
        switch (a.size()) {
        case 0: {
            RingQueue<100, std::uint64_t, std::uint32_t, RyString> q(registry, request);
            return callAndPrint(registry, method, [&] { return q.push(id, pid, client); });
        }
        case 1: {
            RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> q(registry, request);
            return callAndPrint(registry, method, [&] { return q.push(id, pid, client, a[0]); });
        }
        case 2: {
            RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString> q(registry, request);
            return callAndPrint(registry, method, [&] { return q.push(id, pid, client, a[0], a[1]); });
        }
        // Reached with three or more texts; those after the third are ignored.
        default: {
            RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString, RyString> q(registry, request);
            return callAndPrint(registry, method, [&] { return q.push(id, pid, client, a[0], a[1], a[2]); });
        }
        }
    }
    return -1;
}
