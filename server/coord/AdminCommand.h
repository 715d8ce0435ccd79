// AdminCommand: `HalvoCoordService admin <words…>`, the shell interface to
// the store. There is no network administration interface.
//
// Each changing sub-command is one transaction together with its audit
// entry (actor "admin", never a secret), and prints its result line(s) on
// `out` once that committed; `control send` queues its request and audit
// entry first, then waits for the answer outside any transaction.
// Failures print "error: <text>" on `err` and answer 1, with no audit entry;
// usage errors (unknown command, missing or unknown argument) print
// "usage: …" and answer 2. These texts are stable: scripts and tests read
// them.
//
// Passwords never come from the command line, which every user of the
// machine can read: with --password_stdin one line is read from `in`, else
// 18 random bytes are generated and printed once as "password: <text>".
//
// One thread; the store, clock and configuration must outlive the object.
#pragma once

#include "server/coord/CoordClock.h"
#include "server/coord/CoordConfig.h"
#include "server/coord/store/CoordStore.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

class AdminCommand {
public:
    static constexpr int kOk = 0;
    static constexpr int kFailed = 1;
    static constexpr int kUsage = 2;

    // How long `control send` waits for the hub's answer.
    std::int64_t controlWaitMs = 15000;

    AdminCommand(CoordStore& store, const CoordClock& clock, const CoordConfig& config);

    // `words`: the sub-command and its arguments (without "admin");
    // `options`: "--name=value" options by name ("true" for a bare "--name").
    int run(const std::vector<std::string>& words, const std::map<std::string, std::string>& options,
        std::istream& in, std::ostream& out, std::ostream& err);

    // The usage text, one command a line.
    static const char* usage();

private:
    struct Call;
    int dispatch_(Call& call);
    int users_(Call& call);
    int workspaces_(Call& call);
    int members_(Call& call);
    int hotspots_(Call& call);
    int devices_(Call& call);
    int transfers_(Call& call);
    int tokens_(Call& call);
    int audit_(Call& call);
    int control_(Call& call);

    CoordStore& store_;
    const CoordClock& clock_;
    const CoordConfig& config_;
};
