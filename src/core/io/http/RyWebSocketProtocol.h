// ry::websocket: the pure pieces of the WebSocket endpoint (RyWebSocket):
// URL and header parsing, redirect targets, the accept token, building the
// proxy CONNECT and the upgrade request, checking the upgrade answer,
// answering a client's upgrade request, frame building and the UTF-8 and
// close-code rules. Nothing here keeps state,
// logs or touches a socket, so every function may be called from any thread.
//
// Texts are byte strings (std::string); header names come out lower-cased,
// values trimmed of blanks, tabs, CR and LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ry::websocket {

// "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", appended to the key before hashing.
extern const char* const kAcceptGuid;

// Opcodes on the wire.
inline constexpr int kOpContinuation = 0;
inline constexpr int kOpText = 1;
inline constexpr int kOpBinary = 2;
inline constexpr int kOpClose = 8;
inline constexpr int kOpPing = 9;
inline constexpr int kOpPong = 10;

struct Url {
    std::string scheme;  // "ws" or "wss"
    std::string host;
    std::uint16_t port = 0;
    std::string path;    // "/" when the URL has none; query and fragment kept
};
// "ws://" (port 80) or "wss://" (port 443), case ignored, read by the URL
// parser the HTTP client uses (parseAbsoluteUrl of RyHttpText): authority up
// to the first "/", host before its first ":", the port after it 1..65535 in
// decimal digits. False for another scheme, an empty host, a bad port, or a
// host or path holding a byte below 0x21 or 0x7F (they would split the
// request).
bool parseUrl(std::string_view url, Url* out);

// The host, plus ":" and the port unless the port is 0 or the scheme's
// default (443 when secure, else 80).
std::string hostHeader(std::string_view host, std::uint16_t port, bool secure);

// The URL a redirect's Location (trimmed here) leads to from the current
// scheme, Host text and resource path: "ws://"/"wss://" as they stand,
// "http://"->"ws://", "https://"->"wss://", "//h/p" gets the scheme, an
// absolute path the current host, a relative one the current path's folder.
std::string resolveRedirect(std::string_view location, std::string_view scheme, std::string_view hostHeaderText,
                            std::string_view resourcePath);

// Header names lower-cased, a later line replacing an earlier one.
using HeaderMap = std::map<std::string, std::string>;

struct HttpHead {
    std::string firstLine;  // trimmed
    int status = 0;         // client side: the three digits after the first space
    HeaderMap headers;
};
// Lines split at "\r\n"; the first, trimmed, must hold a space followed by a
// three-digit decimal status. Every further non-empty line with ":" adds a
// header. False when the first line does not qualify.
bool parseHttpHead(std::string_view head, HttpHead* out);
// The header lines of a head (every line after the first), as above.
HeaderMap parseHeaderLines(std::string_view head);

struct Extension {
    std::string name;  // trimmed, lower-cased
    // In first-seen order; a repeated key keeps its place and the last value.
    std::vector<std::pair<std::string, std::string>> params;
    bool has(std::string_view key) const noexcept;
    // Null when the parameter is absent.
    const std::string* value(std::string_view key) const noexcept;
};
// "a; k=v; k2=\"q\", b": items at ",", parameters at ";", keys lower-cased,
// values trimmed and stripped of one pair of surrounding double quotes,
// empty keys dropped; the items' order is kept.
std::vector<Extension> parseExtensions(std::string_view text);

// Standard Base64 of SHA-1(key + kAcceptGuid); empty when hashing failed.
std::string computeAccept(std::string_view key);

// A window size parameter of permessage-deflate: empty means 15, else 8..15
// in decimal digits.
bool parseWindowBits(std::string_view value, int* bits) noexcept;

// What permessage-deflate settled on for one connection. "Own" is this
// endpoint's compressor, "peer" the other side's (what this endpoint
// inflates).
struct DeflateParams {
    bool active = false;
    bool ownNoContextTakeover = true;
    bool peerNoContextTakeover = true;
    int ownMaxWindowBits = 15;
    int peerMaxWindowBits = 15;
};

// "CONNECT host:port HTTP/1.1" with Host, the keep-alive lines and, when
// `user` is not empty, Basic proxy credentials; ends with the empty line.
std::string buildProxyConnect(std::string_view host, std::uint16_t port, std::string_view user,
                              std::string_view password);

struct UpgradeRequest {
    std::string path;        // "/" when empty
    std::string hostHeader;  // see hostHeader()
    std::string key;         // the Sec-WebSocket-Key text
    std::string origin;      // left out when empty
    std::vector<std::string> protocols;
    bool offerDeflate = false;
    // Written in ascending order of name; the names Host, Upgrade,
    // Connection, Sec-WebSocket-Version and -Key (any case) are skipped.
    std::map<std::string, std::string> extraHeaders;
};
// The client's upgrade request. False with `*error` set ("Invalid Origin",
// "Invalid subprotocol name: " + name) for an origin holding CR, LF or NUL or
// a protocol name that is not a token. An extra header whose name is not a
// token or whose value holds CR, LF or NUL is left out, its name added to
// `*dropped`.
bool buildUpgradeRequest(const UpgradeRequest& in, std::string* out, std::string* error,
                         std::vector<std::string>* dropped);

struct UpgradeAnswer {
    std::string protocol;    // the first of the answer's list, trimmed
    std::string extensions;  // the answer's Sec-WebSocket-Extensions text
    DeflateParams deflate;
    std::string error;       // a line for the log when refused
};
// Checks the server's answer head (its empty line removed): status 101,
// Upgrade naming websocket, Connection naming upgrade, the expected accept
// token, a protocol among `requestedProtocols` (any, when none was
// requested) and permessage-deflate only when offered, with valid window
// sizes. False with `error` set otherwise.
bool checkUpgradeAnswer(std::string_view head, std::string_view expectedAccept,
                        const std::vector<std::string>& requestedProtocols, bool deflateOffered, UpgradeAnswer* out);

struct ServerUpgrade {
    std::string path;         // the request target, "/" when empty
    HeaderMap headers;        // every header of the request, set even on refusal
    std::string protocol;     // the first offered name that is supported
    std::string extensions;   // the extension answer sent, empty for none
    DeflateParams deflate;
    std::string response;     // the 101 answer, empty line included
};
// Reads a client's upgrade request head (its empty line removed): "GET " and
// a target, Upgrade naming websocket, Connection naming upgrade, version 13
// and a key. Accepts permessage-deflate when `deflateEnabled`, echoing the
// window sizes that were asked for. False (no answer) otherwise.
bool answerUpgradeRequest(std::string_view head, const std::vector<std::string>& supportedProtocols,
                          bool deflateEnabled, ServerUpgrade* out);
// The same checks and answer for a request already split into its target
// and its headers (names lower-case, values trimmed), as an HTTP server that
// parsed the upgrade request hands it over.
bool answerUpgradeHeaders(const std::string& path, HeaderMap headers,
                          const std::vector<std::string>& supportedProtocols, bool deflateEnabled, ServerUpgrade* out);

// Appends one frame to `out`: FIN, RSV1, opcode, the shortest length form,
// then, when masked, the key and the payload XORed with it.
void appendFrame(std::string& out, int opcode, const char* payload, std::size_t size, bool masked, bool fin,
                 bool rsv1, const std::uint8_t key[4]);
std::string buildFrame(int opcode, std::string_view payload, bool masked, bool fin, bool rsv1,
                       const std::uint8_t key[4]);
// XORs `size` bytes in place with the key, starting at key byte `phase`.
void applyMask(char* data, std::size_t size, const std::uint8_t key[4], std::size_t phase = 0) noexcept;

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF,
// no sequence cut off by the end.
bool isValidUtf8(const char* data, std::size_t size) noexcept;
// Close codes a peer may send: 1000-1003, 1007-1014, 1016-4999.
bool isValidCloseCode(int code) noexcept;

}  // namespace ry::websocket
