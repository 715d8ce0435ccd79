/*
 * Brings an e-mail into one comparable form: blanks go from both ends, then A to Z are lowered, so
 * " Bob " gives "bob"; inner blanks and other bytes stay.
 */
#include "server/coord/store/CoordStore.h"

std::string CoordStore::normalizeEmail(std::string_view email)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!email.empty() && blank(email.front()))
        email.remove_prefix(1);
    while (!email.empty() && blank(email.back()))
        email.remove_suffix(1);
    std::string text(email);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}
