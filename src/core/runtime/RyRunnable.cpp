/*
 * Gives RyRunnable's virtual destructor its one out-of-line definition, which is defaulted.
 */
#include "core/runtime/RyRunnable.h"

RyRunnable::~RyRunnable() = default;
