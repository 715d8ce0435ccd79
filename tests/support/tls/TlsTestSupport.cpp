/*
 * Gives TLS tests their surroundings: restored environment variables, temporary folders,
 * certificates made by the openssl tool, and peer processes on loopback. Certificates are made on
 * first use, authorities before leaves and the hash folder, because later steps read the files of
 * earlier ones. A peer's output is scanned for its port, then drained by a background thread until
 * the destructor kills the child. Failed commands and starts are recorded as test failures, not
 * thrown.
 */
#include "support/tls/TlsTestSupport.h"

#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/sock/BlockingTcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace ry::test {

namespace {

const char* const kTlsVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "RY_SSL_PATH", "RY_SSL_CA_FILE",
                                     "RY_SSL_CA_DIR"};

std::string makeTempFolder(const char* stem)
{
    std::string pattern = ::testing::TempDir() + stem + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and it then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return {};
    }
    return pattern;
}

// Maker goes on after a failure here, so when several are reported the first one is the one to
// read.
bool runOpenssl(const std::vector<std::string>& arguments)
{
    const auto result = ry::plat::proc::CommandRunner::host().run("openssl", arguments, 20000);
    if (!result.succeeded()) {
        std::string line;
        for (const auto& a : arguments)
            line += " " + a;
        ADD_FAILURE() << "openssl" << line << " failed (" << result.exitCode << "): " << result.output;
        return false;
    }
    return true;
}

void writeText(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // openssl opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// Removes the certificate folder when the test process ends.
struct CertificateFolder {
    std::string path;
    ~CertificateFolder()
    {
        if (path.empty())
            return;
        std::error_code ec;
        // The error_code overload reports failure through ec, since an exception must not leave a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// Writes all its files into one folder and remembers which key belongs to which authority, so that
// leaf() can sign when given only the authority's certificate path.
class Maker {
public:
    explicit Maker(std::string dir) : dir_(std::move(dir)) {}

    std::string key(const std::string& name)
    {
        const std::string path = dir_ + "/" + name + ".key";
        runOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
        ::chmod(path.c_str(), 0600);
        return path;
    }

    std::string authority(const std::string& name)
    {
        const std::string k = key(name);
        const std::string cert = dir_ + "/" + name + ".pem";
        // With -x509, req writes a self-signed certificate instead of a signing request.
        runOpenssl({"req", "-x509", "-new", "-key", k, "-subj", "/CN=Ry Test " + name, "-days", "3650", "-out",
                    cert, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
        keys_[cert] = k;
        return cert;
    }

    // Works in two steps: a request signed with the leaf's own key, then a certificate issued by
    // the authority. The extensions come from a separate file at the second step. A negative
    // `days` puts the end of validity before its start.
    CertPair leaf(const std::string& name, const std::string& commonName, const std::string& san,
                  const std::string& ca, int days)
    {
        CertPair pair;
        pair.key = key(name);
        pair.cert = dir_ + "/" + name + ".pem";
        const std::string csr = dir_ + "/" + name + ".csr";
        const std::string ext = dir_ + "/" + name + ".ext";
        writeText(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        runOpenssl({"req", "-new", "-key", pair.key, "-subj", "/CN=" + commonName, "-out", csr});
        // `ca` must be a path that authority() returned, as any other has no entry in keys_. The
        // serial is raised before use and shared by both authorities: the first leaf gets 101, the
        // next 102.
        runOpenssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", keys_[ca], "-set_serial",
                    std::to_string(++serial_), "-days", std::to_string(days), "-extfile", ext, "-out",
                    pair.cert});
        return pair;
    }

    // A CA folder holding `ca` under its subject hash, as OpenSSL looks it up.
    std::string hashFolder(const std::string& name, const std::string& ca)
    {
        const std::string folder = dir_ + "/" + name;
        std::filesystem::create_directory(folder);
        const auto result = ry::plat::proc::CommandRunner::host().run("openssl", {"x509", "-hash", "-noout", "-in", ca});
        std::string hash = result.output;
        // The tool ends its output with a newline, which would spoil both the length check and the
        // file name.
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        // The subject hash is 32 bits printed as eight hex digits; another length means the output
        // is something else, such as an error text.
        if (!result.succeeded() || hash.size() != 8) {
            ADD_FAILURE() << "openssl x509 -hash failed: " << result.output;
            return folder;
        }
        // The suffix counts certificates with the same hash, so the sole one gets 0.
        std::filesystem::copy_file(ca, folder + "/" + hash + ".0");
        return folder;
    }

private:
    std::string dir_;
    std::map<std::string, std::string> keys_;
    int serial_ = 100;
};

}  // namespace

ScopedTlsEnvironment::ScopedTlsEnvironment()
{
    for (const char* name : kTlsVariables)
        unset(name);
}

ScopedTlsEnvironment::~ScopedTlsEnvironment()
{
    for (const auto& [name, value] : saved_) {
        // A variable that was set but empty comes back empty; one that was absent is removed
        // again.
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedTlsEnvironment::set(const std::string& name, const std::string& value)
{
    remember_(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedTlsEnvironment::unset(const std::string& name)
{
    remember_(name);
    ::unsetenv(name.c_str());
}

void ScopedTlsEnvironment::remember_(const std::string& name)
{
    // Only the first touch counts: after set("X", "1") and set("X", "2") the saved value is still
    // the one from before the first call.
    if (saved_.count(name))
        return;
    const char* value = ::getenv(name.c_str());
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

TempDir::TempDir() : path_(makeTempFolder("ry_tls_")) {}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

const TlsCertificates& TlsCertificates::get()
{
    // Declared before the certificates because their initialiser uses its path; being static, it
    // keeps the files until the process ends.
    static CertificateFolder folder{makeTempFolder("ry_tls_certs_")};
    static const TlsCertificates certificates = [] {
        TlsCertificates c;
        Maker make(folder.path);
        const std::string localSan = "DNS:localhost,IP:127.0.0.1,IP:::1";
        c.caA = make.authority("CA-A");
        c.caB = make.authority("CA-B");
        c.localhostA = make.leaf("localhost-a", "localhost", localSan, c.caA, 365);
        c.otherA = make.leaf("other-a", "other.test", "DNS:other.test", c.caA, 365);
        c.localhostB = make.leaf("localhost-b", "localhost", localSan, c.caB, 365);
        // A validity that ended before it began: expired from the start.
        c.expiredA = make.leaf("expired-a", "localhost", localSan, c.caA, -1);
        c.caDirA = make.hashFolder("ca-dir-a", c.caA);
        return c;
    }();
    return certificates;
}

// Port 0 lets the kernel choose a free port. The argument list is built by a lambda called on the
// spot, as the base class needs it before this constructor's body runs. The marker must end right
// before the digits.
OpensslServer::OpensslServer(const CertPair& pair, int accepts, std::vector<std::string> extraArguments)
    : PortedPeer("/usr/bin/openssl", [&] {
          std::vector<std::string> arguments{"s_server", "-accept", "127.0.0.1:0", "-cert", pair.cert, "-key",
                                             pair.key, "-naccept", std::to_string(accepts)};
          for (auto& a : extraArguments)
              arguments.push_back(std::move(a));
          return arguments;
      }(), "ACCEPT 127.0.0.1:")
{
}

PythonTlsPeer::PythonTlsPeer(const std::string& mode, const CertPair& pair, std::vector<std::string> extraArguments)
    : PortedPeer("/usr/bin/python3", [&] {
          std::vector<std::string> arguments{RY_TLS_PEER_SCRIPT, "--mode", mode, "--cert", pair.cert, "--key",
                                             pair.key};
          for (auto& a : extraArguments)
              arguments.push_back(std::move(a));
          return arguments;
      }(), "PORT ")
{
}

// Returns once the port is known or reading has stopped, so the caller can connect as soon as
// port() is not 0.
PortedPeer::PortedPeer(const std::string& program, std::vector<std::string> arguments, const std::string& marker)
{
    using namespace ry::plat::proc;
    ChildPipe in, out;
    PipeStep step = PipeStep::None;
    if (makeChildPipe(PipeDirection::ToChild, in, step) != 0 || makeChildPipe(PipeDirection::FromChild, out, step) != 0) {
        ADD_FAILURE() << "pipes for " << program;
        return;
    }
    ChildSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    // Standard input stays open (never written): at its end `openssl
    // s_server` would stop talking to its client.
    spec.stdinFd = in.childEnd.get();
    spec.stdoutFd = out.childEnd.get();
    // Shares the pipe with standard output, so the peer's error messages appear in the failure
    // text below.
    spec.stderrFd = out.childEnd.get();
    SpawnResult started = spawnChild(spec);
    if (!started.ok()) {
        ADD_FAILURE() << program << " did not start: " << started.errorNumber;
        return;
    }
    child_ = std::move(started.child);
    input_ = std::move(in.parentEnd);
    output_ = std::move(out.parentEnd);
    cancel_ = makeCancelEvent();

    // A server that never prints its port fails the test instead of hanging.
    const int cancelFd = cancel_.get();
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    // Wakes early when `done` is set; after 15 seconds without it, the cancel event makes the
    // blocked readSome return without data, which ends the loop.
    std::thread deadline([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!wake.wait_for(guard, std::chrono::seconds(15), [&] { return done; }))
            setCancelEvent(cancelFd);
    });
    std::string text;
    char buffer[512];
    while (port_ == 0) {
        const ReadResult r = readSome(output_.get(), cancelFd, buffer, sizeof buffer);
        if (r.outcome != ReadResult::Outcome::Data)
            break;
        text.append(buffer, r.size);
        const std::size_t at = text.find(marker);
        // A read can stop inside the number, so the port is taken only once its line is complete:
        // "PORT 40" followed by "123\n" must give 40123, not 40.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + marker.size()));
    }
    {
        // Set under the lock so that the change cannot fall between the thread's check of `done`
        // and its going to sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    wake.notify_all();
    // The thread refers to locals of this constructor, so it must end before they do, also when no
    // port was found.
    deadline.join();
    if (port_ == 0)
        ADD_FAILURE() << program << " printed no port: " << text;
    // Keeps reading so the server never blocks on a full pipe.
    const int fd = output_.get();
    // Holds the descriptor by number only, so output_ must stay open until this thread is joined.
    drain_ = std::thread([fd] {
        char sink[4096];
        while (readSome(fd, -1, sink, sizeof sink).outcome == ReadResult::Outcome::Data) {
        }
    });
}

PortedPeer::~PortedPeer()
{
    // The kill comes before the join because the drain thread reads until the pipe's end, which
    // comes only when its writers are gone. Killing the group also reaches descendants that
    // inherited the pipe. The join happens in this body, before the members and their descriptors
    // are destroyed.
    if (child_.valid()) {
        child_.killGroup();
        child_.kill();
        child_.reapBlocking();
    }
    if (drain_.joinable())
        drain_.join();
}

ry::plat::UniqueFd connectLoopback(std::uint16_t port, bool waitForConnect)
{
    // OpenSSL writes with write(): a peer gone raises SIGPIPE unless the
    // socket layer's start-up has ignored it, as every framework socket does.
    ry::plat::startSocketLayerOnce();
    ry::plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (waitForConnect ? 0 : SOCK_NONBLOCK), 0));
    if (!fd.valid())
        return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally answers EINPROGRESS, which counts as success here; the
    // caller must then wait for the socket to become writable. In blocking mode any error closes
    // the socket.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        (waitForConnect || errno != EINPROGRESS))
        fd.reset();
    return fd;
}

}  // namespace ry::test
