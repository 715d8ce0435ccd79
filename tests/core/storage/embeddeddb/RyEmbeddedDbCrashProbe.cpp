// A child program for the store's tests that need a second process:
//   ry_embeddeddb_crash_probe <folder> <scenario> <kill spec>
// Scenarios:
//   open  opens the store in <folder> and prints the status as
//         "<code> <message>", then closes it.
// The kill spec is reserved for the crash scenarios; "-" means none.
// Exit status 0 once the scenario ran, 2 for bad arguments.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string scenario = argv[2];
    if (scenario != "open")
        return 2;
    RyEmbeddedDbOptions options;
    options.directory = RyString(argv[1]);
    RyEmbeddedDb db;
    const RyEmbeddedDbStatus status = db.open(options);
    std::printf("%d %s\n", status.code, status.message.toStdString().c_str());
    std::fflush(stdout);
    db.close();
    return 0;
}
