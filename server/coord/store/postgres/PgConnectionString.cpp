/*
 * Decides whether a connection string may be used and makes a form of it for logs. refusal() first
 * searches the raw text, then lets libpq parse it and judges the resulting host, sslmode and
 * password. redacted() works on the text alone, with one path for URIs and one for key=value
 * words.
 */
#include "server/coord/store/postgres/PgConnectionString.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ','))
        parts.push_back(part);
    // An empty text still yields one empty entry, so a string naming no host is judged as the
    // default socket.
    if (parts.empty())
        parts.emplace_back();
    return parts;
}

bool isLoopback(const std::string& host)
{
    if (host.empty() || host.front() == '/' || host.front() == '@')
        return true;  // a Unix socket folder (or the default one)
    if (host == "localhost" || host == "::1" || host == "[::1]")
        return true;
    return host.rfind("127.", 0) == 0;
}

}  // namespace

bool PgConnectionString::isPostgresUri(const std::string& text)
{
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string PgConnectionString::refusal(const std::string& text)
{
    // Matches the word anywhere and in any case, before parsing, so sslpassword= is refused, and
    // so is dbname=passwords.
    if (lowered(text).find("password") != std::string::npos)
        return kPasswordRefusal;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    if (options == nullptr) {
        std::string reason = error != nullptr ? error : "the connection string does not parse";
        // libpq allocated the message, so it is copied above and freed with libpq's own function.
        PQfreemem(error);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        return "invalid --store: " + reason;
    }
    std::string host, hostaddr, sslmode, password;
    // Options the string does not set have a null value here, as PQconninfoParse fills in no
    // defaults.
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        const std::string keyword = option->keyword;
        const std::string value = option->val != nullptr ? option->val : "";
        if (keyword == "host")
            host = value;
        else if (keyword == "hostaddr")
            hostaddr = value;
        else if (keyword == "sslmode")
            sslmode = value;
        else if (keyword == "password")
            password = value;
    }
    PQconninfoFree(options);
    if (!password.empty())
        return kPasswordRefusal;
    // The address connected to is hostaddr's when given, else the host's.
    bool remote = false;
    for (const std::string& one : splitList(hostaddr.empty() ? host : hostaddr))
        remote = remote || !isLoopback(one);
    if (remote && sslmode != "verify-full")
        return kRemoteRefusal;
    return {};
}

std::string PgConnectionString::redacted(const std::string& text)
{
    std::string out = text;
    const std::size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const std::size_t authorityStart = scheme + 3;
        const std::size_t authorityEnd = out.find_first_of("/?", authorityStart);
        const std::size_t at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            const std::size_t colon = out.find(':', authorityStart);
            // The colon must stand before the '@'; in u@h:5432 it belongs to the port and stays.
            if (colon != std::string::npos && colon < at)
                out.erase(colon, at - colon);
        }
        // Searched only now, since the erase above moves the positions.
        const std::size_t query = out.find('?');
        if (query != std::string::npos) {
            std::string kept;
            std::istringstream in(out.substr(query + 1));
            std::string parameter;
            while (std::getline(in, parameter, '&')) {
                if (lowered(parameter.substr(0, parameter.find('='))) == "password")
                    continue;
                kept += (kept.empty() ? "" : "&") + parameter;
            }
            out = out.substr(0, query) + (kept.empty() ? "" : "?" + kept);
        }
        return out;
    }
    // The key=value form is split at white space and rejoined with single spaces: "host=h
    // password=x user=u" becomes "host=h user=u".
    std::istringstream in(out);
    std::string word, kept;
    while (in >> word) {
        if (lowered(word.substr(0, word.find('='))) == "password")
            continue;
        kept += (kept.empty() ? "" : " ") + word;
    }
    return kept;
}
