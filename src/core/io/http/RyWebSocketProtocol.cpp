/*
 * Builds and checks the texts and bytes of the WebSocket protocol without holding any connection
 * state; results go back through return values and out parameters. On the client side
 * buildUpgradeRequest() writes the request and checkUpgradeAnswer() judges the answer against the
 * value from computeAccept(). On the server side answerUpgradeRequest() splits a raw head and
 * hands it to answerUpgradeHeaders(), which negotiates and writes the 101 answer. Header names are
 * stored in lower case throughout, so lookups must use lower case. Framing, masking, UTF-8 and
 * close code checks serve the time after the handshake.
 */
#include "core/io/http/RyWebSocketProtocol.h"

#include "core/io/http/RyHttpText.h"

#include "core/types/RyBase64.h"
#include "core/types/RyCrypto.h"

#include <cstring>
#include <exception>

namespace ry::websocket {


// Fixed by the WebSocket standard: both ends append exactly this text to the key, so a change here
// would make the accept values of other implementations fail to match.
const char* const kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

namespace {

// Pieces of `text` between `separator`s (empty ones included).
std::vector<std::string_view> splitView(std::string_view text, std::string_view separator)
{
    // The pieces point into the given text, which has to outlive them. The result holds at least
    // one piece, an empty one for empty text, so callers may read index 0 unchecked. The separator
    // must not be empty, or the search would never advance.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// Lines without a colon are skipped rather than failing the whole head. A repeated name overwrites
// the earlier value.
void addHeaderLine(std::string_view line, HeaderMap& headers)
{
    if (line.empty())
        return;
    // The first colon ends the name, so a value such as "box:81" keeps its own colon.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    headers[toLowerCopy(httpTrimView(line.substr(0, colon)))] = std::string(httpTrimView(line.substr(colon + 1)));
}

}  // namespace

// Accepts the two WebSocket schemes only, and leaves the output untouched when parsing fails.
bool parseUrl(std::string_view url, Url* out)
{
    HttpUrlParts parts;
    if (!parseAbsoluteUrl(url, "ws", "wss", parts))
        return false;
    out->scheme = std::move(parts.scheme);
    out->host = std::move(parts.host);
    out->port = parts.port;
    out->path = std::move(parts.path);
    return true;
}

std::string hostHeader(std::string_view host, std::uint16_t port, bool secure)
{
    std::string out(host);
    // Only the default port of the scheme in use is left out: 443 vanishes for wss but is written
    // for ws. Port 0 counts as not set.
    if (port != 0 && port != (secure ? 443 : 80))
        out += ":" + std::to_string(port);
    return out;
}

// Turns a Location value into an absolute ws or wss URL, taking whatever it lacks from the current
// connection. It does not judge the result; the refusal of a step from wss to ws lies with the
// caller.
std::string resolveRedirect(std::string_view location, std::string_view scheme, std::string_view hostHeaderText,
                            std::string_view resourcePath)
{
    const std::string_view value = httpTrimView(location);
    if (httpStartsWithNoCase(value, "ws://") || httpStartsWithNoCase(value, "wss://"))
        return std::string(value);
    // Servers often redirect with HTTP schemes; these map to the WebSocket scheme of equal
    // security. 7 and 8 are the lengths of the prefixes being cut.
    if (httpStartsWithNoCase(value, "http://"))
        return "ws://" + std::string(value.substr(7));
    if (httpStartsWithNoCase(value, "https://"))
        return "wss://" + std::string(value.substr(8));
    // Has a host but no scheme, so the current scheme is put in front.
    if (value.substr(0, 2) == "//")
        return std::string(scheme) + ":" + std::string(value);
    std::string path;
    if (!value.empty() && value.front() == '/') {
        path = std::string(value);
    } else {
        std::string_view base = resourcePath;
        // Query and fragment go first, since a slash inside them would be taken for a folder
        // boundary. From "/a/b?p=/x" and the location "c", the base becomes "/a/b", the folder
        // "/a/" and the path "/a/c".
        base = base.substr(0, base.find('?'));
        base = base.substr(0, base.find('#'));
        const std::size_t last = base.rfind('/');
        const std::string folder = last == std::string_view::npos ? std::string("/") : std::string(base.substr(0, last + 1));
        path = folder + std::string(value);
        // A base without a leading slash would otherwise run into the host name.
        if (path.empty() || path.front() != '/')
            path.insert(path.begin(), '/');
    }
    return std::string(scheme) + "://" + std::string(hostHeaderText) + path;
}

HeaderMap parseHeaderLines(std::string_view head)
{
    HeaderMap headers;
    const std::vector<std::string_view> lines = splitView(head, "\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i)
        addHeaderLine(lines[i], headers);
    return headers;
}

// Reads a status line and the headers after it. The output is written only on success, so on false
// the caller still has its initial values.
bool parseHttpHead(std::string_view head, HttpHead* out)
{
    // For a head of a single line the search finds nothing, and substr() then takes the whole
    // text.
    const std::size_t end = head.find("\r\n");
    const std::string_view first = httpTrimView(head.substr(0, end));
    const std::size_t space = first.find(' ');
    if (space == std::string_view::npos)
        return false;
    std::uint64_t status = 0;
    // Exactly three digits are required after the first space: "HTTP/1.1 101 Switching" gives 101,
    // while "HTTP/1.1 20" is refused by the length test.
    if (!readDecimal(first.substr(space + 1, 3), 999, status) || first.substr(space + 1, 3).size() != 3)
        return false;
    out->firstLine = std::string(first);
    out->status = static_cast<int>(status);
    out->headers = parseHeaderLines(head);
    return true;
}

bool Extension::has(std::string_view key) const noexcept
{
    return value(key) != nullptr;
}

// Null means that the parameter is absent, while an empty string means that it came without a
// value; window bits depend on this difference. The pointer refers into this object and lasts only
// as long as its parameters are unchanged. The key has to be in lower case, as parseExtensions()
// stores it.
const std::string* Extension::value(std::string_view key) const noexcept
{
    for (const auto& [k, v] : params) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

// Splits first at commas into extensions, then at semicolons into a name and its parameters. The
// text permessage-deflate; client_max_window_bits="12" gives one entry with one parameter whose
// value is 12, without quotes. Order is kept, which matters because callers use the first matching
// entry.
std::vector<Extension> parseExtensions(std::string_view text)
{
    std::vector<Extension> result;
    for (const std::string_view rawItem : splitView(text, ",")) {
        const std::string_view item = httpTrimView(rawItem);
        if (item.empty())
            continue;
        const std::vector<std::string_view> pieces = splitView(item, ";");
        Extension ext;
        ext.name = toLowerCopy(httpTrimView(pieces[0]));
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const std::string_view piece = httpTrimView(pieces[i]);
            if (piece.empty())
                continue;
            std::string key;
            std::string value;
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                key = toLowerCopy(piece);
            } else {
                key = toLowerCopy(httpTrimView(piece.substr(0, eq)));
                std::string_view v = httpTrimView(piece.substr(eq + 1));
                // The size test keeps a lone quote from counting as both the opening and the
                // closing one, which would make the length below wrap around.
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                    v = v.substr(1, v.size() - 2);
                value = std::string(v);
            }
            if (key.empty())
                continue;
            bool replaced = false;
            // A repeated parameter keeps its first position and takes the last value.
            for (auto& [k, v] : ext.params) {
                if (k == key) {
                    v = value;
                    replaced = true;
                }
            }
            if (!replaced)
                ext.params.emplace_back(std::move(key), std::move(value));
        }
        result.push_back(std::move(ext));
    }
    return result;
}

// Accepts 8 to 15. An empty value stands for a parameter sent without a number and means 15, the
// largest window. On false the output keeps its old value.
bool parseWindowBits(std::string_view value, int* bits) noexcept
{
    if (value.empty()) {
        *bits = 15;
        return true;
    }
    std::uint64_t v = 0;
    // The upper bound is enforced by readDecimal(), so only the lower one is tested here.
    if (!readDecimal(value, 15, v) || v < 8)
        return false;
    *bits = static_cast<int>(v);
    return true;
}

// The port is always written, even a default one, unlike in hostHeader(), because CONNECT needs an
// explicit host and port. The password is used only together with a user name.
std::string buildProxyConnect(std::string_view host, std::uint16_t port, std::string_view user,
                              std::string_view password)
{
    const std::string target = std::string(host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\n" + "Host: " + target + "\r\n"
                          + "Proxy-Connection: Keep-Alive\r\n" + "Connection: Keep-Alive\r\n";
    if (!user.empty()) {
        const std::string credentials = std::string(user) + ":" + std::string(password);
        request += "Proxy-Authorization: Basic " + base64EncodeBytes(credentials.data(), credentials.size()) + "\r\n";
    }
    request += "\r\n";
    return request;
}

// Fails on a bad origin or subprotocol name, but merely leaves out bad extra headers and lists
// their names in dropped. The request text is handed over only on success.
bool buildUpgradeRequest(const UpgradeRequest& in, std::string* out, std::string* error,
                         std::vector<std::string>* dropped)
{
    // A line break inside a value would end the header early and turn the rest into a header line
    // of its own.
    if (hasLineBreak(in.origin)) {
        *error = "Invalid Origin";
        return false;
    }
    for (const std::string& name : in.protocols) {
        // The names are joined with commas below, so one holding a comma or a space would be read
        // as something else by the server.
        if (!isHttpToken(name)) {
            *error = "Invalid subprotocol name: " + name;
            return false;
        }
    }
    std::string request = "GET " + (in.path.empty() ? std::string("/") : in.path) + " HTTP/1.1\r\n";
    request += "Host: " + in.hostHeader + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "Sec-WebSocket-Key: " + in.key + "\r\n";
    if (!in.origin.empty())
        request += "Origin: " + in.origin + "\r\n";
    if (!in.protocols.empty()) {
        request += "Sec-WebSocket-Protocol: ";
        for (std::size_t i = 0; i < in.protocols.size(); ++i)
            request += (i > 0 ? ", " : "") + in.protocols[i];
        request += "\r\n";
    }
    // Asks that both sides start each message with fresh compression state. Window sizes are not
    // part of the offer.
    if (in.offerDeflate)
        request += "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                   "server_no_context_takeover\r\n";
    for (const auto& [name, value] : in.extraHeaders) {
        const std::string lower = toLowerCopy(name);
        // These lines have been written above, and a second copy would contradict them. They are
        // skipped without entry in dropped, which lists only malformed headers.
        if (lower == "host" || lower == "upgrade" || lower == "connection" || lower == "sec-websocket-version"
            || lower == "sec-websocket-key")
            continue;
        if (!isHttpToken(name) || hasLineBreak(value)) {
            dropped->push_back(name);
            continue;
        }
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    *out = std::move(request);
    return true;
}

namespace {

// A missing header and an empty one give the same result, so the callers' empty tests cover both.
std::string headerOf(const HeaderMap& headers, const char* name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

}  // namespace

// Runs the client's checks in order and stops at the first that fails, with the reason in error.
// The other output fields may be partly filled by then, so they count only after a true result.
bool checkUpgradeAnswer(std::string_view head, std::string_view expectedAccept,
                        const std::vector<std::string>& requestedProtocols, bool deflateOffered, UpgradeAnswer* out)
{
    HttpHead parsed;
    if (!parseHttpHead(head, &parsed) || parsed.status != 101) {
        out->error = "Handshake status not 101: " + std::string(httpTrimView(head.substr(0, head.find("\r\n"))));
        return false;
    }
    const std::string upgrade = headerOf(parsed.headers, "upgrade");
    // A case-insensitive search inside the value rather than a comparison, because these headers
    // may carry lists such as "keep-alive, Upgrade".
    if (toLowerCopy(upgrade).find("websocket") == std::string::npos) {
        out->error = "Missing/invalid Upgrade header: " + upgrade;
        return false;
    }
    const std::string connection = toLowerCopy(headerOf(parsed.headers, "connection"));
    if (connection.find("upgrade") == std::string::npos) {
        out->error = "Missing/invalid Connection header: " + connection;
        return false;
    }
    const std::string accept = headerOf(parsed.headers, "sec-websocket-accept");
    // Compared exactly, since base64 is case-sensitive. The empty test also keeps a missing header
    // from matching an empty expected value.
    if (accept.empty() || accept != expectedAccept) {
        out->error = "Accept mismatch expected=" + std::string(expectedAccept) + " got=" + accept;
        return false;
    }
    std::string protocol = headerOf(parsed.headers, "sec-websocket-protocol");
    // If a list came back, only its first name counts: "a, b" becomes "a".
    const std::size_t comma = protocol.find(',');
    if (comma != std::string::npos)
        protocol = std::string(httpTrimView(protocol.substr(0, comma)));
    if (!protocol.empty() && !requestedProtocols.empty()) {
        bool found = false;
        for (const std::string& name : requestedProtocols)
            found = found || name == protocol;
        if (!found) {
            out->error = "Server returned unsupported subprotocol: " + protocol;
            return false;
        }
    }
    out->protocol = protocol;
    out->extensions = headerOf(parsed.headers, "sec-websocket-extensions");
    out->deflate = DeflateParams();
    for (const Extension& ext : parseExtensions(out->extensions)) {
        if (ext.name != "permessage-deflate")
            continue;
        // An answer may only pick from what the client offered, so compression nobody asked for
        // ends the handshake.
        if (!deflateOffered) {
            out->error = "Server negotiated permessage-deflate but it wasn't requested";
            return false;
        }
        DeflateParams& d = out->deflate;
        d.active = true;
        // Own and peer are seen from this endpoint: here it is the client, so client_ parameters
        // describe its own compressor. answerUpgradeHeaders() maps them the other way round.
        d.ownNoContextTakeover = ext.has("client_no_context_takeover");
        d.peerNoContextTakeover = ext.has("server_no_context_takeover");
        if (const std::string* v = ext.value("client_max_window_bits")) {
            if (!parseWindowBits(*v, &d.ownMaxWindowBits)) {
                out->error = "Invalid client_max_window_bits: " + *v;
                return false;
            }
        }
        if (const std::string* v = ext.value("server_max_window_bits")) {
            if (!parseWindowBits(*v, &d.peerMaxWindowBits)) {
                out->error = "Invalid server_max_window_bits: " + *v;
                return false;
            }
        }
        // Only the first permessage-deflate entry is used; entries with other names are passed
        // over.
        break;
    }
    return true;
}

// Takes the path from the request line and leaves the rest to answerUpgradeHeaders(). A head
// refused here leaves the output untouched, so its headers are not recorded.
bool answerUpgradeRequest(std::string_view head, const std::vector<std::string>& supportedProtocols,
                          bool deflateEnabled, ServerUpgrade* out)
{
    if (head.empty())
        return false;
    const std::string_view first = httpTrimView(head.substr(0, head.find("\r\n")));
    if (first.substr(0, 4) != "GET ")
        return false;
    // In "GET /chat HTTP/1.1" the second space is at 9, so five characters from 4 on give "/chat".
    // If the second space follows the first directly, the path is empty and becomes "/".
    const std::size_t second = first.find(' ', 4);
    if (second == std::string_view::npos)
        return false;
    std::string path(first.substr(4, second - 4));
    return answerUpgradeHeaders(path.empty() ? std::string("/") : path, parseHeaderLines(head), supportedProtocols,
                                deflateEnabled, out);
}

// Negotiates the server's side and writes the complete answer text. Path and headers are stored
// before the first check, so the caller can record them for a refused request too. The response is
// set only when true is returned.
bool answerUpgradeHeaders(const std::string& path, HeaderMap headerMap,
                          const std::vector<std::string>& supportedProtocols, bool deflateEnabled, ServerUpgrade* out)
{
    out->path = path;
    out->headers = std::move(headerMap);
    // The map was moved into the output, so from here on it has to be read there.
    const HeaderMap& headers = out->headers;
    if (toLowerCopy(headerOf(headers, "upgrade")).find("websocket") == std::string::npos)
        return false;
    if (toLowerCopy(headerOf(headers, "connection")).find("upgrade") == std::string::npos)
        return false;
    if (headerOf(headers, "sec-websocket-version") != "13")
        return false;
    const std::string key = headerOf(headers, "sec-websocket-key");
    if (key.empty())
        return false;
    out->protocol.clear();
    const std::string offered = headerOf(headers, "sec-websocket-protocol");
    if (!supportedProtocols.empty() && !offered.empty()) {
        // The client's order decides, not the server's: for the offer "b, a" and the supported
        // list a, b the result is b. Without a common name the protocol stays empty and the
        // upgrade still succeeds.
        std::size_t start = 0;
        while (start <= offered.size() && out->protocol.empty()) {
            const std::size_t comma = offered.find(',', start);
            const std::string_view name = httpTrimView(
                std::string_view(offered).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            for (const std::string& supported : supportedProtocols) {
                if (!name.empty() && supported == name) {
                    out->protocol = supported;
                    break;
                }
            }
            if (comma == std::string::npos)
                break;
            // After a trailing comma this equals the length, which the loop condition allows; the
            // last piece is then empty and matches nothing.
            start = comma + 1;
        }
    }
    out->deflate = DeflateParams();
    out->extensions.clear();
    const std::string extensions = headerOf(headers, "sec-websocket-extensions");
    if (deflateEnabled && !extensions.empty()) {
        for (const Extension& ext : parseExtensions(extensions)) {
            if (ext.name != "permessage-deflate")
                continue;
            DeflateParams& d = out->deflate;
            d.active = true;
            // Seen from the server, the client is the peer, so the client_ parameters fill the
            // peer fields.
            d.peerNoContextTakeover = ext.has("client_no_context_takeover");
            d.ownNoContextTakeover = ext.has("server_no_context_takeover");
            const std::string* clientBits = ext.value("client_max_window_bits");
            const std::string* serverBits = ext.value("server_max_window_bits");
            // A window size outside 8 to 15 refuses the whole upgrade, not just the compression.
            if (clientBits != nullptr && !parseWindowBits(*clientBits, &d.peerMaxWindowBits))
                return false;
            if (serverBits != nullptr && !parseWindowBits(*serverBits, &d.ownMaxWindowBits))
                return false;
            std::string answer = "permessage-deflate";
            if (d.peerNoContextTakeover)
                answer += "; client_no_context_takeover";
            if (d.ownNoContextTakeover)
                answer += "; server_no_context_takeover";
            // A limit is confirmed only when the client gave a number: client_max_window_bits=10
            // is answered with 10, while the bare parameter counts as 15 and is not mentioned in
            // the answer.
            if (clientBits != nullptr && !clientBits->empty())
                answer += "; client_max_window_bits=" + std::to_string(d.peerMaxWindowBits);
            if (serverBits != nullptr && !serverBits->empty())
                answer += "; server_max_window_bits=" + std::to_string(d.ownMaxWindowBits);
            out->extensions = answer;
            // The first permessage-deflate offer is the one answered; later alternatives are not
            // looked at.
            break;
        }
    }
    std::string response = "HTTP/1.1 101 Switching Protocols\r\n";
    response += "Upgrade: websocket\r\n";
    response += "Connection: Upgrade\r\n";
    response += "Sec-WebSocket-Accept: " + computeAccept(key) + "\r\n";
    if (!out->protocol.empty())
        response += "Sec-WebSocket-Protocol: " + out->protocol + "\r\n";
    if (out->deflate.active && !out->extensions.empty())
        response += "Sec-WebSocket-Extensions: " + out->extensions + "\r\n";
    response += "\r\n";
    out->response = std::move(response);
    return true;
}

// Hashes the key text with the GUID appended, without decoding the key first. The 20 bytes of
// SHA-1 become 28 base64 characters.
std::string computeAccept(std::string_view key)
{
    std::vector<std::uint8_t> input(key.begin(), key.end());
    const std::string_view guid(kAcceptGuid);
    input.insert(input.end(), guid.begin(), guid.end());
    try {
        return base64EncodeBytes(RyCrypto::hash(input, RyCrypto::Sha1));
    } catch (const std::exception&) {
        // Hash errors become an empty string instead of an exception; sendHandshake() treats that
        // as a failure.
        return std::string();
    }
}

namespace {

// dst[i] = src[i] ^ key[(i + phase) % 4]; dst may be src. Word at a time,
// the key rotated to the phase.
void maskInto(char* dst, const char* src, std::size_t size, const std::uint8_t key[4], std::size_t phase) noexcept
{
    // Eight bytes hold the rotated key twice: key a b c d with phase 1 gives b c d a b c d a.
    // Since 8 is a multiple of 4, the same word fits every step.
    std::uint8_t k[8];
    for (int j = 0; j < 8; ++j)
        k[j] = key[(static_cast<std::size_t>(j) + phase) % 4];
    std::uint64_t word = 0;
    std::memcpy(&word, k, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk = 0;
        // Copying through memcpy allows unaligned data, and since key and data are loaded alike,
        // the byte order of the machine doesn't matter.
        std::memcpy(&chunk, src + i, 8);
        chunk ^= word;
        std::memcpy(dst + i, &chunk, 8);
    }
    // The remaining bytes, at most seven. The phase is already contained in k, and i is a multiple
    // of 8 at this point: with 11 bytes, indexes 8 to 10 use k[0] to k[2].
    for (; i < size; ++i)
        dst[i] = static_cast<char>(static_cast<std::uint8_t>(src[i]) ^ k[i % 4]);
}

}  // namespace

// XOR undoes itself, so the same call masks and unmasks. The phase is the number of payload bytes
// already handled, which lets a payload be processed in pieces: after 5 bytes the next call passes
// 5 and goes on with key[1].
void applyMask(char* data, std::size_t size, const std::uint8_t key[4], std::size_t phase) noexcept
{
    maskInto(data, data, size, key, phase);
}

// Adds one frame behind whatever the buffer already holds, so several frames can be collected for
// one write. The payload must not point into that buffer, because resizing may move it. The key is
// read only when masked is set.
void appendFrame(std::string& out, int opcode, const char* payload, std::size_t size, bool masked, bool fin,
                 bool rsv1, const std::uint8_t key[4])
{
    const std::size_t start = out.size();
    // Two fixed bytes, 0, 2 or 8 bytes of extended length, and 4 for the key. A masked payload of
    // 300 bytes needs 2 + 2 + 4 = 8 header bytes.
    const std::size_t header = 2 + (size <= 125 ? 0 : size <= 65535 ? 2 : 8) + (masked ? 4 : 0);
    out.resize(start + header + size);
    auto* p = reinterpret_cast<std::uint8_t*>(out.data() + start);
    // The final-frame flag is the top bit and rsv1 the next; rsv1 marks a compressed message under
    // permessage-deflate. A final frame with opcode 1 gives 0x81, with rsv1 0xC1.
    p[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0F));
    std::size_t at = 2;
    if (size <= 125) {
        p[1] = static_cast<std::uint8_t>(size);
    } else if (size <= 65535) {
        // 126 announces a 16-bit length, high byte first: 300 is written as 1 and 44.
        p[1] = 126;
        p[2] = static_cast<std::uint8_t>(size >> 8);
        p[3] = static_cast<std::uint8_t>(size);
        at = 4;
    } else {
        // 127 announces a 64-bit length, also high byte first. The size is widened before
        // shifting, because a shift by 56 would be undefined for a 32-bit size_t.
        p[1] = 127;
        for (int i = 0; i < 8; ++i)
            p[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
        at = 10;
    }
    if (masked) {
        // Added with OR, since the lower seven bits already hold the length or its marker.
        p[1] |= 0x80;
        std::memcpy(p + at, key, 4);
        at += 4;
    }
    // Masked in the one pass that copies the payload.
    if (masked)
        maskInto(reinterpret_cast<char*>(p + at), payload, size, key, 0);
    else if (size > 0)
        std::memcpy(p + at, payload, size);
}

std::string buildFrame(int opcode, std::string_view payload, bool masked, bool fin, bool rsv1,
                       const std::uint8_t key[4])
{
    std::string out;
    appendFrame(out, opcode, payload.data(), payload.size(), masked, fin, rsv1, key);
    return out;
}

// Checks a complete text: a character cut off at the end is refused, so pieces of a message can't
// be tested one by one unless they end on character boundaries. Empty text is valid.
bool isValidUtf8(const char* data, std::size_t size) noexcept
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        // The lead byte gives the number of following bytes, its own share of the value, and the
        // smallest value that needs this length. The minimum is what later exposes overlong forms.
        if (lead >= 0xC0 && lead <= 0xDF) {
            extra = 1;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            extra = 3;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        // Compares with the bytes left after the lead, so the loop below can't read past the end.
        if (size - i - 1 < extra)
            return false;
        for (std::size_t j = 1; j <= extra; ++j) {
            const std::uint8_t b = p[i + j];
            if (b < 0x80 || b > 0xBF)
                return false;
            // Each following byte adds six bits: E2 82 AC goes from 2 over 0x82 to 0x20AC.
            value = (value << 6) | (b & 0x3F);
        }
        // Refuses overlong forms, surrogates and values beyond Unicode: C0 80 gives 0, below its
        // minimum of 0x80; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
        if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

bool isValidCloseCode(int code) noexcept
{
    // The gaps are 1004 to 1006 and 1015. Of these, 1005, 1006 and 1015 are reserved by the
    // standard for local reporting and must not appear in a close frame.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 1016 && code <= 4999);
}

}  // namespace ry::websocket
