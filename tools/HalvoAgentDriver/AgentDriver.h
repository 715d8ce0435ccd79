// AgentDriver: one command of the driver program against one agent's remote
// surface: a remote call by the method table, a wait for a signal value
// holding a text, or a read of a signal's current value. It speaks only the
// framework's remote-object channels (request and reply queues, latest-value
// signals), so it sees the agent exactly as the console does.
//
// Threads: built and run on a thread that owns a RyCoreApplication; each
// command runs that application's loop until its answer or its time limit,
// then returns. One command per driver object.
//
// Output: values and answers go to `out` one line each; failures go to `err`
// with a sentence naming what never happened. The return values are the
// program's exit codes (below).
#pragma once

#include "tools/HalvoAgentDriver/AgentSurface.h"

#include <iosfwd>
#include <string>
#include <vector>

class RyCoreApplication;

class AgentDriver {
public:
    // Exit codes. A call answers True or False; a wait ends Found or NotFound;
    // Timeout (no reply, or no value for get) and Usage share 2, since a script
    // treats both as "the driver could not tell".
    static constexpr int kTrue = 0;
    static constexpr int kFalse = 1;
    static constexpr int kFound = 0;
    static constexpr int kNotFound = 1;
    static constexpr int kTimeout = 2;
    static constexpr int kUsage = 2;
    static constexpr int kFailure = 3;

    AgentDriver(RyCoreApplication& application, std::string domain, std::string objectPath, std::ostream& out,
                std::ostream& err);

    // One remote call; `arguments` are texts, the flag of setEndpointVpnState
    // "true" or "false". The request goes out once the agent has declared the
    // method (so a call made while the agent starts waits for it, and one to
    // a domain without agent leaves nothing behind); then the reply is
    // awaited in what is left of the time. Prints "true", "false" or
    // "timeout". A method not in
    // the table, a wrong argument count or a flag in another spelling prints
    // a usage line on `err` and answers kUsage with nothing sent.
    int call(const std::string& method, const std::vector<std::string>& arguments, int timeoutMs);
    // Prints the signal's current value and each new one, a line each, until
    // one contains `text` (kFound) or the time is up (kNotFound). A signal
    // keeps only its latest value, so values published faster than the
    // driver reads them may be skipped: wait for a state, not a passing one.
    int wait(const std::string& signal, const std::string& text, int timeoutMs);
    // As wait, but only values published after the subscription count: the
    // current one is neither printed nor matched. Prints "subscribed" first,
    // once nothing published later can pass unseen, so a caller can start
    // the action whose effect it waits for.
    int waitNew(const std::string& signal, const std::string& text, int timeoutMs);
    // Prints the current value once; kTimeout when none was ever published
    // within the limit.
    //
    // A value's line: the fields in order, separated by one blank, booleans
    // as true or false, line breaks inside a text as blanks.
    int get(const std::string& signal, int timeoutMs);

private:
    // Subscribes to `signal` with its table's types and runs the loop; each
    // value's line goes to `onLine`, which answers true to end the loop.
    // Answers true when `onLine` ended it, false at the time limit.
    // `current`: the value already published is handed on too.
    template <typename Sink>
    bool watch_(AgentSurface::Payload payload, const std::string& signal, int timeoutMs, Sink onLine,
                bool current = true);
    template <typename Sink, typename... Fields>
    bool watchTyped_(const std::string& signal, int timeoutMs, Sink& onLine, bool current);
    int waitFor_(const std::string& signal, const std::string& text, int timeoutMs, bool current);
    int usage_(const std::string& problem);
    int timedOut_(const std::string& method, int timeoutMs);

    RyCoreApplication& application_;
    const std::string domain_;
    const std::string objectPath_;
    std::ostream& out_;
    std::ostream& err_;
};
