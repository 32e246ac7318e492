#pragma once
// The 16-bit setup: the BIOS call gate, its console and the steps of realmode_main.
#include "image/format/types.h"

struct int_call_frame {
  u32 edi, esi, ebp;
  u32 esp_slot;  // keeps the all-registers order; never meaningful
  u32 ebx, edx, ecx, eax;
  u16 gs, fs, es, ds;
  u32 eflags;
};
static_assert(sizeof(int_call_frame) == 44);
static_assert(__builtin_offsetof(int_call_frame, eax) == 28);
static_assert(__builtin_offsetof(int_call_frame, gs) == 32);
static_assert(__builtin_offsetof(int_call_frame, eflags) == 40);

constexpr u32 eflags_carry = 1u << 0;
constexpr u32 eflags_zero = 1u << 6;

// Byte and word views of a 32-bit register image.
constexpr u8 reg_lo8(u32 r) { return u8(r); }
constexpr u8 reg_hi8(u32 r) { return u8(r >> 8); }
constexpr u16 reg_lo16(u32 r) { return u16(r); }
constexpr void set_lo8(u32& r, u8 v) { r = (r & ~0xFFu) | v; }
constexpr void set_hi8(u32& r, u8 v) { r = (r & ~0xFF00u) | (u32(v) << 8); }
constexpr void set_lo16(u32& r, u16 v) { r = (r & ~0xFFFFu) | v; }

struct realmode_port_hook_table {
  u8 (*read_byte)(u16 port);
  void (*write_byte)(u8 value, u16 port);
  void (*write_word)(u16 value, u16 port);
};

extern "C" {
void invoke_bios_interrupt(u8 vector, const int_call_frame* in, int_call_frame* out);
[[noreturn]] void realmode_main();

extern realmode_port_hook_table realmode_port_hooks;
extern u32 realmode_serial_port;
extern u16 realmode_heap_end;
extern u16 realmode_heap_next;
}

void int_call_frame_init(int_call_frame* frame);
// The shared frame of the simple calls: prepared with AX, BX and CX (bios_frame), then one
// interrupt on it (call_bios, which gives AX back); the results stay in bios_regs.
extern int_call_frame bios_regs;
int_call_frame& bios_frame(u16 ax, u16 bx = 0, u16 cx = 0);
u16 call_bios(u8 vector);
void realmode_console_write_char(int ch);
void realmode_console_write(const char* text);

// Formatted output (printf.cpp). In a namespace so that host tests keep the C library's.
namespace realmode {
int vsprintf(char* buf, const char* fmt, __builtin_va_list args);
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace realmode
int realmode_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// As vsprintf, but stores at most size - 1 characters and the NUL (nothing when size is 0); the
// result is the full length.
int realmode_vsnprintf(char* buf, u32 size, const char* fmt, __builtin_va_list args);
char* realmode_format_integer(char* out, u32 value, int base, int width, int precision,
                              int flags);

// Steps of realmode_main.
void realmode_set_heap_end();
int cpu_requirements_report();
int evaluate_cpu_requirements(int* level, int* required, const u32** missing);
void query_bios_memory();
void query_keyboard();
void probe_bios_disks();
void video_mode_setup();
[[noreturn]] void enter_protected_mode();

// Command line and serial console.
int realmode_cmdline_get_value_at(u32 linear, const char* name, char* buf, int size);
int realmode_cmdline_has_word_at(u32 linear, const char* word);
void realmode_serial_console_from_cmdline();
void realmode_uart_setup(u32 port, int rate);

// A20.
int a20_gate_open();
u32 a20_wraparound_probe(u32 passes);
int wait_8042_ready();
void port80_delay();
