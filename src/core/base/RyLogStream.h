// One log statement: values are inserted with standard stream formatting (no
// separators, classic locale) and the collected text is handed to
// RyLogger::write when the statement ends.
//
// Write statements through the RY_LOG_* macros, which test
// RyLogger::isEnabled first so a disabled statement formats nothing:
//
//     RY_LOG_ERROR("ry.core.types.rystring") << "Invalid int conversion in RyString: " << text;
//
// A stream belongs to the statement that opened it; never keep one.
#pragma once

#include "core/base/RyLogContext.h"

#include <sstream>
#include <string>
#include <string_view>

class RyLogStream {
public:
    explicit RyLogStream(const RyLogContext& context);
    ~RyLogStream();
    RyLogStream(const RyLogStream&) = delete;
    RyLogStream& operator=(const RyLogStream&) = delete;

    template <typename T>
    RyLogStream& operator<<(const T& value)
    {
        stream_ << value;
        return *this;
    }

private:
    RyLogContext context_;
    std::ostringstream stream_;
};

// True when a statement of `category` at `level` would be shown; the free
// form of RyLogger::instance().isEnabled.
bool isLogEnabled(const char* category, RyLogLevel level);

#define RY_LOG(level, category)                                                        \
    if (!::isLogEnabled((category), (level))) {                                        \
    } else                                                                             \
        ::RyLogStream(::RyLogContext{__FILE__, __LINE__, __func__, (level), (category)})

#define RY_LOG_DEBUG(category) RY_LOG(RyLogLevel::Debug, category)
#define RY_LOG_WARNING(category) RY_LOG(RyLogLevel::Warning, category)
#define RY_LOG_ERROR(category) RY_LOG(RyLogLevel::Error, category)
