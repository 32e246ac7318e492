#pragma once
// Trust-domain guest support: port operations through the hypervisor.

extern "C" {

void tdx_guest_probe();

}  // extern "C"
