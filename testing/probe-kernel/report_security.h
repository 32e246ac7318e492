#pragma once
// Report lines about the boot's security state: the Secure Boot byte of the block, and the TPM
// event log a UEFI stub handed over as a configuration table (its PCR 9 events, the final-events
// table beside it), with PCR 9 as the TPM itself reports it over the CRB interface.
#include "image/format/types.h"

namespace probe {
void report_security(const u8* block);
}  // namespace probe
