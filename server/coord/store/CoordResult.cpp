/*
 * Turns a result code into fixed lower-case text; a value outside the enum falls past the switch
 * and reads "failed".
 */
#include "server/coord/store/CoordResult.h"

const char* coordCodeName(CoordCode code) noexcept
{
    switch (code) {
    case CoordCode::Ok: return "ok";
    case CoordCode::NotFound: return "not found";
    case CoordCode::Conflict: return "conflict";
    case CoordCode::Invalid: return "invalid";
    case CoordCode::Unavailable: return "unavailable";
    case CoordCode::Failed: return "failed";
    }
    return "failed";
}
