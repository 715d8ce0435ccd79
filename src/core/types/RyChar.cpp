#include "core/types/RyChar.h"

bool RyChar::isSpace() const noexcept
{
    if (unit_ < 256) {
        // The C locale's isspace; 0x85 and 0xA0 are deliberately not spaces.
        return unit_ == ' ' || (unit_ >= '\t' && unit_ <= '\r');
    }
    switch (unit_) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return unit_ >= 0x2000 && unit_ <= 0x200A;
    }
}
