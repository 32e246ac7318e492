#pragma once
// The #VC exception handlers of the 64-bit stages and the IOIO exit information they send.
#include "image/format/types.h"
#include "image/guest/decoder.h"

struct exception_frame;

// IOIO exit information 1, in the processor's IOIO intercept format.
inline constexpr u64 ioio_type_in = 1ull << 0;
inline constexpr u64 ioio_str = 1ull << 2;
inline constexpr u64 ioio_rep = 1ull << 3;
inline constexpr u64 ioio_sz8 = 1ull << 4;
inline constexpr u64 ioio_sz16 = 1ull << 5;
inline constexpr u64 ioio_sz32 = 1ull << 6;
inline constexpr u64 ioio_a16 = 1ull << 7;
inline constexpr u64 ioio_a32 = 1ull << 8;
inline constexpr u64 ioio_a64 = 1ull << 9;
inline constexpr u32 ioio_seg_shift = 10;
inline constexpr u32 ioio_port_shift = 16;

// The exit information for a decoded port instruction; *ok false for any other opcode.
u64 ioio_exit_info(const decoded_instruction& insn, u64 rdx, bool* ok);

extern "C" {
void vc_handler_early(exception_frame* frame, u64 exit_code);
void vc_handler_ghcb(exception_frame* frame, u64 exit_code);
}
