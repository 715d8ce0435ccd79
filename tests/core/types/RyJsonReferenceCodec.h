// The JSON parser and writer of the first value model (a std::map per object,
// strtod/snprintf numbers, byte-by-byte escaping), kept unchanged as the
// reference for the differential tests of RyJsonDocument: the parser must
// read every text to an equal value with the same error text, the writer
// must produce the same bytes.
#pragma once

#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <string>

class RyJsonReferenceCodec {
public:
    // As RyJsonDocument::parse, into root.
    static bool parse(const RyString& text, RyString& error, const RyString& key, RyJsonValue& root);
    // As RyJsonDocument::toJson of a document with that root.
    static RyString write(const RyJsonValue& root, int format, const RyString& key);

private:
    struct ParseState;

    static RyJsonValue parseValue_(ParseState& state);
    static RyJsonValue parseObject_(ParseState& state);
    static RyJsonValue parseArray_(ParseState& state);
    static RyString parseString_(ParseState& state);
    static RyJsonValue parseNumber_(ParseState& state);
    static bool parseEncryptedToken_(ParseState& state, RyJsonValue& value);
    static RyJsonValue valueFromPlainText_(const std::string& text);
    static RyJsonValue typeQuotedText_(const RyString& text);

    static void writeValue_(const RyJsonValue& value, std::string& out, bool indented, int level,
                            const RyString& key);
    static void writeString_(const RyString& text, std::string& out, const RyString& key);
    static void escapeString_(const std::string& text, std::string& out);
};
