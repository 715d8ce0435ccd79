// The log stream: framing, the backlog, clients on the wire (a python SSE
// reader), destruction under logging threads, and a flood from a unit.
#include "LaunchApiSupport.h"
#include "LaunchSseReader.h"

#include "core/base/RyLogStream.h"
#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace launchtest;

namespace {

// Tests the log stream at three levels: methods called on a controller without a port, a
// controller running inside the test process, and the launched program itself. The in-process
// tests hand runUntil a setup callback, which starts the controller, and a second callback that is
// polled until it returns true. Log lines go in through RY_LOG_DEBUG, get a seq, wait in the
// backlog and leave as SSE events. SseReader clients collect what arrives on the wire, and their
// rows are checked after the loop has ended. Readers that ask for no backlog must be attached
// before the lines they are meant to see are logged.
class RyLaunchControllerLogStreamTest : public LaunchApiTest {};

// With a null parent the caller owns the controller and has to delete it; with a holder as parent
// no test deletes it. Port 0 means no control port, which also means that log lines are not
// captured.
RyLaunchController* makeController(RyObject* parent, std::uint16_t port)
{
    return new RyLaunchController(nullptr, RyJsonObject(), RyString("/tmp"), RyString(), RyString("s"), 0, true,
                                  RyString(), port, RyString("launch-test-token"), parent);
}

bool backlogHas(const RyLaunchController* controller, const std::string& text)
{
    for (const LogEntry& entry : controller->logBacklog)
        if (entry.line.toStdString().find(text) != std::string::npos)
            return true;
    return false;
}

// Also used for seq and id, which are compared as text and then parsed by std::stoll, so it relies
// on toString giving plain decimal digits.
std::string text(const RyJsonObject& row, const char* key)
{
    return row.at(key).toString().toStdString();
}

// The unit's flood: at least twice the lines the stream can hold back for a
// slow client (its waiting entries and the intake's queue), so the reader
// falls behind and the hold-back, and any drop it counts, are in play. Every
// side is slower alike under the sanitizer, where a smaller flood passes the
// same bounds.
#if defined(RY_SANITIZE)
constexpr int kFloodLines = 60000;
#else
constexpr int kFloodLines = 200000;
#endif
// Stops the build when a raised queue or backlog bound makes the flood too small to overrun a slow
// client. It checks whichever of the two counts is compiled in.
static_assert(kFloodLines >= 2 * static_cast<int>(RyLaunchController::kMaxQueuedLogLines +
                                                    RyLaunchController::kBackloggedEntries));

// Both PUTs of the flood test use this same text, so the second one leaves the running unit as it
// is and adds just the marker.
std::string floodUnit()
{
    return unitNode("flood", R"("params": {"lines": )" + std::to_string(kFloodLines) + "}");
}

std::string lastFloodLine()
{
    return "line " + std::to_string(kFloodLines - 1);
}

}  // namespace

TEST_F(RyLaunchControllerLogStreamTest, FramingLineEndsBacklogAndCounts)
{
    struct Frame {
        const char* event;
        const char* data;
        std::int64_t id;
        const char* wire;
    };
    // An id line is written for a positive id, so 0 and -1 leave it out. One newline at the end of
    // the data is dropped, while an empty line inside it keeps its own data line. Empty data still
    // gives one data line, without a blank after the colon.
    const Frame frames[] = {
        {"log", "a", 5, "id: 5\nevent: log\ndata: a\n\n"},
        {"ready", "x\n", 0, "event: ready\ndata: x\n\n"},
        {"", "", 0, "data:\n\n"},
        {"e", "a\n\nb", -1, "event: e\ndata: a\ndata: \ndata: b\n\n"},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.wire);
        EXPECT_EQ(RyLaunchController::formatSseEvent_(RyString(f.event), RyString(f.data), f.id).toStdString(),
                  f.wire);
    }

    std::unique_ptr<RyLaunchController> controller(makeController(nullptr, 0));
    // With no listener the backlog is fed by appendLogLine_ alone, which makes the seqs and sizes
    // below exact.
    EXPECT_EQ(controller->logListenerId, 0) << "no capture without a control port";
    // Nothing remains once the line ends are cut off, so no entry is made and no seq is used up.
    controller->appendLogLine_(RyString("\r\n\n"));
    EXPECT_TRUE(controller->logBacklog.empty());
    EXPECT_EQ(controller->nextLogSeq, 1);
    // Just the line ends at the tail are cut; the newline and the quotes inside the text stay.
    controller->appendLogLine_(RyString("say \"hi\"\nthere\r\n"));
    ASSERT_EQ(controller->logBacklog.size(), 1u);
    EXPECT_EQ(controller->logBacklog.back().line.toStdString(), "say \"hi\"\nthere");
    // The entry above took seq 1, so line i gets seq i. After 250 entries the oldest 50 have been
    // pushed out, and 51 to 250 remain.
    for (int i = 2; i <= 250; ++i)
        controller->appendLogLine_(RyString("line " + std::to_string(i) + "\n"));
    ASSERT_EQ(controller->logBacklog.size(), 200u);
    EXPECT_EQ(controller->logBacklog.front().seq, 51);
    EXPECT_EQ(controller->logBacklog.back().seq, 250);
    EXPECT_EQ(controller->logBacklog.back().line.toStdString(), "line 250");

    struct Count {
        const char* value;  // nullptr: no parameter
        std::int32_t count;
    };
    // A missing, empty or blank value means the default of 32. Numbers are trimmed and held within
    // 0 to 200, so 500 gives 200 and -3 gives 0. Text that does not parse, including a number too
    // large for the type, gives 0 and not the default.
    const Count counts[] = {{nullptr, 32}, {"", 32}, {"  ", 32}, {"0", 0}, {"7", 7},   {" 9 ", 9},
                            {"200", 200},  {"500", 200}, {"-3", 0}, {"x", 0}, {"99999999999", 0}};
    for (const Count& c : counts) {
        SCOPED_TRACE(c.value == nullptr ? "missing" : c.value);
        RyHttpRequest request;
        // An absent parameter and an empty one are separate cases, so nullptr must not create the
        // key.
        if (c.value != nullptr)
            request.queryParams["backlog"] = c.value;
        RyHttpContext context(&request);
        EXPECT_EQ(controller->logBacklogCountFor_(context), c.count);
    }
}

TEST_F(RyLaunchControllerLogStreamTest, WireBytesReplayAndKeepalive)
{
    const std::uint16_t port = freeLoopbackPort();
    RyLaunchController* controller = nullptr;
    std::unique_ptr<SseReader> replay;
    std::unique_ptr<SseReader> notANumber;
    runUntil(
        [&](RyObject* holder) {
            controller = makeController(holder, port);
            // A short heartbeat lets the keepalive comment come soon after the replay. The ready
            // event repeats the value, which is why 300 shows up in its data.
            controller->logHeartbeatMs = 300;
            RyString error;
            ASSERT_TRUE(controller->start(error)) << error.toStdString();
            // More lines than the 200 the backlog holds, so a replay of 200 is full whatever else
            // was logged before.
            for (int i = 1; i <= 250; ++i)
                RY_LOG_DEBUG("") << "wire line " << i;
        },
        [&] {
            if (!replay && backlogHas(controller, "wire line 250")) {
                replay = std::make_unique<SseReader>(port, std::vector<std::string>{"--backlog", "200", "--comments", "1"});
                // The value x cannot be parsed, so nothing is replayed. The failed conversion logs
                // a line of its own, which the condition below waits for in the backlog.
                notANumber = std::make_unique<SseReader>(port, std::vector<std::string>{"--backlog", "x", "--events", "1"});
            }
            // Both readers are made in the same pass, so testing replay also covers the notANumber
            // pointer.
            return replay && replay->done() && notANumber->done() &&
                   backlogHas(controller, "Invalid int conversion in RyString");
        });
    // Row 0 is the response head, row 1 the ready event, and the log entries start at row 2. The
    // keepalive comment follows them and ends this reader.
    const std::vector<RyJsonObject> rows = replay->rows();
    ASSERT_GE(rows.size(), 3u) << replay->output();
    EXPECT_EQ(text(rows[0], "head"), "HTTP/1.1 200 OK\r\n"
                                     "content-type: text/event-stream; charset=utf-8\r\n"
                                     "cache-control: no-cache\r\n"
                                     "connection: keep-alive\r\n"
                                     "x-accel-buffering: no\r\n"
                                     "\r\n");
    EXPECT_EQ(text(rows[1], "event"), "ready");
    EXPECT_FALSE(rows[1].contains("id"));
    EXPECT_EQ(text(rows[1], "data"), R"({"backlogCount": 200,"heartbeatMs": 300,"mode": "sse"})");
    // The 200 newest entries in order, each "id" equal to its "seq"; the
    // wire lines' seqs are whatever the launcher logged before them.
    std::vector<std::int64_t> seqs;
    std::size_t at = 2;
    // Stops at the first row that is no event, which is the comment row. Live entries sent between
    // the replay and the keepalive are collected too, so the count may exceed 200.
    for (; at < rows.size() && rows[at].contains("event"); ++at) {
        const RyJsonObject row = rows[at];
        ASSERT_EQ(text(row, "event"), "log");
        const RyJsonObject data = parseObject(text(row, "data"));
        EXPECT_EQ(text(data, "seq"), text(row, "id"));
        seqs.push_back(std::stoll(text(row, "id")));
    }
    ASSERT_GE(seqs.size(), 200u);
    // Holds across the step from replayed to live entries as well: no entry is lost or sent twice
    // there.
    for (std::size_t i = 1; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    // Lines logged after the last wire line may come before the attach.
    bool sawLast = false;
    // Rows 2 to 201 are the 200 replayed entries; anything after them came live.
    for (std::size_t i = 2; i < 202; ++i)
        sawLast = sawLast || text(parseObject(text(rows[i], "data")), "line").find("wire line 250") != std::string::npos;
    EXPECT_TRUE(sawLast);
    ASSERT_LT(at, rows.size());
    EXPECT_EQ(text(rows[at], "comment"), "keepalive");

    const std::vector<RyJsonObject> other = notANumber->rows();
    ASSERT_GE(other.size(), 2u);
    EXPECT_EQ(text(other[1], "data"), R"({"backlogCount": 0,"heartbeatMs": 300,"mode": "sse"})");
}

// Three clients share one controller: one leaves after its first event, one never reads, and one
// reads to the end. Phase 0 waits for the first to go and then logs the flood; phase 1 waits until
// the reader is finished and the silent client has been dropped.
TEST_F(RyLaunchControllerLogStreamTest, ClientsComeAndGoWithoutDisturbingEachOther)
{
    const std::uint16_t port = freeLoopbackPort();
    RyLaunchController* controller = nullptr;
    std::unique_ptr<SseReader> leaving;
    std::unique_ptr<SseReader> stalled;
    std::unique_ptr<SseReader> reader;
    int phase = 0;
    bool droppedWhileConnected = false;
    const std::string filler(8000, 'f');
    runUntil(
        [&](RyObject* holder) {
            controller = makeController(holder, port);
            controller->logHeartbeatMs = 300;
            RyString error;
            ASSERT_TRUE(controller->start(error)) << error.toStdString();
            // The ready event counts as an event, so this client ends without any log line being
            // needed.
            leaving = std::make_unique<SseReader>(port, std::vector<std::string>{"--backlog", "0", "--events", "1"});
            // It ends when the launcher drops it; the bound only keeps a
            // failed case from hanging, so it is far above a loaded run.
            stalled = std::make_unique<SseReader>(port, std::vector<std::string>{"--no-read", "--timeout", "150"});
            reader = std::make_unique<SseReader>(
                port, std::vector<std::string>{"--backlog", "0", "--until", "last flood line", "--timeout", "120"});
        },
        [&] {
            // The flood waits until two clients are listed, because a reader with a backlog of 0
            // gets just what is logged after it attached.
            if (phase == 0 && leaving->done() && controller->logStreamClients.size() == 2) {
                // 24 MB: more than the sockets hold, so entries wait for
                // the client that never reads.
                for (int i = 0; i < 3000; ++i)
                    RY_LOG_DEBUG("") << "flood " << i << " " << filler;
                RY_LOG_DEBUG("") << "last flood line";
                phase = 1;
            }
            // The reader left by itself; the one that never reads must be
            // dropped while it still holds its connection.
            if (phase == 1 && reader->done() && controller->logStreamClients.empty()) {
                // Taken before stop(), so the result cannot come from the test itself ending the
                // reader.
                droppedWhileConnected = !stalled->done();
                stalled->stop();
                return true;
            }
            return false;
        });
    const std::vector<RyJsonObject> rows = reader->rows();
    std::vector<int> floods;
    for (const RyJsonObject& row : rows) {
        if (!row.contains("data") || text(row, "event") != "log")
            continue;
        const std::string line = text(parseObject(text(row, "data")), "line");
        const std::size_t at = line.find("flood ");
        // The closing line also contains "flood ", but no number follows it there and std::stoi
        // would throw. In "flood 12 fff" the number starts 6 characters after the match and
        // parsing stops at the blank.
        if (at != std::string::npos && line.find("last flood") == std::string::npos)
            floods.push_back(std::stoi(line.substr(at + 6)));
    }
    ASSERT_EQ(floods.size(), 3000u) << "the reading client lost events";
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(floods[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(text(rows.back(), "end"), "until");
    EXPECT_TRUE(droppedWhileConnected) << "the client that never reads was not dropped";
}

// Runs the launched program with a unit that prints faster than a client may follow. Lines may be
// missing on the stream, but each gap must be explained by a drop warning or by a line that
// arrived in two pieces.
TEST_F(RyLaunchControllerLogStreamTest, AFloodFromAUnitArrivesWholeOrCounted)
{
    startLauncher(R"({"nodes": []})");
    const std::string ready = root_ + "/ready";
    const std::string seen = root_ + "/seen";
    // The seen file reports that the last flood line went by, and the start of the marker unit
    // ends the reader. The leading "] " ties the match to the text right after the unit's tag.
    SseReader reader(port_, {"--backlog", "0", "--until", "start node=t/marker", "--timeout", "240", "--ready-file",
                             ready, "--seen", "] " + lastFloodLine(), "--seen-file", seen});
    // With a backlog of 0, a flood begun before the client is attached would lose its first lines
    // without any warning to account for them.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); })) << "the stream never became ready";
    const HttpAnswer put =
        http("PUT", "/api/launch/state", R"({"nodes": [)" + floodUnit() + "]}");
    ASSERT_EQ(put.status, 200) << put.body;
    // The launcher's own console must be read meanwhile, or its writes block.
    ASSERT_TRUE(run_->waitFor("[t/flood] " + lastFloodLine(), 240s));
    // The drain that sent the last line logged its drop warnings before
    // anything later: a unit added now is logged after all of them.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(seen) || reader.done(); }, 240s));
    const HttpAnswer marker = http("PUT", "/api/launch/state",
                                   R"({"nodes": [)" + floodUnit() + ", " +
                                       unitNode("marker") + "]}");
    ASSERT_EQ(marker.status, 200) << marker.body;

    // Forwarded output comes in 16 KiB pieces, so a line may arrive as two
    // entries; such a pair (and any entry next to a continuation) is left
    // out of the check and counted in `splits`.
    std::vector<std::string> unitEntries;
    std::int64_t dropped = 0;
    std::int64_t lastSeq = 0;
    bool ordered = true;
    const std::vector<RyJsonObject> rows = reader.rows();
    for (const RyJsonObject& row : rows) {
        if (!row.contains("id"))
            continue;
        // Seqs must rise but may have gaps, unlike in the replay test, where each is one above the
        // last.
        const std::int64_t seq = std::stoll(text(row, "id"));
        ordered = ordered && seq > lastSeq;
        lastSeq = seq;
        const std::string line = text(parseObject(text(row, "data")), "line");
        const std::size_t at = line.find("[t/flood] ");
        // A unit also prints a JSON object. Without this test it would be taken for the tail of a
        // split line and add to splits. The 10 is the length of the tag with its blank.
        if (at != std::string::npos && line.find("] {", at) == std::string::npos)
            unitEntries.push_back(line.substr(at + 10));
        // The 30 is the length of the searched text, and the number of dropped lines follows it.
        // Several warnings may come, so they are summed.
        const std::size_t drop = line.find("[launcher] log stream dropped ");
        if (drop != std::string::npos)
            dropped += std::stoll(line.substr(drop + 30));
        EXPECT_EQ(line.find("saturated"), std::string::npos) << line;
    }
    const auto whole = [](const std::string& entry) {
        return entry.size() > 5 && entry.rfind("line ", 0) == 0 &&
               entry.find_first_not_of("0123456789", 5) == std::string::npos;
    };
    std::int64_t expected = 0;
    std::int64_t missing = 0;
    std::int64_t splits = 0;
    for (std::size_t i = 0; i < unitEntries.size(); ++i) {
        const bool nextContinues = i + 1 < unitEntries.size() && unitEntries[i + 1].rfind("line ", 0) != 0;
        if (!whole(unitEntries[i]) || nextContinues) {
            // Adds 1 for the tail and 0 for the head, so a split pair counts once, just as it
            // leaves one number missing.
            splits += unitEntries[i].rfind("line ", 0) != 0;
            continue;
        }
        const std::int64_t n = std::stoll(unitEntries[i].substr(5));
        // With expected at 5, an entry 8 adds 3 to missing (5, 6 and 7) and moves expected to 9. A
        // repeated or late line has n below expected and fails the order.
        ordered = ordered && n >= expected;
        missing += n - expected;
        expected = n + 1;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(expected, kFloodLines) << "the stream ended early: " << text(rows.back(), "end");
    EXPECT_EQ(text(rows.back(), "end"), "until");
    // Every missing unit line is a split one or counted by a warning (which
    // may also count lines of other sources).
    EXPECT_LE(missing, dropped + splits);
    // Without a drop warning split lines are the one excuse left, so the two counts must agree
    // exactly.
    if (dropped == 0) {
        EXPECT_EQ(missing, splits);
    }
    EXPECT_EQ(run_->count("saturated"), 0u);
}

// Deletes the controller from the polled callback while another thread keeps logging. Both clients
// must then see their connection closed.
TEST_F(RyLaunchControllerLogStreamTest, DestructionClosesClientsWhileAThreadLogs)
{
    const std::uint16_t port = freeLoopbackPort();
    RyLaunchController* controller = nullptr;
    std::unique_ptr<SseReader> first;
    std::unique_ptr<SseReader> second;
    std::atomic<bool> stop{false};
    std::atomic<long> logged{0};
    std::thread logger;
    bool destroyed = false;
    runUntil(
        [&](RyObject*) {
            // Made without a parent, so that the delete below is the one that destroys it.
            controller = makeController(nullptr, port);
            RyString error;
            ASSERT_TRUE(controller->start(error)) << error.toStdString();
            first = std::make_unique<SseReader>(port, std::vector<std::string>{"--backlog", "0", "--timeout", "60"});
            second = std::make_unique<SseReader>(port, std::vector<std::string>{"--backlog", "0", "--timeout", "60"});
            logger = std::thread([&] {
                while (!stop.load()) {
                    RY_LOG_DEBUG("") << "from a thread " << logged.fetch_add(1);
                    std::this_thread::yield();
                }
            });
        },
        [&] {
            // Two attached clients and over 1000 lines make sure that the thread is in full run
            // and both streams are in use.
            if (!destroyed && controller->logStreamClients.size() == 2 && logged.load() > 1000) {
                // The listener may be running on the logging thread right now.
                delete controller;
                // Makes the delete after the loop do nothing; once destroyed is set, the condition
                // above no longer touches the pointer.
                controller = nullptr;
                destroyed = true;
            }
            return destroyed && first->done() && second->done();
        });
    // The thread uses locals by reference and must be joined before a failing ASSERT can return,
    // since destroying a joinable std::thread ends the process. It is not joinable if the setup
    // failed before creating it.
    stop = true;
    if (logger.joinable())
        logger.join();
    // Frees the controller when the loop ended without reaching the delete above.
    delete controller;
    ASSERT_TRUE(destroyed);
    for (SseReader* reader : {first.get(), second.get()}) {
        const std::vector<RyJsonObject> rows = reader->rows();
        ASSERT_FALSE(rows.empty());
        // The end "eof" means that the connection was closed, not that the reader's own 60 s ran
        // out.
        EXPECT_EQ(text(rows.back(), "end"), "eof") << "a client was not closed";
    }
}

TEST_F(RyLaunchControllerLogStreamTest, AReplayPastTheSocketBoundArrivesWhole)
{
    // 200 entries of 8 KB: 1.6 MB at once would pass the socket's 1 MiB
    // write bound before the client read a byte.
    const std::uint16_t port = freeLoopbackPort();
    RyLaunchController* controller = nullptr;
    std::unique_ptr<SseReader> reader;
    const std::string filler(8000, 'r');
    runUntil(
        [&](RyObject* holder) {
            controller = makeController(holder, port);
            RyString error;
            ASSERT_TRUE(controller->start(error)) << error.toStdString();
            for (int i = 1; i <= 200; ++i)
                RY_LOG_DEBUG("") << "replay " << i << " " << filler;
        },
        [&] {
            // Connects once all 200 long lines are stored. The 201 events are the ready event and
            // the 200 replayed entries.
            if (!reader && backlogHas(controller, "replay 200 "))
                reader = std::make_unique<SseReader>(port, std::vector<std::string>{"--backlog", "200", "--events", "201"});
            return reader && reader->done();
        });
    const std::vector<RyJsonObject> rows = reader->rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(text(rows.back(), "end"), "events") << "the client was dropped during its replay";
    // The head, 201 events and the end row.
    EXPECT_EQ(rows.size(), 203u);
}
