#pragma once
// What the 32-bit entries save of the 32-bit firmware, for the thunk and the 64-bit resume.
// The assembly reaches the fields through the offsets below; the record pins them.
#define MMS_FW_GDTR 0
#define MMS_FW_IDTR 10
#define MMS_FW_CS 20
#define MMS_FW_DS 22
#define MMS_FW_ESP 24
#define MMS_FW_IMAGE_HANDLE 28
#define MMS_FW_SYSTEM_TABLE 32
#define MMS_HANDOVER_BLOCK 36
#define MMS_SIZE 40

#ifndef __ASSEMBLER__
#include "image/format/types.h"

// Descriptor-table register images: the 32-bit entry stores the 6-byte form, the upper four
// base bytes stay 0 so that 64-bit code can load the same image.
struct [[gnu::packed]] mixed_mode_state_record {
  u16 fw_gdtr_limit;
  u64 fw_gdtr_base;
  u16 fw_idtr_limit;
  u64 fw_idtr_base;
  u16 fw_cs;
  u16 fw_ds;
  u32 fw_esp;
  u32 fw_image_handle;
  u32 fw_system_table;
  u32 handover_block;
};
static_assert(__builtin_offsetof(mixed_mode_state_record, fw_gdtr_limit) == MMS_FW_GDTR);
static_assert(__builtin_offsetof(mixed_mode_state_record, fw_idtr_limit) == MMS_FW_IDTR);
static_assert(__builtin_offsetof(mixed_mode_state_record, fw_cs) == MMS_FW_CS);
static_assert(__builtin_offsetof(mixed_mode_state_record, fw_ds) == MMS_FW_DS);
static_assert(__builtin_offsetof(mixed_mode_state_record, fw_esp) == MMS_FW_ESP);
static_assert(__builtin_offsetof(mixed_mode_state_record, fw_image_handle) == MMS_FW_IMAGE_HANDLE);
static_assert(__builtin_offsetof(mixed_mode_state_record, fw_system_table) == MMS_FW_SYSTEM_TABLE);
static_assert(__builtin_offsetof(mixed_mode_state_record, handover_block) == MMS_HANDOVER_BLOCK);
static_assert(sizeof(mixed_mode_state_record) == MMS_SIZE);

extern "C" mixed_mode_state_record mixed_mode_state;
#endif
