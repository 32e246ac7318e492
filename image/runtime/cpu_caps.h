#pragma once
// Processor capabilities, probed once on first demand. A capability is numbered
// word * 32 + bit of cpu_cap_words.
#include "image/format/types.h"

inline constexpr int cpu_cap_word_count = 22;

inline constexpr int cap_fpu = 0;
inline constexpr int cap_tsc = 4;               // CPUID 1 EDX bit 4
inline constexpr int cap_rdrand = 0x9E;         // CPUID 1 ECX bit 30
inline constexpr int cap_page_coherent = 0x105; // CPUID 0x8000001F EBX bit 31

extern "C" {
extern u32 cpu_cap_words[cpu_cap_word_count];
extern u8 cpu_caps_probed;
}

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
void cpu_caps_probe_once();
// False for numbers outside the words.
bool cpu_cap_present(int capability);
