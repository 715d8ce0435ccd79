// FakeSignalBus: joins two MeshPlanes over their FakeMeshContexts as the
// control channel would: each text one side sends is queued and delivered to
// the other side's handleMeshSignal only on pump() or deliverOne(), never
// from inside a handler. A test can hold the queue, drop, duplicate, reorder
// or rewrite messages (filter), replace a plane (a restarted agent), and
// move the shared fake monotonic clock of both sides.
#pragma once

#include "client/agent/mesh/MeshPlane.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"
#include "support/mesh/FakeMeshContext.h"

#include <deque>
#include <functional>
#include <utility>
#include <vector>

class FakeSignalBus {
public:
    // from: 0 for side A, 1 for side B.
    struct Message {
        int from = 0;
        RyString text;

        RyJsonObject json() const { return RyJsonDocument::fromJson(text).object(); }
        RyString action() const { return json().at("action").toString(); }
        RyString error() const { return json().at("error").toString(); }
        RyString sessionId() const { return json().at("sessionId").toString(); }
    };

    FakeSignalBus(FakeMeshContext& contextA, MeshPlane& planeA, FakeMeshContext& contextB, MeshPlane& planeB)
        : contexts_{&contextA, &contextB}, planes_{&planeA, &planeB}
    {
        contextA.controlUp = true;
        contextB.controlUp = true;
    }

    void replacePlane(int side, MeshPlane& plane) { planes_[side] = &plane; }

    // Moves what both sides sent since the last call into the queue.
    void collect()
    {
        for (int side = 0; side < 2; ++side) {
            for (RyString& text : contexts_[side]->sentTexts)
                queue.push_back({side, std::move(text)});
            contexts_[side]->sentTexts.clear();
        }
    }

    // Delivers the first queued message (after the filter); false when there
    // was none.
    bool deliverOne()
    {
        collect();
        if (queue.empty())
            return false;
        Message message = std::move(queue.front());
        queue.pop_front();
        if (filter && !filter(message))
            return true;
        delivered.push_back(message);
        planes_[1 - message.from]->sessionMachine().handleMeshSignal(message.json());
        collect();
        return true;
    }

    // Delivers until nothing is queued (or `limit` messages); the count.
    int pump(int limit = 100)
    {
        int count = 0;
        collect();
        while (!holding && count < limit && !queue.empty()) {
            deliverOne();
            ++count;
        }
        return count;
    }

    void advance(std::int64_t seconds)
    {
        contexts_[0]->steady += seconds;
        contexts_[1]->steady += seconds;
    }

    // The delivered messages sent by `side` with this action.
    std::vector<Message> deliveredFrom(int side, const char* action) const
    {
        std::vector<Message> out;
        for (const Message& message : delivered) {
            if (message.from == side && message.action() == RyString(action))
                out.push_back(message);
        }
        return out;
    }

    std::deque<Message> queue;
    std::vector<Message> delivered;
    bool holding = false;
    // False drops the message; it may rewrite the text.
    std::function<bool(Message&)> filter;

private:
    FakeMeshContext* contexts_[2];
    MeshPlane* planes_[2];
};
