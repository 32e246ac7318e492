/*
 * Reads the firmware's memory map, leaves boot services with its key, and turns the map into e820
 * ranges for the kernel. exit_boot sizes the map and reserves room for ranges that may not fit the
 * block; leave_boot_services then reads the map and has record_memory_map_info note its place in
 * the block. convert_to_e820 works from those notes, so it must run after them and while the
 * snapshot still exists. Every allocation comes before the exit attempt.
 */
#include "image/efi-stub/memmap.h"

#include "image/efi-stub/alloc.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/options.h"
#include "image/efi-stub/pci_dma.h"
#include "image/efi-stub/record_chain.h"

namespace {

// Room for the map to grow after the size probe, since the pool allocation itself can split a
// region. With 48-byte descriptors it is 384 bytes.
constexpr u64 spare_descriptors = 8;
constexpr u64 snapshot_header = __builtin_offsetof(memory_map_snapshot, descriptors);

efi_status read_map_into(memory_map_snapshot* rec) {
  // The call overwrites the size with the bytes it used, so each read has to offer the full
  // capacity again.
  rec->memory_map_size = rec->capacity_bytes;
  const efi_status s = efi_get_memory_map(&rec->memory_map_size, rec->descriptors, &rec->map_key,
                                          &rec->descriptor_size, &rec->descriptor_version);
  // A smaller stride would make every walk of the map read descriptors that overlap.
  if (!efi::failed(s) && rec->descriptor_size < efi_min_descriptor_size) return efi::load_error;
  return s;
}

}  // namespace

// On success the caller owns the pool buffer; on failure *out is not written.
efi_status fetch_memory_map(memory_map_snapshot** out, bool install) {
  // As ACPI reclaim memory an installed snapshot is not reported as plain memory by e820_type_of,
  // which loader data would be.
  const u32 pool_type = install ? efi::acpi_reclaim_memory : efi::loader_data;
  u64 size = 0, key = 0, dsize = 0;
  u32 dver = 0;
  if (efi_get_memory_map(&size, nullptr, &key, &dsize, &dver) != efi::buffer_too_small)
    return efi::load_error;
  if (dsize < efi_min_descriptor_size) return efi::load_error;
  const u64 capacity = size + spare_descriptors * dsize;
  void* mem = nullptr;
  efi_status s = efi_allocate_pool(pool_type, snapshot_header + capacity, &mem);
  if (efi::failed(s)) return s;
  auto* rec = static_cast<memory_map_snapshot*>(mem);
  // Comes before the read, because installing may change the map and outdate its key.
  if (install) {
    s = efi_install_configuration_table(&efi_guids::memmap_snapshot, rec);
    if (efi::failed(s)) {
      efi_free_pool(rec);
      return s;
    }
  }
  rec->capacity_bytes = capacity;
  rec->descriptor_size = 0;
  rec->map_key = 0;
  s = read_map_into(rec);
  if (efi::failed(s)) {
    if (install) efi_install_configuration_table(&efi_guids::memmap_snapshot, nullptr);
    efi_free_pool(rec);
    return s;
  }
  *out = rec;
  return efi::success;
}

efi_status leave_boot_services(efi_handle image, exit_boot_context* context,
                               memory_map_callback callback) {
  if (stub_opt_disable_pci_dma) pci_dma_quiesce();
  memory_map_snapshot* map = nullptr;
  efi_status s = fetch_memory_map(&map, true);
  if (efi::failed(s)) return s;
  s = callback(map, context);
  if (efi::failed(s)) {
    // The snapshot is installed: the table must not keep pointing at freed pool memory.
    efi_install_configuration_table(&efi_guids::memmap_snapshot, nullptr);
    efi_free_pool(map);
    return s;
  }
  // Set before the call: even a refused exit may have shut down part of the firmware, so no
  // failure path from here on frees anything.
  context->exit_attempted = true;
  s = efi_exit_boot_services(image, map->map_key);
  if (s == efi::invalid_parameter) {
    // Only the memory-map service may be used now: read again into the same buffer.
    s = read_map_into(map);
    if (efi::failed(s)) return s;
    // The second map may differ in size, so the notes in the block are written again.
    s = callback(map, context);
    if (efi::failed(s)) return s;
    s = efi_exit_boot_services(image, map->map_key);
  }
  return s;
}

efi_status record_memory_map_info(memory_map_snapshot* map, void* context) {
  efi_system_info* info = static_cast<exit_boot_context*>(context)->info;
  const u64 table = stub_system_table;
  const u64 first = reinterpret_cast<u64>(map->descriptors);
  info->fw_signature = native_firmware_flag ? efi_signature_64 : efi_signature_32;
  info->system_table_lo = static_cast<u32>(table);
  info->system_table_hi = static_cast<u32>(table >> 32);
  info->descriptor_size = static_cast<u32>(map->descriptor_size);
  info->descriptor_version = map->descriptor_version;
  info->memory_map_lo = static_cast<u32>(first);
  info->memory_map_hi = static_cast<u32>(first >> 32);
  info->memory_map_size = static_cast<u32>(map->memory_map_size);
  return efi::success;
}

efi_status exit_boot(efi_handle image, boot_param_block* block, e820_overflow* overflow,
                     bool* exit_attempted) {
  exit_boot_context context{block, &block->efi_system_info, false};
  *overflow = {nullptr, 0};
  *exit_attempted = false;
  u64 size = 0, key = 0, dsize = 0;
  u32 dver = 0;
  efi_status s = efi_get_memory_map(&size, nullptr, &key, &dsize, &dver);
  // Success for a zero-byte buffer yields no map, so it must not reach the caller as success.
  if (s != efi::buffer_too_small) return s == efi::success ? efi::unsupported : s;
  if (dsize < efi_min_descriptor_size) return efi::load_error;
  const u64 n = size / dsize;
  // A descriptor yields at most one range, so a map of e820_max_ranges + 2 descriptors gets a
  // record with room for 10.
  if (n + spare_descriptors > e820_max_ranges) {
    const u64 ovsize = sizeof(boot_data_record) +
                       sizeof(address_range_descriptor) * (n + spare_descriptors - e820_max_ranges);
    void* mem = nullptr;
    s = efi_allocate_pool(efi::loader_data, ovsize, &mem);
    if (efi::failed(s)) return s;
    *overflow = {static_cast<boot_data_record*>(mem), ovsize};
  }
  s = leave_boot_services(image, &context, record_memory_map_info);
  *exit_attempted = context.exit_attempted;
  return s;
}

// Returns 0 for an unknown type, whose range is then left out. Boot services code and data (3 and
// 4) count as memory because they are free after the exit.
u32 e820_type_of(u32 efi_type, u64 attribute) {
  switch (efi_type) {
    case 0:
    case 5:
    case 6:
    case 11:
    case 12:
    case 13:
      return AddressRangeReserved;
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
      return (soft_reserve_honoured() && (attribute & efi::memory_sp)) ? AddressRangeSpecificPurpose
                                                                       : AddressRangeMemory;
    case 8:
      return AddressRangeUnusable;
    case 9:
      return AddressRangeACPI;
    case 10:
      return AddressRangeNVS;
    case 14:
      return AddressRangePersistentMemory;
    default:
      return 0;
  }
}

// On false, e820_range_count is not updated, though ranges may already have been written.
bool convert_to_e820(boot_param_block* block, const e820_overflow& overflow) {
  block->mem_above_1m_kib = 0x8000;
  const efi_system_info& info = block->efi_system_info;
  const u64 map = u64{info.memory_map_hi} << 32 | info.memory_map_lo;
  const u64 dsize = info.descriptor_size;
  const u64 n = info.memory_map_size / dsize;
  auto* extra = overflow.record
                    ? reinterpret_cast<address_range_descriptor*>(overflow.record->payload)
                    : nullptr;
  u64 count = 0;
  address_range_descriptor* prev = nullptr;
  for (u64 i = 0; i < n; ++i) {
    // Steps by the firmware's stride, which may be larger than the struct.
    const auto* d = reinterpret_cast<const efi_memory_descriptor*>(map + i * dsize);
    const u32 type = e820_type_of(d->type, d->attribute);
    if (!type) continue;
    const u64 length = d->number_of_pages * efi::page_size;
    // Joins neighbours of one type: 0x1000 bytes at 0x100000 followed by a range at 0x101000
    // become one range.
    if (prev && prev->type == type && prev->base_addr + prev->length == d->physical_start) {
      prev->length += length;
      continue;
    }
    address_range_descriptor* slot;
    if (count < e820_max_ranges) {
      slot = &block->e820_ranges[count];
    } else {
      // Checked once, at the first range past the block: room for all n - i descriptors left, this
      // one included, covers every later write.
      if (count == e820_max_ranges &&
          (!extra || overflow.size < sizeof(boot_data_record) +
                                         sizeof(address_range_descriptor) * (n - i)))
        return false;
      slot = &extra[count - e820_max_ranges];
    }
    *slot = {d->physical_start, length, type};
    prev = slot;
    ++count;
  }
  if (count > e820_max_ranges) {
    boot_data_record* r = overflow.record;
    r->record_type = bd_e820_overflow;
    r->payload_len = static_cast<u32>((count - e820_max_ranges) * sizeof(address_range_descriptor));
    // A loader's chain that never ends has no tail to append to.
    u64 tail = 0;
    if (!boot_data_tail(block, &tail)) return false;
    boot_data_link(block, &tail, r);
    // The block counts only its own ranges; the record's payload length covers the rest.
    count = e820_max_ranges;
  }
  block->e820_range_count = static_cast<u8>(count);
  return true;
}
