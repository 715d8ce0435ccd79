#include "core/base/RyLogStream.h"

#include "core/base/RyLogger.h"

#include <locale>

RyLogStream::RyLogStream(const RyLogContext& context) : context_(context)
{
    stream_.imbue(std::locale::classic());
}

RyLogStream::~RyLogStream()
{
    // A statement ends in a destructor, which must not let anything escape.
    try {
        RyLogger::instance().write(context_, stream_.view());
    } catch (...) {
    }
}

bool isLogEnabled(const char* category, RyLogLevel level)
{
    return RyLogger::instance().isEnabled(category, level);
}
