/*
 * Gives the interface's virtual destructor its one out-of-line definition.
 */
#include "client/agent/AgentContext.h"

AgentContext::~AgentContext() = default;
