#pragma once
// The real-mode hardware seam. The setup's logic reaches the processor, ports and memory
// outside its own data only through these; hw_bare.cpp implements them for the machine,
// testing/fakes/realmode_machine_fake.cpp for the host tests.
#include "image/format/types.h"

extern "C" {

// Default port operations (installed into realmode_port_hooks by realmode_main).
u8 realmode_port_read_byte(u16 port);
void realmode_port_write_byte(u8 value, u16 port);
void realmode_port_write_word(u16 value, u16 port);

[[noreturn]] void realmode_halt_forever();

// CPU identification and control.
void realmode_cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
int realmode_eflags_can_toggle(u32 mask);
u32 rm_read_cr0();
void rm_write_cr0(u32 value);
// FNINIT, then FNSTSW and FNSTCW into the two words (which the caller presets).
void rm_x87_init_and_store(u16* status, u16* control);
u64 rm_read_msr(u32 index);
void rm_write_msr(u32 index, u64 value);
void rm_pause();
void rm_irq_disable();

// Segments and the setup segment's layout.
u16 rm_data_segment();
u16 rm_fs_segment();
u16 rm_gs_segment();
u16 rm_stack_pointer();
u16 rm_image_end();              // offset of realmode_image_end
void* rm_near(u16 offset);       // DS:offset as a pointer
u16 rm_near_offset(const void* p);

// Memory of other segments (through FS).
u8 rm_far_read8(u16 seg, u16 off);
u32 rm_far_read32(u16 seg, u16 off);
void rm_far_write32(u16 seg, u16 off, u32 value);
void read_fs_segment_bytes(void* dst, u16 seg, u16 src_off, u32 count);
void write_fs_segment_bytes(u16 seg, u16 dst_off, const void* src, u32 count);

// The loader's pre-switch routine (16:16 far pointer), called with a far call.
void rm_call_far_hook(u32 seg_off);

struct rm_table_register {
  u16 limit;
  u32 base;
} __attribute__((packed));
static_assert(sizeof(rm_table_register) == 6);

void rm_load_idt(const rm_table_register* idtr);
void rm_load_gdt(const rm_table_register* gdtr);
// Sets CR0.PE and far-jumps to the 32-bit half, which enters `entry` with ESI = block.
[[noreturn]] void pm_jump16(u32 block_linear, u32 entry);

}  // extern "C"
