#pragma once
// Trust-domain guest support: port operations through the host (TDVMCALL), put into the
// console's port hook table when the processor reports a trust domain.
#include "image/format/types.h"

struct tdvmcall_args {
  u64 r10, r11, r12, r13, r14, r15;
};

inline constexpr u64 tdvmcall_enable_interrupts = 2;
inline constexpr u64 tdvmcall_return_regs = 1;
inline constexpr u64 tdvmcall_io = 30;

extern "C" {

void tdx_guest_probe();
u64 tdvmcall(tdvmcall_args* args, u64 flags);
u8 tdx_port_read_byte(u16 port);
void tdx_port_write_byte(u8 value, u16 port);
void tdx_port_write_word(u16 value, u16 port);
[[noreturn]] void tdvmcall_fatal();

}  // extern "C"
