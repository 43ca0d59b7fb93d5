/*
 * Defines the single `call` object that the call code shares.
 */
#include "call/call_state.h"

CallState call;
