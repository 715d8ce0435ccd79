/*
 * Finds each occurrence of one option in the argument vector and overwrites its value in place,
 * keeping every word's length.
 */
#include "core/runtime/RyOptionBlanking.h"

#include <cstring>

namespace {

bool wipe(char* text)
{
    const bool any = *text != '\0';
    for (; *text != '\0'; ++text)
        *text = 'x';
    return any;
}

}  // namespace

bool blankOptionValue(int argc, char** argv, const char* name)
{
    const std::size_t length = std::strlen(name);
    bool blanked = false;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg == nullptr || arg[0] != '-')
            continue;
        char* key = arg + (arg[1] == '-' ? 2 : 1);
        if (std::strncmp(key, name, length) != 0)
            continue;
        if (key[length] == '=') {
            // wipe comes first so that || cannot skip it after an earlier hit. "--key=abc" becomes
            // "--key=xxx".
            blanked = wipe(key + length + 1) || blanked;
            continue;
        }
        // The prefix comparison also matches longer names; this rejects them.
        if (key[length] != '\0')
            continue;
        // The value is the next word, and any bare words after it.
        for (int j = i + 1; j < argc && argv[j] != nullptr && argv[j][0] != '-'; ++j)
            blanked = wipe(argv[j]) || blanked;
    }
    return blanked;
}
