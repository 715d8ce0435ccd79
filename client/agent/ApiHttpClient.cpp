/*
 * Defines the interface's only non-pure virtual, its destructor, out of line.
 */
#include "client/agent/ApiHttpClient.h"

ApiHttpClient::~ApiHttpClient() = default;
