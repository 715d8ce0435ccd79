// The log stream: capture of the process's log lines, the backlog and the
// Server-Sent Events clients.
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"
#include "core/io/RyAbstractSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"

#include <mutex>
#include <string>
#include <utility>

// Lines on their way from any logging thread to the main loop. Shared by the
// listener and the controller, so the listener never reads a controller
// member.
struct LaunchLogIntake {
    std::shared_ptr<ry::detail::RyPointerControl> control;  // fixed at installation
    // Used by postDrain from whichever thread logs a line, without the mutex; that is sound
    // because it is not changed after installation.
    RyCoreApplication* application = nullptr;              // fixed at installation
    struct Line {
        std::string text;
        bool kept = false;  // a drop warning: never dropped itself, or its count would be lost
    };
    std::mutex mutex;
    std::deque<Line> lines;         // guarded by mutex
    // Lines lost since the last drain took the count. The drain sets it back to zero and reports
    // the number in one warning.
    std::uint64_t dropped = 0;      // guarded by mutex
    // True while a drain is on its way or put off for a slow client. The listener posts only when
    // it finds this false, so each failed post must set it back, or the stream would stop for
    // good.
    bool drainPosted = false;       // guarded by mutex
};

namespace {

// Set while the drain logs its drop warning, on the thread that runs the
// listener for that line.
thread_local bool tLoggingDropWarning = false;

// False once the application refuses (it is being destroyed).
bool postDrain(const std::shared_ptr<LaunchLogIntake>& intake)
{
    // Holds the intake, never the controller: the drain looks it up again.
    return intake->application->postDeliveryOnLane(
        [intake] {
            if (RyObject* object = intake->control->object())
                static_cast<RyLaunchController*>(object)->drainLogIntake_();
        },
        2, false);
}

}  // namespace

// Connects the logger to this controller through the shared intake. The listener may run on any
// thread, so it only queues the line and asks for a drain; the backlog and the clients are touched
// by the drain on the main loop.
void RyLaunchController::installLogCapture_()
{
    // A second call while a listener is installed does nothing; two listeners would deliver each
    // line twice.
    if (logListenerId > 0)
        return;
    auto control = ry::detail::RyPointerControl::forObject(this);
    // The application outlives the controller (destroyed last by the entry).
    RyCoreApplication* app = application != nullptr ? application : RyCoreApplication::instance();
    auto intake = std::make_shared<LaunchLogIntake>();
    intake->control = control;
    intake->application = app;
    logIntake_ = intake;
    logListenerId = RyLogger::instance().addListener([intake](const std::string& line) {
        if (intake->control->object() == nullptr || intake->application == nullptr)
            return;
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(intake->mutex);
            // At the limit one old line makes room for the new one, so a burst keeps its latest
            // lines. With a drop warning at the front, the second line goes instead. If only drop
            // warnings are queued, nothing is removed and the queue grows by one.
            if (intake->lines.size() >= kMaxQueuedLogLines) {
                auto oldest = intake->lines.begin();
                while (oldest != intake->lines.end() && oldest->kept)
                    ++oldest;
                if (oldest != intake->lines.end()) {
                    intake->lines.erase(oldest);
                    ++intake->dropped;
                }
            }
            intake->lines.push_back(LaunchLogIntake::Line{line, tLoggingDropWarning});
            // Only the change from false to true posts: three lines logged before the drain runs
            // cause one post, and that drain takes all three if they fit its batch.
            post = !intake->drainPosted;
            intake->drainPosted = true;
        }
        // One drain per batch: a per-line post would fill the fiber pool
        // under a burst and lose lines.
        if (post && !postDrain(intake)) {
            std::lock_guard<std::mutex> lock(intake->mutex);
            intake->drainPosted = false;
        }
    });
}

// Moves queued lines into the backlog and out to the clients, one batch per pass. It does nothing
// while a client is far behind, which leaves the lines in the intake, where the limit and the drop
// count apply.
void RyLaunchController::drainLogIntake_()
{
    if (!logIntake_)
        return;
    if (anyClientBacklogged_()) {
        // drainPosted stays set: the listener posts nothing, resumeDrain_ does.
        drainDeferred_ = true;
        return;
    }
    // Lines are taken out under the lock and handled after it. Logging the drop warning below
    // calls the listener, which takes the same mutex, so doing that under the lock would block
    // this thread on itself.
    std::deque<LaunchLogIntake::Line> lines;
    std::uint64_t dropped = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(logIntake_->mutex);
        // A bounded batch per pass: the loop writes it out to the clients
        // before the next one comes.
        while (!logIntake_->lines.empty() && lines.size() < kDrainBatch) {
            lines.push_back(std::move(logIntake_->lines.front()));
            logIntake_->lines.pop_front();
        }
        dropped = logIntake_->dropped;
        logIntake_->dropped = 0;
        more = !logIntake_->lines.empty();
        // Stays true if lines are left, because this function posts the next pass itself. With a
        // batch of lines plus ten queued, ten remain and the flag stays set; with exactly one
        // batch it is cleared and the next logged line posts.
        logIntake_->drainPosted = more;
    }
    if (more && !postDrain(logIntake_)) {
        std::lock_guard<std::mutex> lock(logIntake_->mutex);
        logIntake_->drainPosted = false;
    }
    for (const LaunchLogIntake::Line& line : lines)
        appendLogLine_(RyString(line.text));
    if (dropped > 0) {
        // The listener copies this flag into the queued line as kept, which protects the warning
        // from being dropped. It is set around this one statement only, so ordinary lines of this
        // thread stay droppable.
        tLoggingDropWarning = true;
        RY_LOG_WARNING("") << "[launcher] log stream dropped " << static_cast<long long>(dropped) << " lines";
        tLoggingDropWarning = false;
    }
}

// One slow client is enough to hold the drain for all. The others miss nothing, as the lines wait
// in the intake, but they get them later.
bool RyLaunchController::anyClientBacklogged_() const
{
    for (const LogStreamClient& client : logStreamClients)
        if (client.waiting.size() >= kBackloggedEntries)
            return true;
    return false;
}

// Counterpart of the deferral in drainLogIntake_. It is called where a client's queue has shrunk
// or a client has gone, and posts a drain only if one was put off and no client is still behind.
void RyLaunchController::resumeDrain_()
{
    if (!drainDeferred_ || anyClientBacklogged_() || !logIntake_)
        return;
    drainDeferred_ = false;
    // Posted, not called directly: the caller may be in the middle of a write or a removal, and a
    // drain there would change the client list under it.
    if (!postDrain(logIntake_)) {
        std::lock_guard<std::mutex> lock(logIntake_->mutex);
        logIntake_->drainPosted = false;
    }
}

// Stops the capture of new lines; calling it twice is harmless, since the id is zeroed. The
// intake, the backlog and connected clients are left as they are.
void RyLaunchController::removeLogSink_()
{
    if (logListenerId > 0) {
        RyLogger::instance().removeListener(logListenerId);
        logListenerId = 0;
    }
}

// Removes line ends at the end only: "abc\r\n" becomes "abc", while a line break inside the text
// stays.
RyString RyLaunchController::stripLineEnd(const RyString& text)
{
    std::string out = text.toStdString();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return RyString(out);
}

void RyLaunchController::appendLogLine_(const RyString& line)
{
    const RyString stripped = stripLineEnd(line);
    // Lines that hold nothing but a line end use up no sequence number.
    if (stripped.isEmpty())
        return;
    LogEntry entry{nextLogSeq++, stripped};
    logBacklog.push_back(entry);
    // A loop, so the backlog also shrinks to a lowered limit. With a limit of zero or less nothing
    // is kept, yet the entry still reaches connected clients, because the broadcast uses the local
    // copy.
    while (logBacklog.size() > static_cast<std::size_t>(maxLogBacklogEntries > 0 ? maxLogBacklogEntries : 0))
        logBacklog.pop_front();
    broadcastLogEntry_(entry);
}

// Sends an entry to each client at once, or queues it if that client is behind. A client over the
// waiting limits is removed rather than allowed to slow down the rest.
void RyLaunchController::broadcastLogEntry_(const LogEntry& entry)
{
    // The walk goes over a copy of the sockets because a failed send or a removal changes the
    // client list. Each socket is looked up again, and one that went away meanwhile is skipped.
    std::vector<RyAbstractSocket*> snapshot;
    for (const LogStreamClient& client : logStreamClients)
        if (client.socket != nullptr)
            snapshot.push_back(client.socket);
    for (RyAbstractSocket* socket : snapshot) {
        LogStreamClient* client = findClient_(socket);
        if (client == nullptr)
            continue;
        const auto* tcp = dynamic_cast<const RyTcpSocket*>(socket);
        const bool full = tcp != nullptr && tcp->bytesToWrite() >= kReplayPendingBytes;
        // Behind its replay or its socket: in order after what waits.
        if (!client->waiting.empty() || full) {
            // Two limits, as a few very long lines can cost more memory than many short ones. The
            // byte test includes the new entry, so the total never passes the limit through this
            // path.
            if (client->waiting.size() >= kMaxWaitingEntries ||
                client->waitingBytes + entry.line.size() > kMaxWaitingBytes) {
                removeLogStreamClient_(socket, true);
                continue;
            }
            client->waitingBytes += entry.line.size();
            client->waiting.push_back(entry);
            continue;
        }
        // The result needs no check: on failure sendLogEntry_ has already removed the client.
        sendLogEntry_(socket, entry);
    }
}

// Builds one Server-Sent Events frame, closed by an empty line. Each line of the data gets its own
// prefix: id 7, event log and data "a\nb" give "id: 7", "event: log", "data: a", "data: b". An id
// of zero or less writes no id line.
RyString RyLaunchController::formatSseEvent_(const RyString& event, const RyString& data, std::int64_t id)
{
    std::string out;
    if (id > 0)
        out += "id: " + std::to_string(id) + "\n";
    if (!event.isEmpty())
        out += "event: " + event.toStdString() + "\n";
    const std::string& text = data.toStdString();
    // The loop below would write no data line for empty text, and browsers do not dispatch an
    // event that has none.
    if (text.empty())
        return RyString(out + "data:\n\n");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        out += "data: " + text.substr(start, stop - start) + "\n";
        if (end == std::string::npos)
            break;
        // After a final line break start equals the size and the loop ends, so "a\n" gives one
        // data line, not a second empty one.
        start = end + 1;
    }
    return RyString(out + "\n");
}

// False means the client has been removed and its entry is gone, so a caller must not use its
// client pointer afterwards.
bool RyLaunchController::sendLogEntry_(RyAbstractSocket* socket, const LogEntry& entry)
{
    RyJsonObject data;
    // Sent as text: readers that hold JSON numbers as doubles would lose digits above 2^53.
    data.insert(RyString("seq"), RyJsonValue(RyString(std::to_string(entry.seq))));
    data.insert(RyString("line"), RyJsonValue(entry.line));
    const RyString frame =
        formatSseEvent_(RyString("log"), RyJsonDocument(data).toJson(0), entry.seq);
    if (!socket->write(frame)) {
        removeLogStreamClient_(socket, true);
        return false;
    }
    return true;
}

// Number of old lines a new client asks for: 32 when the parameter is absent or blank, never more
// than the backlog limit. " 50 " gives 50, "-5" gives 0, and 300 with a limit of 200 gives 200.
std::int32_t RyLaunchController::logBacklogCountFor_(const RyHttpContext& context) const
{
    const RyString raw = context.queryParam(RyString("backlog"));
    std::string text = raw.toStdString();
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    text = first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(blanks) - first + 1);
    std::int32_t count = text.empty() ? 32 : RyString(text).toInt();
    if (count < 0)
        count = 0;
    if (count > maxLogBacklogEntries)
        count = maxLogBacklogEntries;
    return count;
}

void RyLaunchController::logStreamRoute_(RyHttpContext& context)
{
    const std::int32_t count = logBacklogCountFor_(context);
    // The handler is stored with the response and may run after the controller has gone. The
    // pointer turns null then, and the socket is closed instead of being left without an owner.
    // The count is captured by value, so the handler needs no request context.
    RyPointer<RyLaunchController> self(this);
    RyHttpResponse::setConnectionHandler(context, [self, count](RyAbstractSocket* socket) {
        if (RyLaunchController* controller = self.data())
            controller->attachLogStreamClient_(socket, count);
        else if (socket != nullptr)
            socket->close();
    });
}

// Null means the client has been removed. Look it up again after any write, since a failed write
// can remove the entry the pointer refers to.
LogStreamClient* RyLaunchController::findClient_(RyAbstractSocket* socket)
{
    for (LogStreamClient& client : logStreamClients)
        if (client.socket == socket)
            return &client;
    return nullptr;
}

// Takes over the raw connection after the HTTP exchange: hooks up its signals, starts the
// heartbeat, registers the client with its replay queued, then writes head, ready event and replay
// in that order.
void RyLaunchController::attachLogStreamClient_(RyAbstractSocket* socket, std::int32_t count)
{
    if (socket == nullptr)
        return;
    socket->setParent(this);
    // No close is asked for here or on an error, as the socket itself reported the end; the entry
    // is removed and the socket released.
    RyObject::connectWithContext(socket, &RyAbstractSocket::disconnected, this,
                                 [this, socket] { removeLogStreamClient_(socket, false); });
    RyObject::connectWithContext(socket, &RyAbstractSocket::errorOccurred, this,
                                 [this, socket](int) { removeLogStreamClient_(socket, false); });
    RyObject::connectWithContext(socket, &RyAbstractSocket::readyRead, this, [socket] {
        // Client input is ignored; one bounded read per delivery keeps a
        // client that never stops sending from holding the loop.
        if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket))
            (void)tcp->readBulk(kClientReadBytes);
        else
            (void)socket->read(kClientReadBytes);
    });
    auto* heartbeat = new RyTimer(socket);
    heartbeat->setInterval(logHeartbeatMs);
    RyObject::connectWithContext(heartbeat, &RyTimer::timeout, this, [this, socket] {
        LogStreamClient* client = findClient_(socket);
        if (client == nullptr)
            return;
        // A client that stopped reading would otherwise hold its waiting
        // entries up to the caps.
        if (!client->waiting.empty() && !client->progressed) {
            if (++client->stalledBeats >= kMaxStalledBeats) {
                removeLogStreamClient_(socket, true);
                return;
            }
        } else {
            client->stalledBeats = 0;
        }
        client->progressed = false;
        // The leading colon makes this an SSE comment, which clients ignore. It also puts traffic
        // on a quiet connection, so a broken one shows up as a failed write.
        if (!socket->write(RyString(": keepalive\n\n")))
            removeLogStreamClient_(socket, true);
    });
    heartbeat->start();

    LogStreamClient client;
    client.socket = socket;
    client.heartbeat = heartbeat;
    const std::size_t size = logBacklog.size();
    // Start of the newest count entries: with 100 in the backlog and 32 asked for, the replay
    // covers indexes 68 to 99. With only 10 it starts at 0 and sends them all.
    const std::size_t from = size > static_cast<std::size_t>(count) ? size - static_cast<std::size_t>(count) : 0;
    for (std::size_t i = from; i < size; ++i) {
        client.waiting.push_back(logBacklog[i]);
        client.waitingBytes += logBacklog[i].line.size();
    }
    // Registered before the first write, because the failure paths below find the client through
    // this list. New lines that arrive while the replay waits are queued behind it, which keeps
    // the sequence order.
    logStreamClients.push_back(std::move(client));

    if (!socket->write(RyString("HTTP/1.1 200 OK\r\n"
                                "content-type: text/event-stream; charset=utf-8\r\n"
                                "cache-control: no-cache\r\n"
                                "connection: keep-alive\r\n"
                                "x-accel-buffering: no\r\n"
                                "\r\n"))) {
        removeLogStreamClient_(socket, true);
        return;
    }
    RyJsonObject ready;
    // The granted upper bound, not the number of entries that follow: a client granted 32 may get
    // 5 if the backlog holds no more.
    ready.insert(RyString("backlogCount"), RyJsonValue(count));
    ready.insert(RyString("heartbeatMs"), RyJsonValue(logHeartbeatMs));
    ready.insert(RyString("mode"), RyJsonValue(RyString("sse")));
    if (!socket->write(formatSseEvent_(RyString("ready"), RyJsonDocument(ready).toJson(0), 0))) {
        removeLogStreamClient_(socket, true);
        return;
    }
    // Only now: the head's own flush must not start the replay ahead of
    // the ready event.
    RyObject::connectWithContext(socket, &RyAbstractSocket::writeFinished, this, [this, socket] {
        if (LogStreamClient* client = findClient_(socket))
            client->progressed = true;
        writeReplay_(socket);
    });
    writeReplay_(socket);
}

// Sends waiting entries until the queue is empty or the socket holds enough unsent bytes, then
// stops. Each "writeFinished" calls it again, so a long replay goes out in portions as fast as the
// client reads.
void RyLaunchController::writeReplay_(RyAbstractSocket* socket)
{
    LogStreamClient* client = findClient_(socket);
    // A write that drains at once reports "writeFinished" from inside the
    // write; the loop below goes on by itself then.
    if (client == nullptr || client->replaying)
        return;
    client->replaying = true;
    auto* tcp = dynamic_cast<RyTcpSocket*>(socket);
    // Paced by what the socket still holds: 200 long entries written at
    // once could pass its write bound and drop a client that never lagged.
    for (;;) {
        // Looked up on each pass, since the send before it may have removed the client.
        client = findClient_(socket);
        if (client == nullptr)
            return;
        if (client->waiting.empty() || (tcp != nullptr && tcp->bytesToWrite() >= kReplayPendingBytes)) {
            client->replaying = false;
            // The queue may just have fallen below the mark that held back the drain.
            resumeDrain_();
            return;
        }
        // A copy, because the queue's front is removed before the entry is sent.
        const LogEntry entry = client->waiting.front();
        client->waiting.pop_front();
        client->waitingBytes -= entry.line.size();
        // The client no longer exists here, so there is no replaying flag to reset.
        if (!sendLogEntry_(socket, entry))
            return;
    }
}

// Single way out for one client, whatever the cause. An unknown socket is ignored, so a second
// report for the same connection, such as an error followed by a disconnect, does no harm.
void RyLaunchController::removeLogStreamClient_(RyAbstractSocket* socket, bool close)
{
    if (socket == nullptr)
        return;
    for (auto it = logStreamClients.begin(); it != logStreamClients.end(); ++it) {
        if (it->socket != socket)
            continue;
        RyTimer* heartbeat = it->heartbeat;
        // Erased before the socket is touched: anything that calls back from the steps below finds
        // no entry and returns. The heartbeat pointer was saved first because the iterator is dead
        // after this.
        logStreamClients.erase(it);
        if (heartbeat != nullptr)
            heartbeat->stop();
        socket->disconnectAll();
        if (close && socket->isOpen())
            socket->close();
        // Deferred, because this often runs inside one of the socket's own signals, and deleting
        // it there would destroy the object that is still on the call stack.
        socket->deleteLater();
        // The client just removed may have been the only one holding back the drain for the
        // others.
        resumeDrain_();
        return;
    }
}

// Drops all clients at once. Unlike removeLogStreamClient_ it does not resume a drain that was put
// off.
void RyLaunchController::closeLogStreamClients_()
{
    while (!logStreamClients.empty()) {
        // Taken off the list before its socket is closed, so the loop always moves on and
        // callbacks during the close find no entry.
        LogStreamClient client = std::move(logStreamClients.front());
        logStreamClients.pop_front();
        if (client.heartbeat != nullptr)
            client.heartbeat->stop();
        if (client.socket == nullptr)
            continue;
        client.socket->disconnectAll();
        if (client.socket->isOpen())
            client.socket->close();
        client.socket->deleteLater();
    }
}
