// ApiText: the texts every coordination-service call shares: the URL path
// encoder, the JSON body writer, the readers of replies, the error text shown
// to the user, and the cap on texts taken from the service.
//
// Pure functions, any thread.
#pragma once

#include "client/agent/ApiHttpClient.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstdint>

namespace apitext {

inline constexpr std::int32_t kTimeoutCode = -1001;
// A text from the service keeps at most this many bytes: published payloads
// must stay below the 4096-byte signal limit.
inline constexpr std::size_t kServiceTextLimit = 512;

// Letters, digits, "-", ".", "_" and "~" copied, every other byte "%XX".
RyString encodePathSegment(const RyString& text);

// The compact JSON text of the object, as bytes.
RyByteArray toJsonBody(const RyJsonObject& object);

// The body parsed as JSON; a body that does not parse gives a null value.
RyJsonValue parseReplyJson(const RyByteArray& body);

// The service's own error text: "error" when present (even empty), else
// "message", trimmed; empty for anything but an object.
RyString serverErrorMessage(const RyJsonValue& value);

// At most kServiceTextLimit bytes, cut on a UTF-8 character boundary, with
// control bytes (below 0x20, and 0x7F) turned into blanks.
RyString capServiceText(const RyString& text);

// The error text for a failed call (see the failure table of the layer).
RyString apiErrorText(const UserHttpResult_& result, const RyString& fallback);

// The default base URL when blank, "https://" in front of a text without
// http or https scheme, no trailing "/".
RyString normalizeBaseUrl(const RyString& text, const RyString& defaultBaseUrl);

// Trimmed text of subject.<name>; empty when there is no such member.
RyString subjectField(const RyJsonObject& object, const RyString& name);
// auth.email when "auth" is an object holding it, else subject.email.
RyString emailFromReply(const RyJsonObject& object);
// subject.displayName, else subject.name, else the fallback; trimmed.
RyString displayNameFromReply(const RyJsonObject& object, const RyString& fallback);
// 404 whose service text is exactly "No workspace available".
bool isNoWorkspaceReply(std::int32_t status, const RyByteArray& body);

// The trimmed text form of a member; empty when absent.
RyString memberText(const RyJsonObject& object, const RyString& name);

// A base URL the plain-HTTP rule refuses: "http://" (any case) to a host
// that is neither a loopback literal nor "localhost".
bool isInsecureRemoteUrl(const RyString& url);

}  // namespace apitext
