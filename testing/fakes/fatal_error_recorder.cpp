/*
 * Throws the message as a fatal_stop, which keeps the noreturn promise by unwinding.
 */
#include "testing/fakes/fatal_error_recorder.h"

#include "image/decompressor/console.h"

extern "C" [[noreturn]] void fatal_error(const char* message) { throw fatal_stop{message}; }
