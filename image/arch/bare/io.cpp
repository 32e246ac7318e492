/*
 * Performs port input and output at 8, 16 and 32-bit widths. The Nd constraint allows a constant
 * port up to 255 as an immediate; other ports go through dx.
 */
#include "image/arch/io.h"

extern "C" {
u8 arch_inb(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
u16 arch_inw(u16 port) {
  u16 v;
  asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
u32 arch_inl(u16 port) {
  u32 v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void arch_outb(u8 value, u16 port) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
void arch_outw(u16 value, u16 port) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
void arch_outl(u32 value, u16 port) { asm volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }
}
