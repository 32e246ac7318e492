#pragma once
// The guest-hypervisor communication block of SEV-ES and SEV-SNP guests: the MSR protocol,
// the shared GHCB page and the hypervisor call through it, and termination requests.
#include "image/format/types.h"
#include "image/guest/decoder.h"

struct exception_frame;

inline constexpr u32 msr_ghcb = 0xC0010130;
inline constexpr u32 msr_sev_status = 0xC0010131;

// MSR protocol request and reply codes (bits 0-11).
namespace ghcb_msr {
inline constexpr u64 code_mask = 0xFFF;
inline constexpr u64 sev_info_req = 0x002, sev_info_resp = 0x001;
inline constexpr u64 cpuid_req = 0x004, cpuid_resp = 0x005;
inline constexpr u64 register_gpa_req = 0x012, register_gpa_resp = 0x013;
inline constexpr u64 page_state_req = 0x014, page_state_resp = 0x015;
inline constexpr u64 hv_features_req = 0x080, hv_features_resp = 0x081;
inline constexpr u64 terminate_req = 0x100;
}  // namespace ghcb_msr

inline constexpr u64 exit_cpuid = 0x72;
inline constexpr u64 exit_rdtsc = 0x6E;
inline constexpr u64 exit_rdtscp = 0x87;
inline constexpr u64 exit_ioio = 0x7B;
inline constexpr u64 exit_termination_request = 0x8000FFFE;

inline constexpr usize ghcb_shared_buffer_size = 0x7F0;

// The GHCB page as the standard lays it out; only the fields the image uses are named.
struct ghcb {
  u8 reserved_000[0x1F8];
  u64 rax;
  u8 reserved_200[0x108];
  u64 rcx;
  u64 rdx;
  u64 rbx;
  u8 reserved_320[0x70];
  u64 sw_exitcode;
  u64 sw_exitinfo1;
  u64 sw_exitinfo2;
  u64 sw_scratch;
  u8 reserved_3b0[0x38];
  u64 xcr0;
  u8 valid_bitmap[16];
  u8 reserved_400[0x400];
  u8 shared_buffer[ghcb_shared_buffer_size];
  u8 reserved_ff0[0xA];
  u16 protocol_version;
  u32 usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(__builtin_offsetof(ghcb, rax) == 0x1F8);
static_assert(__builtin_offsetof(ghcb, rcx) == 0x308);
static_assert(__builtin_offsetof(ghcb, rdx) == 0x310);
static_assert(__builtin_offsetof(ghcb, rbx) == 0x318);
static_assert(__builtin_offsetof(ghcb, sw_exitcode) == 0x390);
static_assert(__builtin_offsetof(ghcb, sw_exitinfo1) == 0x398);
static_assert(__builtin_offsetof(ghcb, sw_exitinfo2) == 0x3A0);
static_assert(__builtin_offsetof(ghcb, sw_scratch) == 0x3A8);
static_assert(__builtin_offsetof(ghcb, xcr0) == 0x3E8);
static_assert(__builtin_offsetof(ghcb, valid_bitmap) == 0x3F0);
static_assert(__builtin_offsetof(ghcb, shared_buffer) == 0x800);
static_assert(__builtin_offsetof(ghcb, protocol_version) == 0xFFA);
static_assert(__builtin_offsetof(ghcb, usage) == 0xFFC);

// Bit n of the valid bitmap marks the 8-byte field at offset 8n.
#define GHCB_FIELD(name) u32(__builtin_offsetof(ghcb, name))
void ghcb_mark_valid(ghcb* g, u32 field_offset);
bool ghcb_is_valid(const ghcb* g, u32 field_offset);
void ghcb_clear_valid(ghcb* g);

struct vc_context {
  exception_frame* vc_regs;
  decoded_instruction vc_insn;
  u64 fault_vector;
  u64 fault_error_code;
};

enum nae_result : int { nae_done = 0, nae_hv_error = 2, nae_exception = 4 };

// Termination reasons: set 0 is the standard's general set, set 1 this system's own.
struct term_reason {
  u32 set, code;
};
inline constexpr term_reason term_general{0, 0};
inline constexpr term_reason term_protocol_range{0, 1};
inline constexpr term_reason term_snp_unsupported{0, 2};
inline constexpr term_reason term_ghcb_register{1, 0};
inline constexpr term_reason term_page_state{1, 1};
inline constexpr term_reason term_pvalidate{1, 2};
inline constexpr term_reason term_not_vmpl0{1, 3};
inline constexpr term_reason term_cpuid_table{1, 4};
inline constexpr term_reason term_cpuid_hv{1, 5};

extern "C" {

extern ghcb ghcb_page;
extern ghcb* boot_ghcb;
extern u16 ghcb_protocol_version;

// One MSR-protocol exchange: writes the request, exits, returns the MSR's reply.
u64 ghcb_msr_exchange(u64 request);
[[noreturn]] void ghcb_msr_terminate(u32 reason_set, u32 reason_code);
int ghcb_nae_call(ghcb* g, vc_context* ctx, u64 exit_code, u64 exit_info1, u64 exit_info2);
bool ghcb_page_init();
void ghcb_page_teardown();
bool in_ghcb_page(u64 address);

}  // extern "C"

[[noreturn]] inline void ghcb_terminate(term_reason r) { ghcb_msr_terminate(r.set, r.code); }
