/* Offsets of the boot_param_block fields the entry code reads before any C++ runs. */
#pragma once

#define BLOCK_SELF_LOCATE_STACK_TOP 0x1E8 /* self_locate_slot (0x1E4) + 4 */
#define BLOCK_LOAD_ALIGNMENT 0x230
#define BLOCK_UNPACK_FOOTPRINT 0x260

#define LOWEST_OUTPUT_ADDR 0x1000000

#define SEL_CODE32 0x08
#define SEL_CODE64 0x10
#define SEL_DATA 0x18
#define SEL_TSS 0x20

#define HEAD_IDENT_TABLE_PAGES 6
#define HEAD_TABLE_FLAGS 0x007 /* present, writable, user */
#define HEAD_LEAF_FLAGS 0x183  /* present, writable, 2 MiB page, global */

#define MSR_EFER 0xC0000080
#define EFER_LME_BIT 8
#define CR4_PAE 0x20
#define CR4_KEPT_IN_64BIT 0x1060 /* PAE, MCE, LA57 */
#define CR4_SSE 0x600            /* OSFXSR, OSXMMEXCPT: the LZ4 decoder runs SSE2 code */
#define CR0_MP 0x2
#define CR0_EM 0x4
#define CR0_TS 0x8
#define CR0_LONG_MODE 0x80050033 /* PE MP ET NE WP AM PG */
