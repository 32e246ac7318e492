#include "image/early-mm/idt.h"

#include "image/arch/system_regs.h"
#include "image/guest/ghcb.h"
#include "image/guest/sev.h"

extern "C" {

// Written before the image copies itself, so both live in the copied initialised data.
[[gnu::section(".data.boot_idt")]] alignas(16) idt_gate64 boot_exception_table[boot_exception_vectors] = {};
[[gnu::section(".data.boot_idt")]] idt_pointer64 boot_exception_table_pointer = {
    boot_exception_vectors * sizeof(idt_gate64) - 1, 0};

}  // extern "C"

namespace {

void set_gate(int vector, void (*stub)()) {
  boot_exception_table[vector] = idt_make_gate(reinterpret_cast<u64>(stub));
}

void load_table() {
  boot_exception_table_pointer.limit = boot_exception_vectors * sizeof(idt_gate64) - 1;
  boot_exception_table_pointer.base = reinterpret_cast<u64>(boot_exception_table);
  arch_load_idt(&boot_exception_table_pointer);
}

}  // namespace

idt_gate64 idt_make_gate(u64 handler_address) {
  idt_gate64 gate{};
  gate.offset_low = u16(handler_address);
  gate.selector = gate_selector;
  gate.ist = 0;
  gate.type_attr = gate_trap64;
  gate.offset_mid = u16(handler_address >> 16);
  gate.offset_high = u32(handler_address >> 32);
  return gate;
}

extern "C" {

void idt_install_early() {
  set_gate(vector_vc, vc_entry_stub_early);
  // Without a gate a page fault would escalate to a reset, and the machine would boot into
  // the same fault again and again: stop instead.
  set_gate(vector_page_fault, pf_entry_stub_early);
  load_table();
}

void idt_install_full() {
  set_gate(vector_page_fault, pf_entry_stub);
  set_gate(vector_nmi, nmi_entry_stub);
  if (sev_status_bits & sev_status_es)
    set_gate(vector_vc, vc_entry_stub_ghcb);
  else
    boot_exception_table[vector_vc] = idt_gate64{};
  load_table();
}

void idt_release() {
  ghcb_page_teardown();
  boot_exception_table_pointer.limit = 0;
  boot_exception_table_pointer.base = 0;
  arch_load_idt(&boot_exception_table_pointer);
}

void nmi_handler_noop(exception_frame*, u64) {}

}  // extern "C"
