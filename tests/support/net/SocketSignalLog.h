// What one socket emitted, in order, for the TCP and TLS socket tests.
//
// `names` holds "connected", "disconnected", "writeFinished", "error" and,
// for a TLS socket, "encrypted" and "sslErrors", as they came; `errors` the
// codes of errorOccurred, `sslErrors` the texts of sslErrors. A plain TCP
// socket's readyRead is counted, not named (a TLS socket's is left alone so
// the test decides who reads). The connections end with the log, so a
// socket destroyed after it emits into nothing. Loop thread only.
#pragma once

#include "core/io/RySslSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/object/RyObject.h"

#include <string>
#include <vector>

namespace ry::test {

struct SocketSignalLog {
    std::vector<std::string> names;
    std::vector<std::string> sslErrors;
    std::vector<int> errors;
    int readyReads = 0;
    RyObject context;  // last: goes first, taking the connections with it

    explicit SocketSignalLog(RyTcpSocket* s)
    {
        watchCommon(s);
        RyObject::connectWithContext(s, &RyAbstractSocket::readyRead, &context, [this] { ++readyReads; });
    }

    explicit SocketSignalLog(RySslSocket* s)
    {
        watchCommon(s);
        RyObject::connectWithContext(s, &RySslSocket::encrypted, &context, [this] { names.push_back("encrypted"); });
        RyObject::connectWithContext(s, &RySslSocket::sslErrors, &context, [this](RyList<RyString> list) {
            names.push_back("sslErrors");
            for (const RyString& text : list)
                sslErrors.push_back(text.toStdString());
        });
    }

    int count(const std::string& name) const
    {
        int n = 0;
        for (const auto& x : names)
            n += x == name ? 1 : 0;
        return n;
    }

private:
    void watchCommon(RyAbstractSocket* s)
    {
        RyObject::connectWithContext(s, &RyAbstractSocket::connected, &context, [this] { names.push_back("connected"); });
        RyObject::connectWithContext(s, &RyAbstractSocket::disconnected, &context,
                                     [this] { names.push_back("disconnected"); });
        RyObject::connectWithContext(s, &RyAbstractSocket::writeFinished, &context,
                                     [this] { names.push_back("writeFinished"); });
        RyObject::connectWithContext(s, &RyAbstractSocket::errorOccurred, &context, [this](int code) {
            names.push_back("error");
            errors.push_back(code);
        });
    }
};

}  // namespace ry::test
