#pragma once
// The boot exception tables: a 32-bit table while head_entry32 runs, the early and the full
// 64-bit tables of the decompressor, and the empty table the kernel is entered with.
#include "image/format/types.h"

// What a 64-bit entry stub pushes, lowest address first; handlers change the interrupted
// context by writing it.
struct exception_frame {
  u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  u64 error_code;
  u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(exception_frame) == 21 * 8);
static_assert(__builtin_offsetof(exception_frame, error_code) == 15 * 8);
static_assert(__builtin_offsetof(exception_frame, rip) == 16 * 8);

struct idt_gate64 {
  u16 offset_low;
  u16 selector;
  u8 ist;
  u8 type_attr;
  u16 offset_mid;
  u32 offset_high;
  u32 reserved;
};
static_assert(sizeof(idt_gate64) == 16);

struct [[gnu::packed]] idt_pointer64 {
  u16 limit;
  u64 base;
};
static_assert(sizeof(idt_pointer64) == 10);

inline constexpr int boot_exception_vectors = 32;
inline constexpr u16 gate_selector = 0x10;
inline constexpr u8 gate_trap64 = 0x8F;
inline constexpr int vector_nmi = 2;
inline constexpr int vector_page_fault = 14;
inline constexpr int vector_vc = 29;

using exception_handler = void (*)(exception_frame* frame, u64 error_code);

extern "C" {

extern idt_gate64 boot_exception_table[boot_exception_vectors];
extern idt_pointer64 boot_exception_table_pointer;

// The entry stubs (assembly).
void vc_entry_stub_early();
void vc_entry_stub_ghcb();
void pf_entry_stub();
void pf_entry_stub_early();
void nmi_entry_stub();

void idt_install_early();
void idt_install_full();
void idt_release();
void nmi_handler_noop(exception_frame* frame, u64 error_code);

}  // extern "C"

// The 16 bytes of a present 64-bit trap gate for handler_address.
idt_gate64 idt_make_gate(u64 handler_address);
