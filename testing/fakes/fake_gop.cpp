/*
 * Builds a graphics device on the fake firmware: its records are laid out for the firmware's width
 * and its two protocol functions are closures over one shared state object. The test gets the same
 * object back, so it can change failures and sizes between calls and read the logs. A successful
 * mode switch rewrites the mode and info records in place, so their addresses stay the same.
 */
#include "testing/fakes/fake_gop.h"

#include <cstring>

namespace fake_efi {
namespace {

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: nine u32.
constexpr u32 info_size = 36;

void write_info(u8* to, const gop_mode& m) {
  const u32 v[9] = {0, m.width, m.height, m.pixel_format, m.red_mask, m.green_mask,
                    m.blue_mask, m.reserved_mask, m.pixels_per_line ? m.pixels_per_line : m.width};
  std::memcpy(to, v, sizeof v);
}

// The mode record (EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) for the current mode: MaxMode, Mode,
// Info, SizeOfInfo, FrameBufferBase (8 bytes, 8-aligned in both widths), FrameBufferSize.
void publish_current(firmware& f, fake_gop& g) {
  // Needs at least one mode and a current index below the mode count, since the index is used
  // unchecked.
  const u64 r = g.mode_record;
  const u32 max = static_cast<u32>(g.modes.size());
  std::memcpy(reinterpret_cast<u8*>(r), &max, 4);
  std::memcpy(reinterpret_cast<u8*>(r + 4), &g.current, 4);
  f.set_member(r, 0x08, 0x08, g.info_record);
  f.set_member(r, 0x10, 0x0C, info_size);
  // Copied as eight bytes because set_member would write only four on 32-bit firmware and lose a
  // base above 4 GiB.
  std::memcpy(reinterpret_cast<u8*>(r + f.at(0x18, 0x10)), &g.framebuffer_base, 8);
  const gop_mode& m = g.modes[g.current];
  // Four bytes per pixel whatever the pixel format: 1024 by 768 with no stride given yields
  // 3145728.
  f.set_member(r, 0x20, 0x18, u64{m.height} * (m.pixels_per_line ? m.pixels_per_line : m.width) * 4);
  write_info(reinterpret_cast<u8*>(g.info_record), m);
}

}  // namespace

std::shared_ptr<fake_gop> install_gop(firmware& f, const gop_device_spec& desc) {
  auto g = std::make_shared<fake_gop>();
  g->modes = desc.modes;
  g->current = desc.current;
  g->framebuffer_base = desc.framebuffer_base;
  g->handle = f.new_handle();
  g->record = f.new_record(0x20, 0x10);
  g->mode_record = f.new_record(0x28, 0x20);
  g->info_record = reinterpret_cast<u64>(f.alloc(info_size, 8));
  publish_current(f, *g);
  f.set_member(g->record, 0x18, 0x0C, g->mode_record);

  // QueryMode(This, ModeNumber, SizeOfInfo, Info)
  f.set_fn(g->record, 0x00, 0x00, {arg::p, arg::n, arg::p, arg::p},
           [g, &f](const args& a) -> efi_status {
             const u32 n = static_cast<u32>(a[1]);
             // Logged before the checks, so refused queries show up too.
             g->query_calls.push_back(n);
             if (n >= g->modes.size()) return efi::invalid_parameter;
             if (g->query_fails.count(n)) return efi::device_error;
             u8 full[info_size];
             write_info(full, g->modes[n]);
             u8* rec = f.new_pool(g->query_size);
             // The smaller size bounds the copy: a query_size of 20 delivers just the first five
             // u32 fields.
             std::memcpy(rec, full, g->query_size < info_size ? g->query_size : info_size);
             g->handed_out.insert(rec);
             f.put_uintn(a[2], g->query_size);
             f.put_uintn(a[3], reinterpret_cast<u64>(rec));
             return efi::success;
           });
  // SetMode(This, ModeNumber)
  f.set_fn(g->record, 0x08, 0x04, {arg::p, arg::n}, [g, &f](const args& a) -> efi_status {
    const u32 n = static_cast<u32>(a[1]);
    g->set_mode_calls.push_back(n);
    if (n >= g->modes.size()) return efi::unsupported;
    // A scripted failure returns before anything changes, so the old mode stays published.
    if (g->set_mode_status != efi::success) return g->set_mode_status;
    g->current = n;
    publish_current(f, *g);
    return efi::success;
  });
  f.install_protocol(g->handle, gop_protocol_guid, g->record);
  if (desc.console_out)
    f.install_protocol(g->handle, console_out_device_guid, desc.console_out_null ? 0 : 1);
  return g;
}

}  // namespace fake_efi
