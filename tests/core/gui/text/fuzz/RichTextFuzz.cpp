// libFuzzer target over the rich-text readers: the first byte picks the
// reader, the rest is its input; a broken property aborts with its text.
#include "RichTextInvariants.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string failure =
        ry::test::richtext::checkInput(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!failure.empty()) {
        std::fprintf(stderr, "rich_text_fuzz: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
