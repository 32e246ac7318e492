// The graphics set-up: device choice, the user's request, SetMode, and the description of the
// mode that is current afterwards.
#include "image/efi-stub/gop.h"

#include "image/efi-stub/efifb_option.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"

namespace {

// One graphics output protocol instance and its mode record.
struct gop_device {
  u64 gop = 0;
  u64 mode = 0;
};

struct mode_state {
  u32 max_mode, current;
};

mode_state mode_numbers(const gop_device& g) {
  return {fw_read_u32(g.mode, efi_gop_mode::max_mode), fw_read_u32(g.mode, efi_gop_mode::mode)};
}

// The information record the mode record points at; false when the firmware left it out.
bool current_info(const gop_device& g, gop_mode_info* info) {
  const u64 p = fw_read_ptr(g.mode, efi_gop_mode::info);
  if (!p) return false;
  __builtin_memcpy(info, reinterpret_cast<const void*>(p), sizeof *info);
  return true;
}

// QueryMode into a copy; the firmware's record goes back to the pool once read. A record the
// firmware says is shorter than the standard one is read only as far as it goes, but one that
// ends before PixelFormat does not say whether the mode is usable: that is no answer.
bool query_mode(const gop_device& g, u32 n, gop_mode_info* info) {
  constexpr u64 through_format =
      __builtin_offsetof(gop_mode_info, pixel_format) + sizeof info->pixel_format;
  u64 size = 0, record = 0;
  const efi_status s = efi_call_member(g.gop, efi_gop::query_mode, g.gop, n, efi_out_of(&size),
                                       efi_out_of(&record));
  if (efi::failed(s)) return false;
  if (!record) return false;
  if (size < through_format) {
    efi_free_pool(reinterpret_cast<void*>(record));
    return false;
  }
  __builtin_memset(info, 0, sizeof *info);
  __builtin_memcpy(info, reinterpret_cast<const void*>(record),
                   size < sizeof *info ? size : sizeof *info);
  efi_free_pool(reinterpret_cast<void*>(record));
  return true;
}

u32 area(const gop_mode_info& m) { return m.horizontal_resolution * m.vertical_resolution; }

bool matches_request(const gop_mode_info& m) {
  const efifb_request_record& r = efifb_request;
  return m.horizontal_resolution == r.mode_or_width && m.vertical_resolution == r.req_height &&
         (r.req_pixel_format < 0 || static_cast<u32>(r.req_pixel_format) == m.pixel_format) &&
         (r.req_depth == 0 || r.req_depth == gop_pixel_depth(m.pixel_format, m));
}

// Over the handles in buffer order: the first usable one that is also the console's output
// device, else the first usable one.
bool choose_device(const void* handles, u64 count, const efi_guid* protocol, gop_device* out) {
  gop_device first;
  for (u64 i = 0; i < count; ++i) {
    const u64 handle = fw_read_uintn_at(handles, i);
    gop_device g;
    if (efi::failed(efi_handle_protocol(handle, protocol, &g.gop)) || !g.gop) continue;
    g.mode = fw_read_ptr(g.gop, efi_gop::mode);
    gop_mode_info info;
    if (!g.mode || !current_info(g, &info) || !gop_mode_usable(info.pixel_format)) continue;
    u64 console = 0;
    if (!efi::failed(efi_handle_protocol(handle, &efi_guids::console_out_device, &console))) {
      *out = g;
      return true;
    }
    if (!first.gop) first = g;
  }
  *out = first;
  return first.gop != 0;
}

u32 choose_by_number(const gop_device& g, mode_state m) {
  const u32 n = efifb_request.mode_or_width;
  if (n == m.current) return m.current;
  if (n >= m.max_mode) {
    stub_log_printf("\0013ERROR: Requested mode is invalid\n");
    return m.current;
  }
  gop_mode_info info;
  if (!query_mode(g, n, &info)) {
    stub_log_printf("\0013ERROR: Couldn't get mode information\n");
    return m.current;
  }
  if (!gop_mode_usable(info.pixel_format)) {
    stub_log_printf("\0013ERROR: Invalid PixelFormat\n");
    return m.current;
  }
  return n;
}

u32 choose_by_resolution(const gop_device& g, mode_state m) {
  gop_mode_info info;
  if (current_info(g, &info) && matches_request(info)) return m.current;
  for (u32 n = 0; n < m.max_mode; ++n) {
    if (n == m.current || !query_mode(g, n, &info)) continue;
    if (gop_mode_usable(info.pixel_format) && matches_request(info)) return n;
  }
  stub_log_printf("\0013ERROR: Couldn't find requested mode\n");
  return m.current;
}

// The largest area, then the deepest pixels; a tie keeps the earlier best, the current mode
// first of all.
u32 choose_largest(const gop_device& g, mode_state m) {
  u32 best = m.current, best_area = 0;
  u8 best_depth = 0;
  gop_mode_info info;
  if (current_info(g, &info)) {
    best_area = area(info);
    best_depth = gop_pixel_depth(info.pixel_format, info);
  }
  for (u32 n = 0; n < m.max_mode; ++n) {
    if (n == m.current || !query_mode(g, n, &info) || !gop_mode_usable(info.pixel_format))
      continue;
    const u32 a = area(info);
    const u8 depth = gop_pixel_depth(info.pixel_format, info);
    if (a > best_area || (a == best_area && depth > best_depth)) {
      best = n;
      best_area = a;
      best_depth = depth;
    }
  }
  return best;
}

const char* format_name(u32 pixel_format) {
  switch (pixel_format) {
    case gop_format::rgb: return "rgb";
    case gop_format::bgr: return "bgr";
    case gop_format::bitmask: return "";
    case gop_format::blt_only: return "blt";
    default: return "xxx";
  }
}

constexpr u64 list_wait_us = 10000000;

void list_modes(const gop_device& g, mode_state m) {
  stub_log_printf("Available graphics modes are 0-%u\n", m.max_mode - 1);
  stub_print_utf8("  * = current mode\n  - = unusable mode\n");
  for (u32 n = 0; n < m.max_mode; ++n) {
    gop_mode_info info;
    if (!query_mode(g, n, &info)) continue;
    const u8 depth =
        info.pixel_format == gop_format::bitmask ? gop_pixel_depth(info.pixel_format, info) : 0;
    stub_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == m.current ? '*' : ' ',
                    gop_mode_usable(info.pixel_format) ? ' ' : '-', info.horizontal_resolution,
                    info.vertical_resolution, format_name(info.pixel_format), depth);
  }
  stub_print_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key;
  const efi_status s = wait_key_or_timeout(list_wait_us, &key);
  if (s != efi::success && s != efi::timeout) {
    stub_log_printf("\0013ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_call_boot(efi_boot_services::stall, list_wait_us);
  }
}

u32 apply_request(const gop_device& g) {
  const mode_state m = mode_numbers(g);
  switch (efifb_request.request_kind) {
    case efifb::mode_number: return choose_by_number(g, m);
    case efifb::resolution: return choose_by_resolution(g, m);
    case efifb::largest: return choose_largest(g, m);
    case efifb::list: list_modes(g, m); return m.current;
    default: return m.current;
  }
}

}  // namespace

efi_status wait_key_or_timeout(u64 microseconds, efi_input_key* key) {
  const u64 con_in = fw_read_ptr(stub_system_table, efi_system_table::con_in);
  if (!con_in) return efi::unsupported;
  u64 timer = 0;
  efi_status s = efi_call_boot(efi_boot_services::create_event, efi::evt_timer, 0, 0, 0,
                               efi_out_of(&timer));
  if (efi::failed(s)) return s;
  s = efi_call_boot(efi_boot_services::set_timer, timer, efi::timer_relative,
                    efi_u64{microseconds * 10});
  if (efi::failed(s)) {
    // Without the timer only a key would end the wait, and a machine without a keyboard
    // never sends one: the wait becomes a plain delay.
    efi_call_boot(efi_boot_services::stall, microseconds);
    s = efi::timeout;
  } else {
    u64 events[2] = {fw_read_ptr(con_in, efi_text_input::wait_for_key), timer};
    u32 events32[2] = {static_cast<u32>(events[0]), static_cast<u32>(events[1])};
    const void* array = fw_uintn_size() == 8 ? static_cast<const void*>(events) : events32;
    u64 index = 0;
    s = efi_call_boot(efi_boot_services::wait_for_event, 2, array, efi_out_of(&index));
    if (!efi::failed(s))
      s = index == 0 ? efi_call_member(con_in, efi_text_input::read_key_stroke, con_in, key)
                     : efi::timeout;
  }
  efi_call_boot(efi_boot_services::close_event, timer);
  return s;
}

extern "C" efi_status gop_display_setup(display_info* info, const efi_guid* protocol,
                                        u64 handles_size) {
  void* handles = nullptr;
  efi_status s = efi_allocate_pool(efi::loader_data, handles_size, &handles);
  if (efi::failed(s)) return s;
  u64 size = handles_size;
  s = efi_locate_handle(efi::by_protocol, protocol, &size, handles);
  if (efi::failed(s)) {
    efi_free_pool(handles);
    return s;
  }
  // The firmware may report fewer bytes than it was given, never more than fit.
  if (size > handles_size) size = handles_size;
  gop_device g;
  if (!choose_device(handles, size / fw_uintn_size(), protocol, &g)) {
    efi_free_pool(handles);
    return efi::not_found;
  }

  const u32 chosen = apply_request(g);
  if (fw_read_u32(g.mode, efi_gop_mode::mode) != chosen &&
      efi::failed(efi_call_member(g.gop, efi_gop::set_mode, g.gop, chosen)))
    stub_log_printf("\0013ERROR: Failed to set requested mode\n");

  // SetMode may have replaced the mode record's contents: read them again.
  g.mode = fw_read_ptr(g.gop, efi_gop::mode);
  gop_mode_info now;
  if (g.mode && current_info(g, &now))
    describe_framebuffer(info, now, fw_read_u64(g.mode, efi_gop_mode::frame_buffer_base));
  efi_free_pool(handles);
  return efi::success;
}
