#pragma once
// A fake EFI_TCG2_PROTOCOL on the fake firmware, in its width: GetEventLog answers per log
// format as the test sets, HashLogExtendEvent records what it was asked to measure.
#include <map>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_tcg2 {

struct log_answer {
  efi_status status;
  u64 location, last_entry;
};

struct measurement {
  u64 flags, data, size;
  std::vector<u8> event;  // the EFI_TCG2_EVENT, as many bytes as its Size says
};

struct tcg2 {
  u64 record = 0;
  std::map<u32, log_answer> logs;   // by format; a format not listed: EFI_INVALID_PARAMETER
  std::vector<u32> formats_asked;   // GetEventLog's formats, in call order
  std::vector<measurement> measured;
  efi_status hash_status = efi::success;
};

// Installs the protocol on a new handle; the returned state lives until the next install.
tcg2& install(fake_efi::firmware& f);

}  // namespace fake_tcg2
