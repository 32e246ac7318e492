// Can this processor run a 64-bit kernel? Vendor tricks for hidden features, then a report.
#include "image/realmode/cpu.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"
#include "image/realmode/rmstring.h"

extern "C" {
u32 realmode_cpu_cap_words[cpu_cap_word_count];
u32 missing_cap_words[cpu_cap_word_count];
char realmode_cpu_vendor[12];
u32 realmode_cpu_level;
u32 realmode_cpu_model;
u8 realmode_cpu_probed;
}

namespace {

constexpr int required_level = 64;
// Word 0 asks for bits 0, 5, 6, 8, 15, 24, 25 and 26, word 1 for bit 29. The remaining words are
// zero and so can never be reported missing.
constexpr u32 required_cap_words[cpu_cap_word_count] = {0x07008161, 0x20000000};

constexpr u32 cap_bit(int word, int bit) { return u32(word) * 32 + u32(bit); }
constexpr u32 lm_word = 1, lm_bit = 29;

// {word, bit, name} records, packed, ending with (21, 31, "").
constexpr char cpu_cap_name_table[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1f";

char cpu_level_text[32];

// Walks the packed records, which must stay sorted by word * 32 + bit because the scan gives up at
// the first larger index. Word 1, bit 29 is index 61 and finds "lm". The closing record has index
// 703, the highest that 22 words allow, and its empty name yields nullptr.
const char* cap_name(int word, int bit) {
  const char* p = cpu_cap_name_table;
  for (;;) {
    u32 here = cap_bit(u8(p[0]), u8(p[1]));
    const char* name = p + 2;
    if (here == cap_bit(word, bit)) return *name ? name : nullptr;
    if (here > cap_bit(word, bit) || !*name) return nullptr;
    p = name + realmode_strlen(name) + 1;
  }
}

// The vendor text fills all 12 bytes and has no terminator, so it is compared by length.
bool vendor_is(const char* v) { return !realmode_memcmp(realmode_cpu_vendor, v, 12); }

u32 leaf1_edx() {
  u32 a, b, c, d;
  realmode_cpuid_query(1, 0, &a, &b, &c, &d);
  return d;
}

const char* level_text(int level) {
  if (level == 64) return "x86-64";
  realmode_sprintf(cpu_level_text, "i%d86", level == 15 ? 6 : level);
  return cpu_level_text;
}

}  // namespace

void realmode_cpu_caps_probe_once() {
  if (realmode_cpu_probed) return;
  realmode_cpu_probed = 1;
  u32* w = realmode_cpu_cap_words;

  // The presets survive if no x87 answers. After FNINIT the status is 0 and the control word
  // 0x037F, and 0x037F & 0x103F gives the expected 0x3F.
  u16 status = 0xFFFF, control = 0xFFFF;
  u32 cr0 = rm_read_cr0();
  if (cr0 & 0xC) rm_write_cr0(cr0 & ~0xCu);
  rm_x87_init_and_store(&status, &control);
  if (status == 0 && (control & 0x103F) == 0x3F) w[0] |= 1;

  if (!realmode_eflags_can_toggle(0x200000)) return;
  u32 a, b, c, d;
  realmode_cpuid_query(0, 0, &a, &b, &c, &d);
  u32 max_leaf = a;
  // CPUID returns the vendor text in the order EBX, EDX, ECX.
  realmode_memcpy(realmode_cpu_vendor + 0, &b, 4);
  realmode_memcpy(realmode_cpu_vendor + 4, &d, 4);
  realmode_memcpy(realmode_cpu_vendor + 8, &c, 4);
  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    realmode_cpuid_query(1, 0, &a, &b, &c, &d);
    w[0] = d;
    w[4] = c;
    u32 family = (a >> 8) & 0xF;
    realmode_cpu_level = family;
    realmode_cpu_model = (a >> 4) & 0xF;
    // The extended model forms the high digit: signature 0x000306A9 has family 6, model 0xA and
    // extended model 3, which gives 0x3A.
    if (family > 5) realmode_cpu_model += ((a >> 16) & 0xF) << 4;
  }
  if (max_leaf > 6) {
    realmode_cpuid_query(7, 0, &a, &b, &c, &d);
    w[16] = c;
  }
  realmode_cpuid_query(0x80000000, 0, &a, &b, &c, &d);
  u32 max_ext = a;
  if (max_ext >= 0x80000001 && max_ext <= 0x8000FFFF) {
    realmode_cpuid_query(0x80000001, 0, &a, &b, &c, &d);
    w[1] = d;
    w[6] = c;
  }
  if (max_ext > 0x8000001E) {
    realmode_cpuid_query(0x8000001F, 0, &a, &b, &c, &d);
    if (b & 0x80000000) w[8] |= 1u << 5;
  }
}

// Bit i of the result says that word i lacks something. A processor without only bit 15 of word 0
// leaves 0x8000 in missing_cap_words[0] and returns 1.
u32 compute_missing_caps() {
  u32 mask = 0;
  for (int i = 0; i < cpu_cap_word_count; i++) {
    missing_cap_words[i] = required_cap_words[i] & ~realmode_cpu_cap_words[i];
    if (missing_cap_words[i]) mask |= 1u << i;
  }
  return mask;
}

int evaluate_cpu_requirements(int* level_out, int* required_out, const u32** missing_out) {
  realmode_memset(realmode_cpu_cap_words, 0, sizeof realmode_cpu_cap_words);
  // A toggling AC flag separates a 486 from a 386. This guess comes before the probe, which
  // replaces it with the CPUID family where there is one. Long mode then overrides both with 64.
  realmode_cpu_level = realmode_eflags_can_toggle(0x40000) ? 4 : 3;
  realmode_cpu_caps_probe_once();
  u32 mask = compute_missing_caps();
  if (realmode_cpu_cap_words[lm_word] & (1u << lm_bit)) realmode_cpu_level = 64;

  // A mask of 1 means that word 0 alone has gaps, the only case in which the vendor adjustments
  // are tried. Each one must recompute the mask afterwards, or the old gaps would still be
  // reported.
  if (mask == 1) {
    u32 miss = missing_cap_words[0];
    // Applies when nothing beyond bits 25 and 26 (sse, sse2) is missing. Leaf 1 is read again
    // after the MSR write to see whether they have appeared.
    if (!(miss & ~0x06000000u) && vendor_is("AuthenticAMD")) {
      rm_write_msr(0xC0010015, rm_read_msr(0xC0010015) & ~(1ull << 15));
      realmode_cpu_cap_words[0] = leaf1_edx();
      mask = compute_missing_caps();
    } else if (miss == (1u << 8) && vendor_is("CentaurHauls") && realmode_cpu_model > 5) {
      rm_write_msr(0x1107, rm_read_msr(0x1107) | 0x82);
      realmode_cpu_cap_words[0] |= 1u << 8;
      mask = compute_missing_caps();
    } else if (vendor_is("GenuineTMx86")) {
      // Leaf 1 has to be read while the low half of the MSR is all ones, before the saved value
      // goes back.
      u64 saved = rm_read_msr(0x80860004);
      rm_write_msr(0x80860004, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
      realmode_cpu_cap_words[0] = leaf1_edx();
      rm_write_msr(0x80860004, saved);
      mask = compute_missing_caps();
    }
  }
  if (missing_out) *missing_out = mask ? missing_cap_words : nullptr;
  if (level_out) *level_out = int(realmode_cpu_level);
  if (required_out) *required_out = required_level;
  return (s32(realmode_cpu_level) < required_level || mask) ? -1 : 0;
}

int cpu_requirements_report() {
  int level, required;
  const u32* missing;
  evaluate_cpu_requirements(&level, &required, &missing);
  // The level is judged first, so a 32-bit processor gets the level message and no feature list,
  // although its long mode bit is missing too.
  if (level < required) {
    realmode::printf("This kernel requires an %s CPU, ", level_text(required));
    realmode::printf("but only detected an %s CPU.\n", level_text(level));
    return -1;
  }
  if (missing) {
    realmode::printf("This kernel requires the following features not present on the CPU:\n");
    for (int w = 0; w < cpu_cap_word_count; w++)
      for (int b = 0; b < 32; b++) {
        if (!(missing[w] & (1u << b))) continue;
        if (const char* name = cap_name(w, b)) realmode::printf("%s ", name);
        else realmode::printf("%d:%d ", w, b);
      }
    realmode::printf("\n");
    return -1;
  }
  return 0;
}
