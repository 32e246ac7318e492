#pragma once
// What the entry code records before the kernel's own page tables exist; shared with the assembly.

#define PROBE_KERNEL_PHYS 0x1000000
#define PROBE_KERNEL_VIRT 0xFFFFFFFF81000000
#define PROBE_VIRT_AREA 0xFFFFFFFF80000000
// An address that stays put when the kernel moves; a PC-relative field aimed at it needs the
// inverse list.
#define PROBE_FIXED_TARGET 0x2000

#define ST_BLOCK 0x00
#define ST_RFLAGS 0x08
#define ST_CR4 0x10
#define ST_PHYS 0x18
#define ST_FIELD64 0x20
#define ST_FIELD32S 0x28
#define ST_FIELD32 0x30
#define ST_FIELD_INV32 0x38
#define ST_ANCHOR64 0x40
#define ST_ANCHOR32S 0x48
#define ST_ANCHOR32 0x50
#define ST_PLACE_INV32 0x58
#define ST_VIRT_BASE 0x60
#define ST_CR3 0x68
#define ST_SIZE 0x70

#ifndef __ASSEMBLER__
#include <stddef.h>

#include "image/format/types.h"

// Raw field contents and the run-time (physical) places of their anchors.
struct probe_entry_state {
  u64 block;
  u64 rflags;
  u64 cr4;
  u64 phys;            // where the kernel's first byte runs
  u64 field64;         // R_X86_64_64 of probe_anchor_64
  u64 field32s;        // R_X86_64_32S immediate of probe_anchor_32s, as the CPU sign-extends it
  u64 field32;         // R_X86_64_32 of probe_anchor_32 - PROBE_VIRT_AREA, zero-extended
  s64 field_inv32;     // R_X86_64_PC32 aimed at PROBE_FIXED_TARGET, sign-extended
  u64 anchor64;
  u64 anchor32s;
  u64 anchor32;
  u64 place_inv32;     // where the PC-relative field itself lies
  u64 virt_base;       // the virtual address the kernel's first byte is mapped at
  u64 cr3;             // the page tables the kernel was entered with
};

static_assert(offsetof(probe_entry_state, block) == ST_BLOCK);
static_assert(offsetof(probe_entry_state, rflags) == ST_RFLAGS);
static_assert(offsetof(probe_entry_state, cr4) == ST_CR4);
static_assert(offsetof(probe_entry_state, phys) == ST_PHYS);
static_assert(offsetof(probe_entry_state, field64) == ST_FIELD64);
static_assert(offsetof(probe_entry_state, field32s) == ST_FIELD32S);
static_assert(offsetof(probe_entry_state, field32) == ST_FIELD32);
static_assert(offsetof(probe_entry_state, field_inv32) == ST_FIELD_INV32);
static_assert(offsetof(probe_entry_state, anchor64) == ST_ANCHOR64);
static_assert(offsetof(probe_entry_state, anchor32s) == ST_ANCHOR32S);
static_assert(offsetof(probe_entry_state, anchor32) == ST_ANCHOR32);
static_assert(offsetof(probe_entry_state, place_inv32) == ST_PLACE_INV32);
static_assert(offsetof(probe_entry_state, virt_base) == ST_VIRT_BASE);
static_assert(offsetof(probe_entry_state, cr3) == ST_CR3);
static_assert(sizeof(probe_entry_state) == ST_SIZE);
#endif
