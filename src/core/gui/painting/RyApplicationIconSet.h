// The program's own icon set: PNG pictures from resources/icons/, embedded
// in the program at build time (cmake/RyEmbedFiles.cmake), since a Linux
// executable carries no icon resource. Read-only data; any thread.
#pragma once

#include <cstddef>

struct RyEmbeddedPicture {
    int side = 0;  // the picture is side x side
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

struct RyEmbeddedPictures {
    const RyEmbeddedPicture* entries = nullptr;
    std::size_t count = 0;
};

// The set, smallest side first.
RyEmbeddedPictures ryApplicationIconSet();
