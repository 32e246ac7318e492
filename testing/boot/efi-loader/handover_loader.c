/*
 * A handover loader for the boot tests, built as an x86-64 and as an IA-32 EFI application.
 * From the system partition it started from it reads \ki.img (the kernel image), \cmdline.txt
 * and, when present, \initrd.img; it loads the protected-mode part, fills a boot parameter
 * block from the image header as a handover loader does, and enters the handover entry under
 * boot services: handoff_entry_offset + 0x200 in 64-bit mode, handoff_entry_offset itself
 * from 32-bit firmware. Its records follow the UEFI standard; compiled for either width, the
 * natural C layout is that width's.
 */
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef uintptr_t uintn;
typedef uintn efi_status;

#if defined(__x86_64__)
/* x86-64 firmware uses the Microsoft calling convention, which passes arguments in other registers
   than the System V one. IA-32 firmware uses the ordinary C convention, so the macro is empty
   there. */
#define EFIAPI __attribute__((ms_abi))
#define WIDTH_TEXT "64"
#else
#define EFIAPI
#define WIDTH_TEXT "32"
#endif

#define EFI_ERROR(s) (((s) >> (sizeof(uintn) * 8 - 1)) != 0)
#define EFI_LOAD_ERROR ((uintn)1 << (sizeof(uintn) * 8 - 1) | 1)

typedef struct {
  u32 a;
  u16 b, c;
  u8 d[8];
} efi_guid;

struct table_header {
  u64 signature;
  u32 revision, header_size, crc32, reserved;
};

struct text_output {
  void* reset;
  efi_status(EFIAPI* output_string)(struct text_output*, const u16*);
};

struct boot_services {
  struct table_header hdr;
  /* Pointer-sized slots after the 24-byte header: slot 16 lies at 24 + 16 * 8 = 152 on x86-64 and
     at 24 + 16 * 4 = 88 on IA-32. */
  void* fn[44];
};

struct system_table {
  struct table_header hdr;
  u16* firmware_vendor;
  u32 firmware_revision;
  void* console_in_handle;
  void* con_in;
  void* console_out_handle;
  struct text_output* con_out;
  void* std_err_handle;
  void* std_err;
  void* runtime_services;
  struct boot_services* boot_services;
  uintn table_count;
  void* config_table;
};

struct loaded_image {
  u32 revision;
  void* parent;
  struct system_table* system_table;
  void* device_handle;
};

/* Members typed void* are not called here, but they hold their slots so that the later ones sit at
   the right offsets. */
struct file {
  u64 revision;
  efi_status(EFIAPI* open)(struct file*, struct file**, const u16*, u64, u64);
  efi_status(EFIAPI* close)(struct file*);
  void* delete_file;
  efi_status(EFIAPI* read)(struct file*, uintn*, void*);
  void* write;
  efi_status(EFIAPI* get_position)(struct file*, u64*);
  efi_status(EFIAPI* set_position)(struct file*, u64);
};

struct simple_file_system {
  u64 revision;
  efi_status(EFIAPI* open_volume)(struct simple_file_system*, struct file**);
};

/* Indexes into the boot-services table after its header. */
enum { bs_allocate_pages = 2, bs_handle_protocol = 16 };
typedef efi_status(EFIAPI* allocate_pages_fn)(u32, u32, uintn, u64*);
typedef efi_status(EFIAPI* handle_protocol_fn)(void*, const efi_guid*, void**);

/* Image header fields (file offsets), as the boot protocol has them. */
enum {
  hdr_start = 0x1F1,
  hdr_setup_sectors = 0x1F1,
  hdr_jump = 0x200,
  hdr_magic = 0x202,
  hdr_version = 0x206,
  hdr_loader_id = 0x210,
  hdr_pm_entry = 0x214,
  hdr_initrd_addr = 0x218,
  hdr_initrd_size = 0x21C,
  hdr_cmdline = 0x228,
  hdr_initrd_limit = 0x22C,
  hdr_load_alignment = 0x230,
  hdr_capabilities = 0x236,
  hdr_footprint = 0x260,
  hdr_handoff_offset = 0x264,
  /* The block_ offsets lie below hdr_start, so copying the header does not fill them and they are
     written separately. */
  block_initrd_addr_hi = 0x0C0,
  block_initrd_size_hi = 0x0C4,
  block_cmdline_hi = 0x0C8,
};
#define HEADER_MAGIC 0x53726448u /* "HdrS" */
#define CAP_HANDOFF32 0x04
#define CAP_HANDOFF64 0x08
#define LOADER_ID 0xFF
#define CMDLINE_MAX 2047

/* efi_main sets this before anything else, since print and pages_below reach the firmware through
   it. */
static struct system_table* st;

/* The compiler may emit calls to memset and memcpy on its own, so both must exist under these
   names when no C library is linked. */
void* memset(void* d, int c, size_t n) {
  u8* p = d;
  while (n--) *p++ = (u8)c;
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  u8* p = d;
  const u8* q = s;
  while (n--) *p++ = *q++;
  return d;
}

/* Reading by bytes works at unaligned header offsets; the cast keeps a high byte of 0x80 or more
   from shifting into the sign bit of int. */
static u32 get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static u16 get16(const u8* p) { return (u16)(p[0] | p[1] << 8); }
static void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = (u8)(v >> (8 * i));
}

static void print(const char* s) {
  u16 buf[160];
  size_t n = 0;
  /* Room for three units is checked because a newline takes two and the terminator one; longer
     text is cut off. */
  for (; *s && n + 3 < sizeof buf / sizeof buf[0]; ++s) {
    if (*s == '\n') buf[n++] = '\r';
    buf[n++] = (u8)*s;
  }
  buf[n] = 0;
  st->con_out->output_string(st->con_out, buf);
}

static void print_hex(const char* label, u64 v) {
  char text[19];
  text[0] = '0';
  text[1] = 'x';
  /* Starts at 1 so that zero prints as 0x0. 0x1A3 still has bits after shifts of 4 and 8 but none
     after 12, so it gets 3 digits. The bound of 16 also prevents a shift by 64. */
  int digits = 1;
  while (digits < 16 && (v >> (4 * digits))) ++digits;
  for (int i = 0; i < digits; ++i) {
    const unsigned d = (v >> (4 * (digits - 1 - i))) & 0xF;
    text[2 + i] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
  }
  text[2 + digits] = 0;
  print(label);
  print(text);
  print("\n");
}

static efi_status fail(const char* what, efi_status s) {
  print("handover loader: ");
  print(what);
  print_hex(": status ", s);
  /* Turns a non-error value, such as the capability bits efi_main passes, into a load error, so a
     failure is never returned as success. */
  return EFI_ERROR(s) ? s : EFI_LOAD_ERROR;
}

/* Pages below `max`, or 0. */
static u64 pages_below(u64 bytes, u64 max, u32 memory_type) {
  /* Goes in as the highest acceptable address and comes back as the start of the pages. The size
     is rounded up, so 0x1001 bytes take 2 pages. */
  u64 address = max;
  const allocate_pages_fn allocate = (allocate_pages_fn)st->boot_services->fn[bs_allocate_pages];
  if (EFI_ERROR(allocate(1 /* AllocateMaxAddress */, memory_type, (uintn)((bytes + 0xFFF) >> 12),
                         &address)))
    return 0;
  return address;
}

/* The whole file `name` in new pages below `max`; *size its length. 0 when it is missing. */
static u8* read_file(struct file* root, const u16* name, u64 max, u64* size) {
  struct file* f = 0;
  if (EFI_ERROR(root->open(root, &f, name, 1 /* read */, 0))) return 0;
  u64 length = 0;
  u8* data = 0;
  /* UEFI defines position ~0 as the end of the file, so the position read back is the length. */
  if (!EFI_ERROR(f->set_position(f, ~0ull)) && !EFI_ERROR(f->get_position(f, &length)) &&
      !EFI_ERROR(f->set_position(f, 0))) {
    /* The extra byte makes an empty file still get a page, so its result differs from the 0 of a
       missing one. */
    data = (u8*)(uintn)pages_below(length + 1, max, 2 /* EfiLoaderData */);
    u64 done = 0;
    while (data && done < length) {
      /* read takes the wanted count and hands back the actual one, so short reads continue; 0
         bytes before the end counts as failure. */
      uintn chunk = (uintn)(length - done);
      if (EFI_ERROR(f->read(f, &chunk, data + done)) || chunk == 0) {
        data = 0;
        break;
      }
      done += chunk;
    }
  }
  f->close(f);
  *size = length;
  return data;
}

static const efi_guid loaded_image_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static const efi_guid file_system_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

/* A section of its own lets the link place this function at offset 0, where ki_efi_app_wrap
   expects the entry. */
__attribute__((section(".text.entry"))) EFIAPI efi_status efi_main(void* image,
                                                                    struct system_table* systab) {
  st = systab;
  const handle_protocol_fn handle_protocol =
      (handle_protocol_fn)st->boot_services->fn[bs_handle_protocol];
  struct loaded_image* self = 0;
  efi_status s = handle_protocol(image, &loaded_image_guid, (void**)&self);
  if (EFI_ERROR(s)) return fail("no loaded-image protocol", s);
  struct simple_file_system* fs = 0;
  s = handle_protocol(self->device_handle, &file_system_guid, (void**)&fs);
  if (EFI_ERROR(s)) return fail("no file system on the boot device", s);
  struct file* root = 0;
  s = fs->open_volume(fs, &root);
  if (EFI_ERROR(s)) return fail("cannot open the volume", s);

  static const u16 image_name[] = u"\\ki.img";
  static const u16 cmdline_name[] = u"\\cmdline.txt";
  static const u16 initrd_name[] = u"\\initrd.img";
  u64 image_size = 0, cmdline_size = 0, initrd_size = 0;
  const u8* img = read_file(root, image_name, 0xFFFFFFFF, &image_size);
  /* The minimum size keeps the header reads below in bounds: the header can end no further than
     0x202 + 0xFF = 0x301. */
  if (!img || image_size < 0x1000) return fail("cannot read \\ki.img", EFI_LOAD_ERROR);
  const u8* cmdline = read_file(root, cmdline_name, 0xFFFFFFFF, &cmdline_size);

  if (get32(img + hdr_magic) != HEADER_MAGIC || get16(img + hdr_version) < 0x20B)
    return fail("not a kernel image with a handover entry", EFI_LOAD_ERROR);
  const u16 caps = get16(img + hdr_capabilities);
  const u32 want = sizeof(uintn) == 8 ? CAP_HANDOFF64 : CAP_HANDOFF32;
  if (!(caps & want)) return fail("the image announces no " WIDTH_TEXT "-bit handover", caps);
  u32 setup_sectors = img[hdr_setup_sectors];
  /* The boot protocol reads a count of 0 as 4; with the boot sector that is 5 * 512 = 0xA00. */
  if (!setup_sectors) setup_sectors = 4;
  const u64 pm_offset = (u64)(setup_sectors + 1) * 512;
  if (pm_offset >= image_size) return fail("the image is cut short", EFI_LOAD_ERROR);
  const u64 pm_size = image_size - pm_offset;

  /* The part at an address aligned as the header asks, with room for its whole footprint. */
  u64 align = get32(img + hdr_load_alignment);
  /* The mask below needs a power of two; anything else, or less than a page, becomes 2 MiB. */
  if (align < 0x1000 || (align & (align - 1))) align = 0x200000;
  u64 footprint = get32(img + hdr_footprint);
  if (footprint < pm_size) footprint = pm_size;
  const u64 area = pages_below(footprint + align, 0xFFFFFFFF, 1 /* EfiLoaderCode */);
  if (!area) return fail("no memory for the protected-mode part", EFI_LOAD_ERROR);
  /* Rounding up moves by less than align, which the allocation added: area 0x1234000 with align
     0x200000 gives 0x1400000. */
  const u64 part = (area + align - 1) & ~(align - 1);
  memcpy((void*)(uintn)part, img + pm_offset, (size_t)pm_size);

  /* The block and the command line, one page each. */
  u8* block = (u8*)(uintn)pages_below(0x2000, 0xFFFFFFFF, 2);
  if (!block) return fail("no memory for the boot parameter block", EFI_LOAD_ERROR);
  /* Fresh pages may hold old data, and the boot protocol wants fields the loader does not set to
     be zero. */
  memset(block, 0, 0x2000);
  /* The byte at 0x201 is the displacement of a short jump counted from 0x202, and so marks the
     header's end: 0x6A gives 0x26C, and 0x7B bytes are copied. */
  const u32 header_end = 0x202 + img[hdr_jump + 1];
  memcpy(block + hdr_start, img + hdr_start, header_end - hdr_start);
  block[hdr_loader_id] = LOADER_ID;
  put32(block + hdr_pm_entry, (u32)part);
  char* line = (char*)block + 0x1000;
  u64 n = cmdline ? cmdline_size : 0;
  if (n > CMDLINE_MAX) n = CMDLINE_MAX;
  while (n && (cmdline[n - 1] == '\n' || cmdline[n - 1] == '\r')) --n;
  if (n) memcpy(line, cmdline, (size_t)n);
  line[n] = 0;
  const u64 line_addr = (uintn)line;
  put32(block + hdr_cmdline, (u32)line_addr);
  put32(block + block_cmdline_hi, (u32)(line_addr >> 32));
  /* The header's limit is the highest address the initrd may occupy. A missing file is no error:
     the initrd fields are then left as they are. */
  u8* initrd = read_file(root, initrd_name, get32(img + hdr_initrd_limit), &initrd_size);
  if (initrd) {
    const u64 at = (uintn)initrd;
    put32(block + hdr_initrd_addr, (u32)at);
    put32(block + block_initrd_addr_hi, (u32)(at >> 32));
    put32(block + hdr_initrd_size, (u32)initrd_size);
    put32(block + block_initrd_size_hi, (u32)(initrd_size >> 32));
  }

  const u32 offset = get32(img + hdr_handoff_offset);
#if defined(__x86_64__)
  /* With part 0x1400000 and offset 0x190 this is 0x1400390. The call has no EFIAPI, so its
     arguments go by the compiler's default convention. */
  const u64 entry = part + offset + 0x200;
  print_hex("handover loader: entering the 64-bit handover entry at ", entry);
  ((void (*)(void*, struct system_table*, u8*))(uintn)entry)(image, st, block);
#else
  const u64 entry = part + offset;
  print_hex("handover loader: entering the 32-bit handover entry at ", entry);
  ((void (*)(void*, struct system_table*, u8*))(uintn)entry)(image, st, block);
#endif
  return fail("the handover entry returned", EFI_LOAD_ERROR);
}
