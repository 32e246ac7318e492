#include "testing/fakes/fake_memory_protection.h"

#include <cstring>
#include <deque>

namespace fake_efi {
namespace {

// The firmware's functions hold pointers to these: they stay where they are (a deque does
// not move its elements) for the whole test program.
std::deque<memory_attribute_fake> attribute_fakes;
std::deque<dxe_fake> dxe_fakes;

efi_status next(std::deque<efi_status>& q) {
  if (q.empty()) return efi::success;
  const efi_status s = q.front();
  q.pop_front();
  return s;
}

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR in either width, at the UEFI PI offsets written out here.
void write_descriptor(const firmware& f, u64 out, const gcd_descriptor& d) {
  const u64 size = f.is32() ? 0x30 : 0x38;
  std::memset(reinterpret_cast<void*>(out), 0, size);
  std::memcpy(reinterpret_cast<void*>(out + 0x00), &d.base, 8);
  std::memcpy(reinterpret_cast<void*>(out + 0x08), &d.length, 8);
  const u64 capabilities = d.attributes | 0xF;
  std::memcpy(reinterpret_cast<void*>(out + 0x10), &capabilities, 8);
  std::memcpy(reinterpret_cast<void*>(out + 0x18), &d.attributes, 8);
  std::memcpy(reinterpret_cast<void*>(out + 0x20), &d.type, 4);
  // ImageHandle and DeviceHandle follow; nonzero, so that a reader taking them for the type
  // or the attributes would notice.
  f.put_uintn(out + f.at(0x28, 0x24), 0xAAAA);
  f.put_uintn(out + f.at(0x30, 0x28), 0xBBBB);
}

}  // namespace

memory_attribute_fake& add_memory_attribute(firmware& f) {
  memory_attribute_fake* m = &attribute_fakes.emplace_back();
  m->record = f.new_record(0x18, 0x0C);
  const std::vector<arg> kinds = {arg::p, arg::q, arg::q, arg::q};
  f.set_fn(m->record, 0x00, 0x00, kinds, [](const args&) { return efi::unsupported; });
  f.set_fn(m->record, 0x08, 0x04, kinds, [m](const args& a) {
    if (a[0] != m->record) return efi::invalid_parameter;
    m->calls.push_back({true, a[1], a[2], a[3]});
    return next(m->set_status);
  });
  f.set_fn(m->record, 0x10, 0x08, kinds, [m](const args& a) {
    if (a[0] != m->record) return efi::invalid_parameter;
    m->calls.push_back({false, a[1], a[2], a[3]});
    return next(m->clear_status);
  });
  f.install_protocol(f.new_handle(), efi_guids::memory_attribute, m->record);
  return *m;
}

dxe_fake& add_dxe_services(firmware& f) {
  dxe_fake* d = &dxe_fakes.emplace_back();
  d->table = f.new_record(0x80, 0x40);
  std::memcpy(reinterpret_cast<void*>(d->table), "DXE_SERV", 8);
  const firmware* fp = &f;
  // GetMemorySpaceDescriptor(BaseAddress, Descriptor*).
  f.set_fn(d->table, 0x38, 0x28, {arg::q, arg::p}, [d, fp](const args& a) {
    d->lookups.push_back(a[0]);
    if (d->lookups.size() > d->lookup_limit) {
      d->runaway = true;
      return efi::device_error;
    }
    gcd_descriptor found{};
    bool ok = false;
    if (d->lookup) {
      ok = d->lookup(a[0], &found);
    } else {
      for (const auto& g : d->space) {
        if ((a[0] >= g.base && a[0] - g.base < g.length) || (g.length == 0 && g.base == a[0])) {
          found = g;
          ok = true;
          break;
        }
      }
    }
    if (!ok) return efi::not_found;
    write_descriptor(*fp, a[1], found);
    return efi::success;
  });
  // SetMemorySpaceAttributes(BaseAddress, Length, Attributes).
  f.set_fn(d->table, 0x40, 0x2C, {arg::q, arg::q, arg::q}, [d](const args& a) {
    d->set_calls.push_back({a[0], a[1], a[2]});
    return next(d->set_status);
  });
  f.add_config_table(efi_guids::dxe_services, reinterpret_cast<void*>(d->table));
  return *d;
}

}  // namespace fake_efi
