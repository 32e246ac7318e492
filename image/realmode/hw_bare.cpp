// The hardware seam of the setup on the machine: real mode, DS = ES = SS = the setup segment.
#include "image/realmode/hw.h"

extern "C" {
extern char realmode_image_end[];

u8 realmode_port_read_byte(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void realmode_port_write_byte(u8 value, u16 port) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void realmode_port_write_word(u16 value, u16 port) {
  asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

void realmode_halt_forever() {
  for (;;) asm volatile("hlt");
}

void realmode_cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  u32 a, b, c, d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
  *eax = a;
  *ebx = b;
  *ecx = c;
  *edx = d;
}

// Returns 1 when a bit of the mask reads back changed after being flipped in EFLAGS, else 0. The
// first pushfl stays on the stack for the closing popfl, which puts the caller's flags back; the
// second supplies the value to flip. With mask 0x200000, the CPUID probe bit, a processor that
// holds the bit fixed reads back the old value and gives 0.
int realmode_eflags_can_toggle(u32 mask) {
  u32 before, after;
  asm volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      : "ri"(mask));
  return ((before ^ after) & mask) ? 1 : 0;
}

u32 rm_read_cr0() {
  u32 v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}

void rm_write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value)); }

// fninit, fnstsw and fnstcw are the forms that do not wait for a pending x87 exception. The
// operands are read-write because, with no x87 unit answering, the stores may leave memory alone,
// and the caller's starting values must survive to show that.
void rm_x87_init_and_store(u16* status, u16* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

u64 rm_read_msr(u32 index) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  return (u64(hi) << 32) | lo;
}

void rm_write_msr(u32 index, u64 value) {
  asm volatile("wrmsr" : : "c"(index), "a"(u32(value)), "d"(u32(value >> 32)));
}

void rm_pause() { asm volatile("rep; nop"); }
void rm_irq_disable() { asm volatile("cli"); }

u16 rm_data_segment() {
  u16 v;
  asm volatile("movw %%ds, %0" : "=r"(v));
  return v;
}
u16 rm_fs_segment() {
  u16 v;
  asm volatile("movw %%fs, %0" : "=r"(v));
  return v;
}
u16 rm_gs_segment() {
  u16 v;
  asm volatile("movw %%gs, %0" : "=r"(v));
  return v;
}
u16 rm_stack_pointer() {
  u16 v;
  asm volatile("movw %%sp, %0" : "=r"(v));
  return v;
}

u16 rm_image_end() { return u16(reinterpret_cast<unsigned long>(realmode_image_end)); }
void* rm_near(u16 offset) { return reinterpret_cast<void*>(static_cast<unsigned long>(offset)); }
u16 rm_near_offset(const void* p) { return u16(reinterpret_cast<unsigned long>(p)); }

// FS is loaded and used inside one asm statement, so nothing the compiler emits can change it in
// between. It keeps the value seg afterwards, and rm_fs_segment then reports that. The offset is
// zero-extended because the address uses a full 32-bit register.
u8 rm_far_read8(u16 seg, u16 off) {
  u8 v;
  asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(seg), "r"(u32(off))
               : "memory");
  return v;
}

u32 rm_far_read32(u16 seg, u16 off) {
  u32 v;
  asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(seg), "r"(u32(off))
               : "memory");
  return v;
}

void rm_far_write32(u16 seg, u16 off, u32 value) {
  asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%1)" : : "r"(seg), "r"(u32(off)), "r"(value)
               : "memory");
}

void read_fs_segment_bytes(void* dst, u16 seg, u16 src_off, u32 count) {
  u8* d = static_cast<u8*>(dst);
  // The offset wraps within the segment: after 0xFFFF the next byte is at 0, not in the following
  // 64 KiB.
  for (u32 i = 0; i < count; i++) d[i] = rm_far_read8(seg, u16(src_off + i));
}

void write_fs_segment_bytes(u16 seg, u16 dst_off, const void* src, u32 count) {
  const u8* s = static_cast<const u8*>(src);
  for (u32 i = 0; i < count; i++) {
    u8 v = s[i];
    u32 off = u16(dst_off + i);
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)" : : "r"(seg), "r"(off), "q"(v)
                 : "memory");
  }
}

// A static rather than a local, because the pushes before the far call move the stack pointer and
// would shift a stack-relative operand.
static u32 far_hook_target;

// The offset is in the low word of seg_off and the segment in the high word, so 0x90000010 calls
// 9000:0010. EBP, DS and ES are saved by hand and the other general registers are declared lost,
// since the routine may change them.
void rm_call_far_hook(u32 seg_off) {
  far_hook_target = seg_off;
  asm volatile(
      "pushl %%ebp\n\t"
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "lcallw *%0\n\t"
      "cld\n\t"  // the loader's routine may leave the direction flag set
      "popw %%es\n\t"
      "popw %%ds\n\t"
      "popl %%ebp"
      :
      : "m"(far_hook_target)
      : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

// The l suffix makes the processor take all 32 bits of the base; the 16-bit form would drop the
// top eight.
void rm_load_idt(const rm_table_register* idtr) { asm volatile("lidtl %0" : : "m"(*idtr)); }
void rm_load_gdt(const rm_table_register* gdtr) { asm volatile("lgdtl %0" : : "m"(*gdtr)); }

// The compiler may call these for block copies and clears.
void* memcpy(void* dst, const void* src, unsigned long n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, unsigned long n) {
  u8* d = static_cast<u8*>(dst);
  while (n--) *d++ = u8(c);
  return dst;
}

}  // extern "C"
