// ry_ipc_peer: the second process of the inter-process tests.
//
//   ry_ipc_peer <sub-command> [arguments...]
//
// Writes "READY" and values as lines on stdout, reads commands as lines on
// stdin, and exits when stdin reaches end of file, so a failed test never
// leaves it behind. A failure prints "ERROR <text>" and exits with 1.
//
// Sub-commands:
//   hold-slot <name> <typeId hex> [payload hex]   open a signal slot, publish
//                                                 the payload when given, hold it
//   hold-queue <name> <capacity> <typeId hex>     open a ring queue and hold it
//   lock-mutex <name>                             lock, answer LOCKED; "DIE"
//                                                 kills the peer with SIGKILL
//   set-event <name> <n>                          set by name n times, answer
//                                                 "SET <how many found a holder>"
//   hold-event <name>                             hold an event; "CONSUME"
//                                                 answers SET or EMPTY
//   list-fds                                      answer "FDS 0 1 2 ..." and exit
//   exit <code>                                   exit at once with that code
//   join <domain> <object> <channel>              publish a u64 signal there (a
//                                                 registry entry and a domain
//                                                 entry) and add a subscriber
//   endpoint <domain> <object> <name> <kind>      build a RingQueue of 10 with
//                                                 kind u64 or text; READY or ERROR
//   domains <app|noapp> <domain>...               register in the domains; with
//                                                 an application run its loop,
//                                                 then answer "LOOP ENDED"; "EXIT"
//                                                 ends the peer through exit()
//   subscribe <domain> <object> <channel>         with an application, subscribe
//                                                 its pid and add a poll task that
//                                                 prints "POLL <n>"; exits at EOF
//   publish <domain> <object> <channel> <u64>     publish once, answer PUBLISHED
//   hold <domain> <object> <channel> <ms> [queue] the holder that does not
//                                                 notify: on a u64 signal (or a
//                                                 RingQueue of 10 u64 records)
//                                                 take "_mtx", write the own pid
//                                                 as a publish (push) does, set
//                                                 the subscribers' notify events
//                                                 (the queue's "_evt"), answer
//                                                 HELD, hold <ms>, unlock with no
//                                                 other notification, answer
//                                                 RELEASED
//   push <domain> <object> <channel> <hex>        push the raw bytes into a
//                                                 RingQueue of 10 u64 records,
//                                                 answer PUSHED or REFUSED
//   serve / call                                  see RemoteObjectCommands.cpp
//   publish-text / config-object                  see ConfigCommands.cpp
// While holding, "SEQ" answers the slot's or queue's sequence and "PING" PONG.
#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/AppsRegistryTable.h"
#include "core/remote/ChannelEndpoint.h"
#include "core/remote/Encoder.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/LoopPoller.h"
#include "core/remote/NotifyProcess.h"
#include "core/remote/RingQueue.h"
#include "core/remote/ShmMapping.h"
#include "core/remote/Signal.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/runtime/RyCoreApplication.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ry::ipc;

// RemoteObjectCommands.cpp: serve, call; -1 for any other sub-command.
int runRemoteObjectCommand(const std::vector<std::string>& args);
// ConfigCommands.cpp: publish-text, config-object; -1 for any other.
int runConfigCommand(const std::vector<std::string>& args);

namespace {

void say(const std::string& line)
{
    std::cout << line << '\n' << std::flush;
}

std::uint64_t parseHex(const std::string& text)
{
    return std::strtoull(text.c_str(), nullptr, 16);
}

std::vector<std::uint8_t> parseHexBytes(const std::string& text)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Answers commands until stdin ends; `sequence` (may be null) backs "SEQ".
int serve(std::uint64_t* sequence, ry::plat::NamedEvent* event = nullptr)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "PING")
            say("PONG");
        else if (line == "SEQ" && sequence)
            say("SEQ " + std::to_string(detail::sharedU64(*sequence).load()));
        else if (line == "CONSUME" && event)
            say(event->consume() ? "SET" : "EMPTY");
        else
            say("UNKNOWN " + line);
    }
    return 0;
}

template <std::uint32_t N>
int holdQueue(const std::string& name, std::uint64_t typeId)
{
    auto queue = ShmMappingT<ShmQueueLayout<4096, N>>::open(RyString(name), typeId);
    say("READY");
    return serve(&queue->layout()->writeSequence);
}

// "hold": the lock is kept across the notification, so the subscriber's
// drain finds "_mtx" busy and nothing else tells it when the lock goes.
int holdWithoutNotifying(const std::vector<std::string>& args)
{
    const RyString domain(args[1]), object(args[2]), channel(args[3]);
    const int ms = std::atoi(args[4].c_str());
    const bool queue = args.size() >= 6 && args[5] == "queue";
    const Registry owner{domain, object};
    std::uint8_t record[8];
    detail::Encoder encoder(record, sizeof record);
    encoder.writeU64(ry::plat::currentProcessId());
    std::unique_ptr<Signal<std::uint64_t>> signal;
    std::unique_ptr<RingQueue<10, std::uint64_t>> ring;
    std::unique_ptr<ry::plat::NamedMutex> mutex;
    if (queue) {
        ring = std::make_unique<RingQueue<10, std::uint64_t>>(owner, channel);
        mutex = detail::openEndpointMutex(ring->shmName());
    } else {
        signal = std::make_unique<Signal<std::uint64_t>>(owner, channel);
        mutex = detail::openEndpointMutex(signal->shmName());
    }
    if (!ry::plat::lockHeld(mutex->lock())) {
        say("ERROR lock");
        return 1;
    }
    if (queue) {
        auto& q = *ring->mapping()->layout();
        const std::uint64_t w = detail::sharedU64(q.writeSequence).load();
        auto& slot = q.slots[(w + 1) % 10];
        slot.sequence = w + 1;
        slot.length = sizeof record;
        std::memcpy(slot.payload, record, sizeof record);
        detail::sharedU64(q.writeSequence).store(w + 1);
        (void)ring->event()->set();
    } else {
        auto& slot = *signal->mapping()->layout();
        std::memcpy(slot.payload, record, sizeof record);
        slot.size = sizeof record;
        detail::sharedU64(slot.sequence).fetch_add(1);
        for (const std::uint32_t pid : detail::subscriberPids(domain, object, channel))
            detail::notifyProcess(pid);
    }
    say("HELD");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    mutex->unlock();
    say("RELEASED");
    return serve(nullptr);
}

int waitForExitCommand()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "EXIT")
            std::exit(0);
        say(line == "PING" ? "PONG" : "UNKNOWN " + line);
    }
    return 0;
}

int run(const std::vector<std::string>& args)
{
    const std::string& command = args[0];
    if (const int code = runRemoteObjectCommand(args); code >= 0) {
        return code;
    }
    if (const int code = runConfigCommand(args); code >= 0) {
        return code;
    }
    if (command == "join" && args.size() >= 4) {
        const RyString domain(args[1]), object(args[2]), channel(args[3]);
        Registry owner(domain, object);
        Signal<std::uint64_t> signal(owner, channel);
        detail::addSubscriber(domain, object, channel, ry::plat::currentProcessId(), RyString());
        say("READY");
        return serve(nullptr);
    }
    if (command == "subscribe" && args.size() >= 4) {
        RyCoreApplication app;
        detail::addSubscriber(RyString(args[1]), RyString(args[2]), RyString(args[3]), ry::plat::currentProcessId(),
                              RyString());
        static int polls = 0;
        (void)detail::LoopPoller::instance().add([] { say("POLL " + std::to_string(++polls)); });
        std::thread([] {
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            std::_Exit(0);
        }).detach();
        say("READY");
        return app.exec();
    }
    if (command == "publish" && args.size() >= 5) {
        Registry owner{RyString(args[1]), RyString(args[2])};
        Signal<std::uint64_t> signal(owner, RyString(args[3]));
        say(signal.publish(std::strtoull(args[4].c_str(), nullptr, 10)) ? "PUBLISHED" : "REFUSED");
        return 0;
    }
    if (command == "hold" && args.size() >= 5)
        return holdWithoutNotifying(args);
    if (command == "push" && args.size() >= 5) {
        Registry owner{RyString(args[1]), RyString(args[2])};
        RingQueue<10, std::uint64_t> queue(owner, RyString(args[3]));
        const std::vector<std::uint8_t> bytes = parseHexBytes(args[4]);
        const bool pushed =
            detail::pushQueue(detail::queueView(*queue.mapping()->layout()), *detail::openEndpointMutex(queue.shmName()),
                              nullptr, queue.event(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        say(pushed ? "PUSHED" : "REFUSED");
        return 0;
    }
    if (command == "endpoint" && args.size() >= 5) {
        Registry owner{RyString(args[1]), RyString(args[2])};
        if (args[4] == "u64") {
            RingQueue<10, std::uint64_t> queue(owner, RyString(args[3]));
            say("READY");
            return serve(nullptr);
        }
        RingQueue<10, RyString> queue(owner, RyString(args[3]));
        say("READY");
        return serve(nullptr);
    }
    if (command == "domains" && args.size() >= 3) {
        if (args[1] == "app") {
            // The clean-up at a signal skips a domain whose table mutex is
            // held at that moment, by design; the first heartbeat ticks run
            // just as the test signals, so they are kept out of the race.
            detail::TEST_setHeartbeatsPaused(true);
            RyCoreApplication app;
            for (std::size_t i = 2; i < args.size(); ++i)
                detail::registerApp(RyString(args[i]));
            say("READY");
            app.exec();
            say("LOOP ENDED");
            return waitForExitCommand();
        }
        for (std::size_t i = 2; i < args.size(); ++i)
            detail::registerApp(RyString(args[i]));
        say("READY");
        return waitForExitCommand();
    }
    if (command == "hold-slot" && args.size() >= 3) {
        auto slot = ShmMapping<4096>::open(RyString(args[1]), parseHex(args[2]));
        if (args.size() >= 4) {
            const std::vector<std::uint8_t> payload = parseHexBytes(args[3]);
            std::memcpy(slot->layout()->payload, payload.data(), payload.size());
            slot->layout()->size = static_cast<std::uint32_t>(payload.size());
            detail::sharedU64(slot->layout()->sequence).fetch_add(1);
        }
        say("READY");
        return serve(&slot->layout()->sequence);
    }
    if (command == "hold-queue" && args.size() >= 4) {
        const unsigned long capacity = std::strtoul(args[2].c_str(), nullptr, 10);
        const std::uint64_t typeId = parseHex(args[3]);
        switch (capacity) {
        case 10: return holdQueue<10>(args[1], typeId);
        case 25: return holdQueue<25>(args[1], typeId);
        case 50: return holdQueue<50>(args[1], typeId);
        case 100: return holdQueue<100>(args[1], typeId);
        case 200: return holdQueue<200>(args[1], typeId);
        case 500: return holdQueue<500>(args[1], typeId);
        default: say("ERROR capacity"); return 1;
        }
    }
    if (command == "lock-mutex" && args.size() >= 2) {
        ry::plat::NamedMutex mutex;
        if (!mutex.open(args[1]).ok() || !ry::plat::lockHeld(mutex.lock())) {
            say("ERROR lock");
            return 1;
        }
        say("LOCKED");
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "DIE")
                ::raise(SIGKILL);
        }
        return 0;
    }
    if (command == "set-event" && args.size() >= 3) {
        const int n = std::atoi(args[2].c_str());
        int found = 0;
        for (int i = 0; i < n; ++i)
            found += ry::plat::NamedEvent::setByName(args[1]) ? 1 : 0;
        say("SET " + std::to_string(found));
        return 0;
    }
    if (command == "hold-event" && args.size() >= 2) {
        ry::plat::NamedEvent event;
        const ry::plat::IpcOpenResult opened = event.open(args[1]);
        if (!opened.ok()) {
            say("ERROR open");
            return 1;
        }
        say(opened.created() ? "READY created" : "READY existed");
        return serve(nullptr, &event);
    }
    if (command == "list-fds") {
        std::string line = "FDS";
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir))
                    continue;
                line += " ";
                line += entry->d_name;
            }
            ::closedir(dir);
        }
        say(line);
        return 0;
    }
    if (command == "exit" && args.size() >= 2)
        std::_Exit(std::atoi(args[1].c_str()));
    say("ERROR usage");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        say("ERROR usage");
        return 2;
    }
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        say(std::string("ERROR ") + e.what());
        return 1;
    }
}
