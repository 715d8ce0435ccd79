/*
 * Turns text and JSON into the forms the service calls need, and replies back into text for the
 * user. Error text flows from the raw body through parseReplyJson and serverErrorMessage to
 * capServiceText, and apiErrorText uses its own wording when that yields nothing. The reply
 * readers test that a member is there, and that it is an object where they descend into it, so a
 * missing part gives empty text. No function keeps state between calls.
 */
#include "client/agent/ApiText.h"

#include "core/types/RyJsonDocument.h"

#include <cctype>
#include <string>

namespace apitext {

namespace {

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Changes ASCII letters only and so does not depend on the locale; the bytes of multi-byte UTF-8
// characters stay as they are.
std::string lowerCopy(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Four decimal numbers of at most 255, the first 127.
bool isLoopbackV4(std::string_view host)
{
    int parts = 0;
    int first = -1;
    std::size_t i = 0;
    // The bound includes host.size() so that a trailing dot yields one more, empty part and is
    // refused: "127.0.0.1." fails, as does "127.1" for having two parts.
    while (i <= host.size()) {
        std::size_t end = host.find('.', i);
        if (end == std::string_view::npos)
            end = host.size();
        const std::string_view part = host.substr(i, end - i);
        if (part.empty() || part.size() > 3)
            return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
        if (parts == 0)
            first = value;
        ++parts;
        i = end + 1;
        if (end == host.size())
            break;
    }
    return parts == 4 && first == 127;
}

}  // namespace

RyString encodePathSegment(const RyString& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text.view()) {
        // Taken as unsigned, because a negative char would give a negative index into kHex. For
        // example "a b/" becomes "a%20b%2F".
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return RyString(std::move(out));
}

RyByteArray toJsonBody(const RyJsonObject& object)
{
    return RyByteArray(RyJsonDocument(RyJsonValue(object)).toJson(0));
}

RyJsonValue parseReplyJson(const RyByteArray& body)
{
    return RyJsonDocument::fromJsonBytes(body).root();
}

RyString serverErrorMessage(const RyJsonValue& value)
{
    if (!value.isObject())
        return RyString();
    const RyJsonObject object = value.toObject();
    if (object.contains("error"))
        return object.at("error").toString().trimmed();
    if (object.contains("message"))
        return object.at("message").toString().trimmed();
    return RyString();
}

RyString capServiceText(const RyString& text)
{
    std::string out(text.view());
    if (out.size() > kServiceTextLimit) {
        // out[cut] exists because the text is longer than the limit. If a two-byte character fills
        // bytes 511 and 512, out[512] is a continuation byte, cut moves to 511 and both bytes go.
        std::size_t cut = kServiceTextLimit;
        // Back up over continuation bytes to the start of the character that
        // straddles the limit, so it goes whole.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            c = ' ';
    }
    return RyString(std::move(out));
}

RyString apiErrorText(const UserHttpResult_& result, const RyString& fallback)
{
    if (result.completed) {
        const RyString service = capServiceText(serverErrorMessage(parseReplyJson(result.body)));
        if (!service.isEmpty())
            return service;
        // A completed reply below 400 without service text gets the plain fallback, which may be
        // empty. From 400 on the status is added, so "Load failed" with 503 becomes "Load failed
        // (HTTP 503)".
        if (result.statusCode < 400)
            return fallback;
        const RyString head = fallback.isEmpty() ? RyString("HTTP request failed") : fallback;
        return head + " (HTTP " + RyString::number(result.statusCode) + ")";
    }
    if (result.errorCode == kTimeoutCode)
        return fallback.isEmpty() ? RyString("Request timed out") : fallback + " (timeout)";
    return fallback.isEmpty() ? RyString("Request transport failed") : fallback;
}

RyString normalizeBaseUrl(const RyString& text, const RyString& defaultBaseUrl)
{
    std::string url(text.trimmed().view());
    if (url.empty())
        url = std::string(defaultBaseUrl.view());
    const std::string lower = lowerCopy(url);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        url = "https://" + url;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return RyString(std::move(url));
}

RyString memberText(const RyJsonObject& object, const RyString& name)
{
    return object.contains(name) ? object.at(name).toString().trimmed() : RyString();
}

RyString subjectField(const RyJsonObject& object, const RyString& name)
{
    if (!object.contains("subject") || !object.at("subject").isObject())
        return RyString();
    return memberText(object.at("subject").toObject(), name);
}

RyString emailFromReply(const RyJsonObject& object)
{
    if (object.contains("auth") && object.at("auth").isObject()) {
        const RyJsonObject auth = object.at("auth").toObject();
        // An email member inside auth decides even when its text is empty; subject is read only
        // when auth is no object or lacks the member.
        if (auth.contains("email"))
            return auth.at("email").toString().trimmed();
    }
    return subjectField(object, "email");
}

RyString displayNameFromReply(const RyJsonObject& object, const RyString& fallback)
{
    RyString name = subjectField(object, "displayName");
    if (name.isEmpty())
        name = subjectField(object, "name");
    if (name.isEmpty())
        name = fallback.trimmed();
    return name;
}

bool isNoWorkspaceReply(std::int32_t status, const RyByteArray& body)
{
    return status == 404 && serverErrorMessage(parseReplyJson(body)) == "No workspace available";
}

bool isInsecureRemoteUrl(const RyString& url)
{
    const std::string lower = lowerCopy(url.trimmed().view());
    if (lower.rfind("http://", 0) != 0)
        return false;
    std::string_view rest = std::string_view(lower).substr(7);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        // A bracket that never closes leaves no readable host, so the URL counts as insecure.
        if (close == std::string_view::npos)
            return true;
        host = authority.substr(1, close - 1);
        return host != "::1";
    }
    // Tested before the split at the first colon, which would leave an empty host for an IPv6
    // loopback written without brackets.
    if (authority == "::1" || authority.rfind("::1:", 0) == 0)
        return false;
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (host == "localhost")
        return false;
    return !isLoopbackV4(host);
}

}  // namespace apitext
