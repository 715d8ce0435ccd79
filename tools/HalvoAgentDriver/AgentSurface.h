// AgentSurface: the agent's remote surface as the driver knows it, by name:
// the argument shape of each remote method and the payload types of each
// signal. The driver is a second process on that surface, so these tables
// must match what the agent declares; a method or signal missing here is
// refused before anything is sent.
//
// Plain data; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

class AgentSurface {
public:
    // The five request shapes a remote method can have.
    enum class Shape { None, OneText, TwoTexts, ThreeTexts, TwoTextsAndFlag };
    // The payload types of one signal, in field order.
    enum class Payload { Text, Counters, FlagText, CodeText, TextFlag, ThreeTexts };

    // The shape of `method`; empty for a name the agent does not expose.
    static std::optional<Shape> methodShape(const std::string& method);
    // The number of command-line arguments a shape takes.
    static std::size_t argumentCount(Shape shape);
    // The payload of `signal`; empty for a name the agent does not publish.
    static std::optional<Payload> signalPayload(const std::string& signal);
    // "createTun", "closeTun", ... in the agent's declaration order.
    static std::vector<std::string> methodNames();
    static std::vector<std::string> signalNames();
};
