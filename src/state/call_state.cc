/*
 * Defines the single call record that all stages of a call share.
 */
#include "state/call_state.h"

CallState call;
