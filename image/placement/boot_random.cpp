#include "image/placement/boot_random.h"

#include "image/arch/cpu.h"
#include "image/arch/io.h"
#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/runtime/cpu_caps.h"

namespace {

constexpr int rdrand_attempts = 10;
constexpr u16 pit_command_port = 0x43;
constexpr u16 pit_counter0_port = 0x40;
constexpr u8 pit_read_back_counter0 = 0xC2;  // latch count and status of counter 0
constexpr u8 pit_status_null_count = 0x40;

u64 rotate_right(u64 v, int n) { return v >> n | v << (64 - n); }

u64 read_le64(const u8* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

u64 hash_words(u64 h, const u8* p, int bytes) {
  for (int i = 0; i + 8 <= bytes; i += 8) h = rotate_right(h, 7) ^ read_le64(p + i);
  return h;
}

// On the EFI path the port operations are never installed; the timer is then reached with
// plain port instructions.
u8 pit_in(u16 port) { return port_hook_table.read_byte ? port_hook_table.read_byte(port) : arch_inb(port); }
void pit_out(u8 v, u16 port) {
  if (port_hook_table.write_byte) port_hook_table.write_byte(v, port);
  else arch_outb(v, port);
}

u16 pit_count() {
  u8 low = 0, high = 0;
  for (int i = 0; i < pit_read_attempts; ++i) {
    pit_out(pit_read_back_counter0, pit_command_port);
    u8 status = pit_in(pit_counter0_port);
    low = pit_in(pit_counter0_port);
    high = pit_in(pit_counter0_port);
    if (!(status & pit_status_null_count)) break;
  }
  return u16(high << 8 | low);
}

bool rdrand(u64* value) {
  for (int i = 0; i < rdrand_attempts; ++i)
    if (arch_rdrand64(value)) return true;
  return false;
}

}  // namespace

u64 boot_random_fold(u64 h) {
  unsigned __int128 p = static_cast<unsigned __int128>(h) * boot_random_fold_multiplier;
  return u64(p) + u64(p >> 64);
}

extern "C" u64 boot_random_u64() {
  u64 h = hash_words(0, reinterpret_cast<const u8*>(build_banner), build_banner_hashed_bytes);
  // Hashing a zero page leaves h as it was (512 rotations by 7 are whole turns), so a
  // missing block counts as an empty one.
  if (param_block_ptr)
    h = hash_words(h, reinterpret_cast<const u8*>(param_block_ptr), sizeof(boot_param_block));

  u64 value;
  if (cpu_cap_present(cap_rdrand) && rdrand(&value)) {
    h ^= value;
    if (cpu_cap_present(cap_tsc)) h ^= arch_rdtsc();
  } else if (cpu_cap_present(cap_tsc)) {
    h ^= arch_rdtsc();
  } else {
    h ^= pit_count();
  }
  return boot_random_fold(h);
}
