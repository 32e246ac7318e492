#pragma once
// Port I/O. Value first, then port, as in the OUT instruction's operand order.
#include "image/format/types.h"

extern "C" {
u8 arch_inb(u16 port);
u16 arch_inw(u16 port);
u32 arch_inl(u16 port);
void arch_outb(u8 value, u16 port);
void arch_outw(u16 value, u16 port);
void arch_outl(u32 value, u16 port);
}
