/*
 * Splits a complete multipart body held in memory into parts and form fields, using header helpers
 * that work on string views. prepareMultipart finds the boundary, then walks the body from
 * delimiter to delimiter, handing each header block to parsePartHeaders and the result to
 * describePart. The request receives its parts only after the whole body has parsed, so a failure
 * leaves it with none. Errors travel up as a false result with the text set by the step that
 * failed.
 */
#include "core/io/http/RyHttpMultipartFunctions.h"

#include "core/io/http/RyHttpText.h"

#include <cstring>
#include <string>

namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix)
{
    // The first test keeps the subtraction from wrapping and keeps compare from throwing when the
    // position lies past the end.
    return text.size() >= at && text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

RyHttpHeaderParameters parseHeaderParameters(std::string_view value)
{
    RyHttpHeaderParameters out;
    std::size_t pos = value.find(';');
    // Without a semicolon pos is npos, so substr takes the whole value and the loop below is
    // skipped.
    out.mediaType = RyString(toLowerCopy(httpTrimView(value.substr(0, pos))));
    while (pos != std::string_view::npos) {
        const std::size_t next = value.find(';', pos + 1);
        // For "form-data; name=a" pos is 9 and next is npos, so the piece runs to the end and
        // trims to "name=a".
        const std::string_view piece = httpTrimView(value.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
        pos = next;
        const std::size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos || eq == 0)
            continue;
        const std::string_view name = httpTrimView(piece.substr(0, eq));
        if (name.empty())
            continue;
        std::string_view v = httpTrimView(piece.substr(eq + 1));
        // The size test stops a lone quote from counting as both the opening and the closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        out.parameters[RyString(toLowerCopy(name))] = RyString(v);
    }
    return out;
}

bool isMultipartFormData(std::string_view contentType)
{
    return httpStartsWithNoCase(httpTrimView(contentType), "multipart/form-data");
}

bool extractBoundary(std::string_view contentType, RyString& boundary)
{
    const RyHttpHeaderParameters p = parseHeaderParameters(contentType);
    // This is stricter than the prefix test in isMultipartFormData: "multipart/form-data-x" passes
    // there but is refused here, which prepareMultipart reports as a missing boundary.
    if (p.mediaType != "multipart/form-data")
        return false;
    const auto it = p.parameters.find("boundary");
    if (it == p.parameters.end() || it->second.isEmpty() || it->second.size() > kRyHttpMaxBoundaryBytes)
        return false;
    boundary = it->second;
    return true;
}

bool parsePartHeaders(std::string_view block, const RyHttpServerLimits& limits, RyHttpHeaderMap& headers,
                      RyString& error)
{
    headers.clear();
    if (block.size() > limits.maxMultipartPartHeaderBytes) {
        error = "Multipart part headers too large";
        return false;
    }
    std::size_t pos = 0;
    // After the last line pos becomes block.size() + 2, which ends the loop. An empty block makes
    // one pass over an empty line and succeeds with no headers.
    while (pos <= block.size()) {
        std::size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = block.size();
        const std::string_view line = block.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty())
            continue;
        const std::size_t colon = line.find(':');
        // The npos test must come first, since the later tests use colon as a length. The field
        // check covers the whole line, name included.
        const bool bad = colon == std::string_view::npos || colon == 0 ||
                         httpTrimView(line.substr(0, colon)).empty() || !isCleanFieldValue(line);
        if (bad) {
            error = "Malformed multipart part header";
            return false;
        }
        // Splitting at the first colon leaves later colons in the value.
        headers[RyString(toLowerCopy(httpTrimView(line.substr(0, colon))))] = RyString(httpTrimView(line.substr(colon + 1)));
    }
    return true;
}

bool describePart(RyHttpMultipartPart& part, RyString& error)
{
    const auto type = part.headers.find("content-type");
    if (type != part.headers.end())
        part.contentType = type->second;
    const auto disposition = part.headers.find("content-disposition");
    if (disposition == part.headers.end()) {
        error = "Missing Content-Disposition in multipart part";
        return false;
    }
    const RyHttpHeaderParameters p = parseHeaderParameters(disposition->second.view());
    if (p.mediaType != "form-data") {
        error = "Unsupported multipart Content-Disposition";
        return false;
    }
    const auto name = p.parameters.find("name");
    if (name != p.parameters.end())
        part.name = name->second;
    const auto filename = p.parameters.find("filename");
    if (filename != p.parameters.end())
        part.filename = filename->second;
    // An empty filename is treated like an absent one, so such a part becomes a form field if it
    // has a name.
    part.isFile = !part.filename.isEmpty();
    return true;
}

bool prepareMultipart(RyHttpRequest& request, const RyHttpServerLimits& limits, RyString& error)
{
    if (request.multipart && (request.body.isEmpty() || !request.multipartParts.empty()))
        return true;
    // Old results are cleared before the type is examined, so a request of another type returns
    // true with multipart false and nothing left over.
    request.multipart = false;
    request.multipartParts.clear();
    request.formFields.clear();
    const auto type = request.headers.find("content-type");
    if (type == request.headers.end() || !isMultipartFormData(type->second.view()))
        return true;
    RyString boundary;
    if (!extractBoundary(type->second.view(), boundary)) {
        error = "Missing multipart boundary";
        return false;
    }
    const std::string_view body(request.body.data(), request.body.size());
    // For boundary "X" these are "--X", "--X--" and "\r\n--X".
    const std::string d = "--" + boundary.toStdString();
    const std::string closing = d + "--";
    const std::string crlfD = "\r\n" + d;
    std::vector<RyHttpMultipartPart> parts;
    std::size_t pos = startsWith(body, 0, "\r\n") ? 2 : 0;
    for (;;) {
        // At the top of each pass pos is where a delimiter must start and never exceeds
        // body.size(), so the subtraction cannot wrap.
        if (body.size() - pos < d.size()) {
            error = "Malformed multipart body";
            return false;
        }
        // Tested before the plain delimiter, which is a prefix of the closing one. Bytes after the
        // closing delimiter are ignored.
        if (startsWith(body, pos, closing))
            break;
        if (!startsWith(body, pos, d)) {
            error = "Malformed multipart boundary";
            return false;
        }
        pos += d.size();
        if (!startsWith(body, pos, "\r\n")) {
            error = "Malformed multipart boundary delimiter";
            return false;
        }
        pos += 2;
        const std::size_t headerEnd = body.size() - pos >= 4 ? body.find("\r\n\r\n", pos) : std::string_view::npos;
        if (headerEnd == std::string_view::npos) {
            error = "Malformed multipart headers";
            return false;
        }
        RyHttpMultipartPart part;
        if (!parsePartHeaders(body.substr(pos, headerEnd - pos), limits, part.headers, error))
            return false;
        const std::size_t dataStart = headerEnd + 4;
        // The line break before a delimiter belongs to the delimiter, not the data. With boundary
        // "X", data "ab" followed by "\r\n--X" yields a size of 2, and a "--X" inside the data
        // without a preceding line break does not end the part.
        const std::int64_t found = request.body.indexOf(crlfD.data(), crlfD.size(), static_cast<std::int64_t>(dataStart));
        if (found < 0) {
            error = "Multipart closing boundary not found";
            return false;
        }
        const auto dataEnd = static_cast<std::size_t>(found);
        part.data = RyByteArray(body.data() + dataStart, dataEnd - dataStart);
        part.size = dataEnd - dataStart;
        if (!describePart(part, error))
            return false;
        parts.push_back(std::move(part));
        // Checked after the push, so exactly maxMultipartParts parts are accepted and one more
        // fails.
        if (parts.size() > limits.maxMultipartParts) {
            error = "Too many multipart parts";
            return false;
        }
        // Steps over the line break only, leaving pos on the "--" of the delimiter for the next
        // pass.
        pos = dataEnd + 2;
    }
    request.multipartParts = std::move(parts);
    // Fields are built from the stored parts; when a name repeats, the later part overwrites the
    // earlier value.
    for (const RyHttpMultipartPart& part : request.multipartParts) {
        if (!part.isFile && !part.name.isEmpty())
            request.formFields[part.name] = RyString(part.data);
    }
    request.multipart = true;
    return true;
}
