#pragma once
// State of the setup's CPU check, kept for the rest of the setup.
#include "image/format/types.h"

constexpr int cpu_cap_word_count = 22;

extern "C" {
extern u32 realmode_cpu_cap_words[cpu_cap_word_count];
extern u32 missing_cap_words[cpu_cap_word_count];
extern char realmode_cpu_vendor[12];
extern u32 realmode_cpu_level;
extern u32 realmode_cpu_model;
extern u8 realmode_cpu_probed;
}

void realmode_cpu_caps_probe_once();
u32 compute_missing_caps();
