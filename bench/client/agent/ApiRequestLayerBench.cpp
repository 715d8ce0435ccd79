// What a coordination-service call through the agent's request layer costs
// over a bare RyHttpClient with a timer of its own: each iteration fetches a
// 2 KiB JSON body from a loopback TLS server over a fresh connection and
// waits until the completion ran. Cases:
//   CaFileOnly      the default trust is the run's leaf alone (SSL_CERT_FILE)
//   SystemPlusEnv   the system bundle plus RY_SSL_CA_FILE
// "<Case>/framework" goes through sendApiRequest and RyApiHttpClient,
// "<Case>/plain" through one RyHttpClient and a RyTimer. The CPU column is
// the agent thread's time per call (the server runs on a thread of its own).
#include "bench/support/BenchRatio.h"
#include "bench/support/BenchTls.h"
#include "bench/support/LoopbackServer.h"
#include "client/agent/ApiRequestLayer.h"
#include "core/io/http/RyHttpClient.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyTimer.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace ry::bench;

// Times one HTTPS GET against a loopback server, once through the agent's request layer and once
// through a hand-wired client, with the same path, token and size check. The server is a
// process-wide static that starts on first use and hands out one prebuilt 2048-byte body per
// connection. Each run starts it, sets the trust variables, then enters the agent loop, where an
// iteration sends a request and blocks in waitFor until a callback sets the flag. The callbacks
// capture locals of the iteration by reference, so waitFor must not return before they have run.
// Failed calls abort the process rather than skew the figures.
constexpr std::size_t kBodyBytes = 2048;

class TlsJsonServer {
public:
    TlsJsonServer() : context_(newTlsServerContext())
    {
        std::string body = "{\"items\": \"";
        // The opening text is 11 characters and the closing one 2, so 2048 - 11 - 2 = 2035 fill
        // characters bring the body to exactly kBodyBytes, the size both variants check for.
        body.append(kBodyBytes - body.size() - 2, 'x');
        body += "\"}";
        answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    void serveOne_(int fd) const
    {
        RyOpenSslApi::SSL* ssl = tlsApi().SSL_new(context_);
        tlsApi().SSL_set_fd(ssl, fd);
        tlsApi().SSL_set_accept_state(ssl);
        if (tlsApi().SSL_do_handshake(ssl) == 1) {
            std::string request;
            char buffer[4096];
            // A GET has no body, so the blank line after the headers ends the request. It may
            // arrive split over several reads, hence the search over all the text gathered so far.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = tlsApi().SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            tlsApi().SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
            tlsApi().SSL_shutdown(ssl);
        }
        tlsApi().SSL_free(ssl);
    }

    RyOpenSslApi::SSL_CTX* context_;
    std::string answer_;
    // Declared last, so it is destroyed first, while the context and the answer its callback uses
    // still exist. The constructor body fills answer_ after the listener is up, which works
    // because no client learns the port before construction ends.
    LoopbackServer listener_{[this](int fd) { serveOne_(fd); }};
};

TlsJsonServer& server()
{
    static TlsJsonServer s;
    return s;
}

std::string baseUrl()
{
    return "https://localhost:" + std::to_string(server().port());
}

// The trust of one case, set for the duration of a run.
struct Trust {
    explicit Trust(bool systemPlusEnv)
    {
        if (systemPlusEnv) {
            ::unsetenv("SSL_CERT_FILE");
            ::unsetenv("SSL_CERT_DIR");
            ::setenv("RY_SSL_CA_FILE", tlsCertificate().cert.c_str(), 1);
        } else {
            // OpenSSL also looks in its default certificate directory when SSL_CERT_DIR is unset.
            // Pointing it at an empty directory leaves the run's leaf as the sole trusted
            // certificate.
            emptyDir = tlsCertificate().dir + "/empty";
            std::filesystem::create_directories(emptyDir);
            ::setenv("SSL_CERT_FILE", tlsCertificate().cert.c_str(), 1);
            ::setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
            ::unsetenv("RY_SSL_CA_FILE");
        }
    }
    // Leaves all three variables unset whichever case ran, so the next case does not inherit this
    // one's trust.
    ~Trust()
    {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        ::unsetenv("RY_SSL_CA_FILE");
    }
    std::string emptyDir;
};

// The flag is taken by reference because a callback run inside exec changes it. Nothing here quits
// the loop, so the test depends on exec(1) returning by itself, and there is no overall time
// limit.
void waitFor(const bool& done)
{
    RyEventLoop loop;
    while (!done)
        loop.exec(1);
}

void runFramework(benchmark::State& state, bool systemPlusEnv)
{
    // Starting the server here keeps key and socket set-up out of the timed loop and ahead of the
    // change of environment.
    server();
    Trust trust(systemPlusEnv);
    onLoop([&] {
        // Declared before the context that points to it, so it is destroyed after it.
        RyObject agent;
        cplanetest::RecordingControlPlaneContext context;
        context.realHttpParent = &agent;
        context.session().baseUrl = RyString(baseUrl());
        context.session().sessionToken = "bench-token";
        for (auto _ : state) {
            bool done = false;
            context.layer().sendApiRequest(RyHttpClient::Get, "/api/app/me", RyByteArray(), RyString(),
                                           [&](const UserHttpResult_& result) {
                                               if (!result.completed || result.body.size() != kBodyBytes) {
                                                   std::fprintf(stderr, "call failed: %d\n", result.errorCode);
                                                   std::abort();
                                               }
                                               done = true;
                                           });
            waitFor(done);
            // Drops what the context recorded during the call, so the list does not grow with the
            // number of iterations.
            context.lines.clear();
        }
    });
}

void runPlain(benchmark::State& state, bool systemPlusEnv)
{
    server();
    Trust trust(systemPlusEnv);
    const RyString url(baseUrl() + "/api/app/me");
    onLoop([&] {
        for (auto _ : state) {
            bool done = false;
            auto* client = new RyHttpClient();
            // No handler is attached to the timer. It is armed after the request and stopped in
            // the finished handler, which puts one start and one stop into the plain cost.
            auto* timer = new RyTimer(client);
            timer->setSingleShot(true);
            RyObject::connectLambda(client, &RyHttpClient::finished, [&](RyByteArray body) {
                if (body.size() != kBodyBytes)
                    std::abort();
                timer->stop();
                done = true;
            });
            RyObject::connectLambda(client, &RyHttpClient::errorOccurred, [](int code) {
                std::fprintf(stderr, "request failed: %d\n", code);
                std::abort();
            });
            client->setHeader("Accept", "application/json");
            client->setHeader("Authorization", "Bearer bench-token");
            // The handlers and headers are in place before the request starts. If it cannot start,
            // the run aborts here, since waitFor would otherwise wait on a flag that no handler
            // may set.
            if (!client->request(RyHttpClient::Get, url))
                std::abort();
            timer->start(12000);
            waitFor(done);
            client->deleteLater();
        }
    });
}

void CaFileOnlyFramework(benchmark::State& state) { runFramework(state, false); }
void CaFileOnlyPlain(benchmark::State& state) { runPlain(state, false); }
void SystemPlusEnvFramework(benchmark::State& state) { runFramework(state, true); }
void SystemPlusEnvPlain(benchmark::State& state) { runPlain(state, true); }

}  // namespace

// The part before the slash pairs a framework run with its plain one. Real time decides the number
// of iterations, because much of a call is spent waiting for the server's thread, which the CPU
// column leaves out.
BENCHMARK(CaFileOnlyFramework)->Name("CaFileOnly/framework")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CaFileOnlyPlain)->Name("CaFileOnly/plain")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SystemPlusEnvFramework)->Name("SystemPlusEnv/framework")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SystemPlusEnvPlain)->Name("SystemPlusEnv/plain")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv);
}
