#pragma once
// Where the stub appends its boot data records: after whatever a loader put in the chain.
#include "image/format/param_block.h"

// The last record's address, 0 for an empty chain. False when the chain never ends: a record
// linked there would be lost, or close the cycle.
bool boot_data_tail(const boot_param_block* block, u64* tail);
// Links `record` after `*tail` (or as the head) and makes it the new tail.
void boot_data_link(boot_param_block* block, u64* tail, boot_data_record* record);
