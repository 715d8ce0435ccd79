// PgConnectionString: the checks a "store" connection string passes before
// the service connects with it, and its form for log lines.
//
// A password never comes on the command line (others see it in the process
// list and shell history): a string holding one is refused and points to
// ~/.pgpass. The store holds password and token hashes, so a database
// reached over TCP beyond loopback must be verified (sslmode=verify-full);
// Unix sockets and loopback addresses are accepted as they are.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <string>

class PgConnectionString {
public:
    static constexpr const char* kPasswordRefusal =
        "put the database password in ~/.pgpass or PGPASSFILE, not in --store";
    static constexpr const char* kRemoteRefusal =
        "a database host other than a Unix socket or loopback needs sslmode=verify-full in --store";

    // A libpq URI: begins with "postgresql://" or "postgres://".
    static bool isPostgresUri(const std::string& text);
    // Empty when the string may be used, else the refusal (one of the
    // texts above, or libpq's reason it does not parse).
    static std::string refusal(const std::string& text);
    // The string with any password removed (user info and parameters).
    static std::string redacted(const std::string& text);
};
