/*
 * Assembles control URLs from settings and cuts hosts back out of them by plain string work,
 * without shared state. Schemes are tested on a lower-cased copy while results are taken from the
 * original text, so the case of a host survives. The two host readers differ: one blanks loopback
 * names and stops at the first colon, the other keeps them and understands bracketed IPv6.
 */
#include "client/agent/ControlUrl.h"

#include "core/platform/sock/SocketAddress.h"

#include <string>

namespace controlurl {

namespace {

std::string lowerCopy(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        // Only ASCII letters change and the length stays the same, so offsets found in the copy
        // fit the original.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool startsWith(const std::string& text, const char* prefix)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

RyString buildControlUrl(const RyString& hostKey, int port, bool secure, const RyString& hotspotKey)
{
    const std::string host = hostKey.trimmed().toStdString();
    const std::string hotspot = hotspotKey.trimmed().toStdString();
    if (host.empty())
        return RyString();
    const std::string lower = lowerCopy(host);
    if (startsWith(lower, "http://") || startsWith(lower, "https://") || startsWith(lower, "ws://")
        || startsWith(lower, "wss://")) {
        std::string url;
        if (startsWith(lower, "http://"))
            url = "ws://" + host.substr(7);
        else if (startsWith(lower, "https://"))
            url = "wss://" + host.substr(8);
        else
            url = host;
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        if (!hotspot.empty()) {
            const std::string tail = "/" + hotspot;
            // The size test comes first because the subtraction would wrap around for a URL
            // shorter than the tail.
            if (url.size() < tail.size() || url.compare(url.size() - tail.size(), tail.size(), tail) != 0)
                url += tail;
        }
        return RyString(std::move(url));
    }
    std::string url = (secure ? "wss://" : "ws://") + host + ":" + std::to_string(port);
    if (!hotspot.empty())
        url += "/" + hotspot;
    return RyString(std::move(url));
}

bool isSecureControlUrl(const RyString& url)
{
    return startsWith(lowerCopy(url.trimmed().toStdString()), "wss://");
}

RyString controlServerHostPart(const RyString& urlText)
{
    const std::string& url = urlText.toStdString();
    if (url.size() <= 2)
        return RyString();
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return RyString();
    const std::size_t start = scheme + 3;
    std::size_t end = url.find(':', start);
    if (end == std::string::npos)
        end = url.find('/', start);
    if (end == std::string::npos)
        end = url.size();
    const std::string host = url.substr(start, end - start);
    if (host.empty() || host == "127.0.0.1" || host == "localhost")
        return RyString();
    return RyString(host);
}

bool isIpv4Literal(const RyString& text)
{
    const auto address = ry::plat::sock::SocketAddress::fromText(text.view(), 0);
    return address && address->family() == ry::plat::sock::Family::IPv4;
}

RyString controlServerHostName(const RyString& urlText)
{
    const std::string url = urlText.trimmed().toStdString();
    if (url.size() <= 2)
        return RyString();
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return RyString();
    const std::size_t start = scheme + 3;
    const std::size_t slash = url.find('/', start);
    const std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Brackets come before the colon rules because an IPv6 address has colons of its own:
    // "[::1]:443" closes at 4 and yields "::1".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close != std::string::npos)
            return RyString(authority.substr(1, close - 1));
    }
    // Two or more colons without brackets cannot be split into host and port, so such text is
    // returned whole.
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos)
        return RyString(authority.substr(0, colon));
    return RyString(authority);
}

}  // namespace controlurl
