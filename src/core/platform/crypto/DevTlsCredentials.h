// makeDevTlsCredentials: a private certificate authority and a server
// certificate for a development service, so it can serve TLS without any
// setup and agents can trust it through one CA file.
//
// Any thread, but one caller per folder at a time. Files in `folder`:
// ca.pem and ca.key (a P-256 CA valid 10 years, made once and kept),
// server.pem (the leaf, then the CA) and server.key (a P-256 leaf valid
// 397 days). Keys are mode 0600; every file is written through
// replaceFileDurably, so a crash leaves the old file or the new one. The
// leaf is issued again, under the same CA, when it lacks one of `hosts` or
// ends within 30 days; otherwise nothing is written. Each host becomes an
// IP subject name when it parses as an IPv4 or IPv6 address, else a DNS
// name. The CA key never leaves the folder.
#pragma once

#include <string>
#include <vector>

namespace ry::plat {

// False with `error` set ("Cannot write <path>", "Cannot read CA <path>",
// "Certificate generation failed") when the files could not be made; the
// folder is made (0700) when missing.
bool makeDevTlsCredentials(const std::string& folder, const std::vector<std::string>& hosts, std::string& error);

}  // namespace ry::plat
