/*
 * The loader's logic. Its module is the kernel-image file; the module's own text says where
 * to put the protected-mode part and which entry to take ("load=0x3100000 entry=64"; a load
 * address above 4 GiB only with entry=64, where the image announces it takes one); the
 * multiboot command line, after its first word (the loader's own file name), becomes the kernel command line.
 */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

struct multiboot_info {
  u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
  u32 syms[4];
  u32 mmap_length, mmap_addr;
};
struct multiboot_module {
  u32 start, end, string, reserved;
};

void enter32(u32 target, u32 block) __attribute__((noreturn));
void enter_efi32(u32 entry, u32 handle, u32 table, u32 block) __attribute__((noreturn));
void enter64(u32 top_table, u64 target, u32 block, u32 cr4_extra) __attribute__((noreturn));

#define BLOCK 0x80000u
#define CMDLINE 0x7F000u
/* PML4, PDPT, eight directories (0-8 GiB in 2 MiB pages), PML5: up to 0x7B000. */
#define TABLES 0x70000u
#define TABLE_DIRECTORIES 8u
/* With "high": where the command line and the initrd go, above 4 GiB. */
#define HIGH_CMDLINE 0x140000000ull
#define HIGH_INITRD 0x150000000ull

/* Copies enter64 makes once in 64-bit mode (a 32-bit loader cannot reach above 4 GiB);
   a zero length ends the list. */
struct high_copy {
  u64 dst;
  u32 src, len;
};
struct high_copy high_copies[4];

/* "toggle=OFFSET": the paging switch at OFFSET of the protected-mode part, copied here and run
   by toggle_test64 in place of the image. */
#define TOGGLE_COPY 0x60000u
u32 toggle_copy;
void toggle_test64(void);

static void out(const char* s) {
  for (; *s; ++s) __asm__ volatile("outb %0, %1" ::"a"(*s), "Nd"((u16)0x3F8));
}

static void fail(const char* why) {
  out("pm-loader: ");
  out(why);
  out("\n");
  __asm__ volatile("outb %0, %1" ::"a"((u8)0x7F), "Nd"((u16)0xF4));
  for (;;) __asm__ volatile("hlt");
}

static void out_hex(u32 v) {
  char b[11] = "0x";
  for (int i = 0; i < 8; ++i) b[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xF];
  b[10] = 0;
  out(b);
}

/* As the probe kernel writes numbers: no leading zeros. */
static void out_hex64(u64 v) {
  char b[19] = "0x";
  int n = 2;
  for (int shift = 60; shift >= 0; shift -= 4)
    if ((v >> shift) || shift == 0 || n > 2) b[n++] = "0123456789abcdef"[(v >> shift) & 0xF];
  b[n] = 0;
  out(b);
}

static void fact(const char* key, const char* value) {
  out(key);
  out("=");
  out(value);
  out("\n");
}

static void copy(u8* d, const u8* s, u32 n) {
  if (d < s)
    while (n--) *d++ = *s++;
  else
    while (n--) d[n] = s[n];
}

static void zero(u8* d, u32 n) {
  while (n--) *d++ = 0;
}

static const char* find(const char* text, const char* word) {
  for (; *text; ++text) {
    const char* a = text;
    const char* b = word;
    while (*b && *a == *b) ++a, ++b;
    if (!*b) return a;
  }
  return 0;
}

static u64 hex64(const char* p) {
  u64 v = 0;
  if (p[0] == '0' && p[1] == 'x') p += 2;
  for (;; ++p) {
    u32 d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else break;
    v = v * 16 + d;
  }
  return v;
}

static u32 hex(const char* p) { return (u32)hex64(p); }

/*
 * Routines of the image run on the loader's own inputs, at their offsets in the placed part
 * (given by the test from the part's symbols).
 */

/* head_placement32: ebp = L, ecx = size in memory, esi = block -> edi, edx, CF. */
static int call_placement(u32 fn, u32 load, u32 size, u8* block, u32* output, u32* copy_base) {
  u32 a = load, o, c;
  __asm__ volatile("pushl %%ebp\n\tmovl %%eax, %%ebp\n\tcall *%%ebx\n\tsetc %%al\n\tpopl %%ebp"
                   : "+a"(a), "=D"(o), "=d"(c), "+c"(size)
                   : "b"(fn), "S"(block)
                   : "memory", "cc");
  *output = o;
  *copy_base = c;
  return a & 0xFF;
}

struct placement_case {
  u32 load, align, footprint, size;
  int refused;
  u32 output, copy_base;
};

/* The sizes are those of a large image (a 0xD8D000-byte part, a 0x2F5C000-byte footprint). */
static const struct placement_case placement_cases[] = {
    {0x100000, 0x200000, 0x2F5C000, 0xD8D000, 0, 0x1000000, 0x1000000 + 0x21CF000},
    {0x3100000, 0x200000, 0x2F5C000, 0xD8D000, 0, 0x3200000, 0x3200000 + 0x21CF000},
    /* The mixed-mode block: the copy lands exactly at output_addr. */
    {0x1000000, 0x1000, 0xD8D000, 0xD8D000, 0, 0x1000000, 0x1000000},
    /* A footprint below the part's size is taken as that size. */
    {0x1000000, 0x200000, 0x1000, 0xD8D000, 0, 0x1000000, 0x1000000},
    /* Ending exactly at 4 GiB fits the map; one page more does not. */
    {0x1000000, 0x200000, 0xFF000000, 0xD8D000, 0, 0x1000000, 0xFF273000},
    {0x1000000, 0x200000, 0xFF001000, 0xD8D000, 1, 0, 0},
    {0xFFE00000, 0x200000, 0x200000, 0x100000, 0, 0xFFE00000, 0xFFF00000},
    /* Rounding L up reaches 4 GiB: the sum wraps and must not pass as a low address. */
    {0xFFF00000, 0x200000, 0xD8D000, 0xD8D000, 1, 0, 0},
    {0xA0000000, 0x80000000, 0xD8D000, 0xD8D000, 1, 0, 0},
};

static void run_placement_cases(u32 fn) {
  u8 block[0x300];
  int failed = 0;
  for (u32 i = 0; i < sizeof placement_cases / sizeof placement_cases[0]; ++i) {
    const struct placement_case* c = &placement_cases[i];
    zero(block, sizeof block);
    *(u32*)(block + 0x230) = c->align;
    *(u32*)(block + 0x260) = c->footprint;
    u32 output = 0, copy_base = 0;
    const int refused = call_placement(fn, c->load, c->size, block, &output, &copy_base);
    if (refused == c->refused && (refused || (output == c->output && copy_base == c->copy_base)))
      continue;
    failed = 1;
    out("loader_placement_case=");
    out_hex(c->load);
    out(refused ? " refused" : " output ");
    if (!refused) {
      out_hex(output);
      out(" copy ");
      out_hex(copy_base);
    }
    out("\n");
  }
  fact("loader_placement", failed ? "failed" : "passed");
}

/* check_cpu_requirements with flags it must give back: every arithmetic flag, DF, AC, ID. */
static void run_cpu_check(u32 fn) {
  const u32 before = 0x00240CD7;
  u32 result, after;
  __asm__ volatile("pushfl\n\tpushl %[f]\n\tpopfl\n\tcall *%[fn]\n\tpushfl\n\tpopl %[after]\n\tpopfl"
                   : "=a"(result), [after] "=&r"(after)
                   : [f] "r"(before), [fn] "r"(fn)
                   : "ecx", "edx", "memory", "cc");
  fact("loader_cpu_check", result == 0 ? "0" : result == 1 ? "1" : "other");
  if (after == before) {
    fact("loader_check_eflags", "kept");
  } else {
    out("loader_check_eflags=");
    out_hex(after);
    out("\n");
  }
  /* Under QEMU the register exists whatever the vendor, so the check's choice shows. */
  u32 lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0x1A0u));
  fact("loader_xd_disable", hi & (1u << 2) ? "1" : "0");
}

/*
 * "efi32=handover" or "efi32=compat compat_at=OFFSET": act as 32-bit UEFI firmware whose
 * system table is not one (a zero signature), so the stub's first check sends it back through
 * the firmware's Exit, which reports what came back and ends the run. On the way lie the whole
 * 32-bit path (state saved, temporary block, head_entry32, the 64-bit resume) and the thunk
 * calling this real 32-bit code with paging off. "pta=OFFSET" is the part's page_table_area:
 * the head's tables must lie there, inside the image, and not at 16 MiB + OFFSET (the raised
 * output address), which this loader fills with a pattern first.
 */
#define FW_SYSTEM_TABLE 0x90000u
#define FW_BOOT_SERVICES 0x91000u
#define FW_IMAGE_HANDLE 0x1badcafeu
#define PATTERN 0x5AA5C33Cu
static u32 efi32_load, efi32_pta;

void efi32_exit(u32 handle, u32 status, u32 data_size, u32 data) {
  u32 cr0, cs;
  __asm__ volatile("movl %%cr0, %0" : "=r"(cr0));
  __asm__ volatile("movl %%cs, %0" : "=r"(cs));
  out("loader_efi_exit_handle=");
  out_hex(handle);
  out("\nloader_efi_exit_status=");
  out_hex(status);
  out("\n");
  fact("loader_efi_exit_rest", data_size == 0 && data == 0 ? "zero" : "other");
  fact("loader_efi_paging", cr0 & 0x80000000u ? "on" : "off");
  fact("loader_efi_code_selector", (cs & 0xFFFF) == 0x20 ? "firmware" : "other");
  /* The head's PML4 inside the image: its first entry names the PDPT right after it. */
  const u32 tables = ((efi32_load + 0xFFF) & ~0xFFFu) + efi32_pta;
  const u32 e = *(const u32*)tables;
  fact("loader_efi_tables", (e & ~0xFFFu) == tables + 0x1000 && (e & 0x7) == 0x7 ? "in-image" : "missing");
  int kept = 1;
  for (u32 i = 0; i < 6 * 4096 / 4; ++i)
    if (((const u32*)(0x1000000u + efi32_pta))[i] != PATTERN) kept = 0;
  fact("loader_efi_16m_tables", kept ? "untouched" : "written");
  __asm__ volatile("outb %0, %1" ::"a"((u8)0x31), "Nd"((u16)0xF4));
  for (;;) __asm__ volatile("hlt");
}

void efi32_returned(u32 status) {
  out("loader_efi_returned=");
  out_hex(status);
  out("\n");
  fail("the 32-bit entry returned");
}

static void enter_as_efi32(const char* args, u32 load, const u8* image) {
  efi32_load = load;
  efi32_pta = hex(find(args, "pta="));
  for (u32 i = 0; i < 6 * 4096 / 4; ++i) ((u32*)(0x1000000u + efi32_pta))[i] = PATTERN;
  zero((u8*)FW_SYSTEM_TABLE, 0x2000);
  *(u32*)(FW_SYSTEM_TABLE + 0x3C) = FW_BOOT_SERVICES;
  *(u32*)(FW_BOOT_SERVICES + 0x78) = (u32)efi32_exit;
  const char* kind = find(args, "efi32=");
  if (kind[0] == 'h') {
    if (!(*(const u16*)(image + 0x236) & 0x04)) fail("the image announces no 32-bit handover");
    enter_efi32(load + *(const u32*)(image + 0x264), FW_IMAGE_HANDLE, FW_SYSTEM_TABLE, BLOCK);
  }
  enter_efi32(load + hex(find(args, "compat_at=")), FW_IMAGE_HANDLE, FW_SYSTEM_TABLE, 0);
}

void loader_main(u32 magic, struct multiboot_info* mbi) {
  if (magic != 0x2BADB002) fail("not started by a multiboot loader");
  if (!(mbi->flags & 8) || mbi->mods_count < 1) fail("no kernel-image module");
  struct multiboot_module* mod = (struct multiboot_module*)mbi->mods_addr;
  const char* args = (const char*)mod->string;
  const char* load_text = find(args, "load=");
  int high = find(args, "high") != 0;
  int la57 = find(args, "la57") != 0;
  const char* entry_text = find(args, "entry=");
  if (!load_text || !entry_text) fail("module text lacks load= or entry=");
  const u64 load_at = hex64(load_text);
  u32 load = (u32)load_at;
  int entry64 = entry_text[0] == '6';

  const u8* image = (const u8*)mod->start;
  u32 size = mod->end - mod->start;
  u32 pm_offset = (image[0x1F1] + 1) * 512;
  if (size <= pm_offset) fail("module too small");
  /* Above 4 GiB the part is copied in 64-bit mode and only the 64-bit entry is taken, as a
     loader may do only when entry_capabilities bit 1 says so. */
  const int part_high = load_at >> 32 != 0;
  if (part_high && (!entry64 || !(*(const u16*)(image + 0x236) & 0x02)))
    fail("the image does not take head_entry64 above 4 GiB");

  /* "xd_off": act as firmware that left execute-disable switched off (IA32_MISC_ENABLE
     bit 34), which the image's CPU check must undo on the processors that have the bit. */
  if (find(args, "xd_off")) {
    u32 lo, hi;
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0x1A0u));
    hi |= 1u << 2;
    __asm__ volatile("wrmsr" ::"a"(lo), "d"(hi), "c"(0x1A0u));
  }

  /* "sse_off": act as a loader that leaves SSE unusable (CR4.OSFXSR and OSXMMEXCPT clear,
     CR0.EM and TS set, MP clear); the image must switch it on before its decoder runs. */
  if (find(args, "sse_off")) {
    u32 cr0, cr4;
    __asm__ volatile("movl %%cr4, %0" : "=r"(cr4));
    cr4 &= ~0x600u;
    __asm__ volatile("movl %0, %%cr4" ::"r"(cr4));
    __asm__ volatile("movl %%cr0, %0" : "=r"(cr0));
    cr0 = (cr0 | 0xCu) & ~0x2u;
    __asm__ volatile("movl %0, %%cr0" ::"r"(cr0));
  }

  u8* block = (u8*)BLOCK;
  zero(block, 4096);
  copy(block + 0x1F1, image + 0x1F1, 0x26C - 0x1F1);
  block[0x210] = 0xFF;  /* loader id: undefined */
  /* The BIOS left an 80x25 colour text screen; the image writes below what is on it. */
  block[0x01] = 5;      /* cursor_row */
  block[0x06] = 3;      /* bios_video_mode */
  block[0x07] = 80;     /* text_cols */
  block[0x0E] = 25;     /* text_rows */
  block[0x0F] = 1;      /* VGA text */

  /* Kernel command line: the multiboot command line without its first word. */
  const char* line = (const char*)mbi->cmdline;
  while (*line && *line != ' ') ++line;
  while (*line == ' ') ++line;
  u32 n = 0;
  while (line[n] && n < 2047) ++n;
  copy((u8*)CMDLINE, (const u8*)line, n);
  ((u8*)CMDLINE)[n] = 0;
  *(u32*)(block + 0x228) = CMDLINE;

  /* A second module is the initrd. */
  u64 initrd = 0;
  u32 initrd_size = 0;
  if (mbi->mods_count > 1) {
    initrd = mod[1].start;
    initrd_size = mod[1].end - mod[1].start;
  }
  int copies = 0;
  if (high) {
    if (entry64 == 0) fail("high needs entry=64");
    high_copies[copies++] = (struct high_copy){HIGH_CMDLINE, CMDLINE, n + 1};
    *(u32*)(block + 0x228) = (u32)HIGH_CMDLINE;
    *(u32*)(block + 0xC8) = (u32)(HIGH_CMDLINE >> 32);
    if (initrd_size) {
      high_copies[copies++] = (struct high_copy){HIGH_INITRD, (u32)initrd, initrd_size};
      initrd = HIGH_INITRD;
    }
  }
  if (part_high) high_copies[copies++] = (struct high_copy){load_at, (u32)(image + pm_offset), size - pm_offset};
  high_copies[copies] = (struct high_copy){0, 0, 0};
  /* "cmdline_unmapped": a command line past the loader's own map, as a careless 64-bit loader
     might leave it; the image reads it before it has tables of its own. */
  if (find(args, "cmdline_unmapped")) *(u32*)(block + 0xC8) = 3;
  *(u32*)(block + 0x218) = (u32)initrd;
  *(u32*)(block + 0xC0) = (u32)(initrd >> 32);
  *(u32*)(block + 0x21C) = initrd_size;

  /* E820 map from the multiboot memory map. */
  u32 count = 0;
  if (mbi->flags & 0x40) {
    for (u32 p = mbi->mmap_addr; p < mbi->mmap_addr + mbi->mmap_length && count < 128;
         p += *(u32*)p + 4) {
      copy(block + 0x2D0 + 20 * count, (const u8*)(p + 4), 20);
      ++count;
    }
  }
  block[0x1E8] = (u8)count;

  /* "align=" and "footprint=": a loader that hands the entry other values than the header's. */
  if (find(args, "align=")) *(u32*)(block + 0x230) = hex(find(args, "align="));
  if (find(args, "footprint=")) *(u32*)(block + 0x260) = hex(find(args, "footprint="));

  if (!part_high) copy((u8*)load, image + pm_offset, size - pm_offset);
  if (part_high && (find(args, "placement_at=") || find(args, "check_at=") || find(args, "overlap") ||
                    find(args, "toggle=")))
    fail("the part above 4 GiB is entered, not called");

  if (find(args, "placement_at=")) run_placement_cases(load + hex(find(args, "placement_at=")));
  if (find(args, "check_at=")) run_cpu_check(load + hex(find(args, "check_at=")));

  /* "overlap": say whether the self-copy's destination starts inside the bytes it copies,
     with the image's own numbers (the part's size in memory from the PE view, the packed
     kernel's end as the least it copies). */
  if (find(args, "overlap")) {
    const u32 pm_mem = *(const u32*)(image + 0x58 + 0x38) - pm_offset;
    const u32 align = *(u32*)(block + 0x230);
    u32 footprint = *(u32*)(block + 0x260);
    u32 output = (load + align - 1) & ~(align - 1);
    if (output < 0x1000000) output = 0x1000000;
    if (footprint < pm_mem) footprint = pm_mem;
    const u32 copy_base = output + footprint - pm_mem;
    const u32 copied_at_least = 0x2CC + *(const u32*)(image + 0x24C);
    fact("loader_copy_overlap", copy_base > load && copy_base - load < copied_at_least ? "yes" : "no");
  }

  if (find(args, "efi32=")) enter_as_efi32(args, load, image);
  if (!entry64) enter32(load, BLOCK);

  u64* pml4 = (u64*)TABLES;
  u64* pdpt = (u64*)(TABLES + 0x1000);
  u64* pd = (u64*)(TABLES + 0x2000);
  u64* pml5 = (u64*)(TABLES + 0x2000 + TABLE_DIRECTORIES * 0x1000);
  zero((u8*)TABLES, (3 + TABLE_DIRECTORIES) * 4096);
  pml4[0] = (TABLES + 0x1000) | 3;
  for (u32 i = 0; i < TABLE_DIRECTORIES; ++i) pdpt[i] = (TABLES + 0x2000 + i * 0x1000) | 3;
  for (u32 j = 0; j < TABLE_DIRECTORIES * 512; ++j) pd[j] = ((u64)j << 21) | 0x83;
  pml5[0] = TABLES | 3;
  const char* toggle_text = find(args, "toggle=");
  if (toggle_text) {
    /* Run the image's paging switch on its own, from a copy made as its users make one. */
    u8* code = (u8*)TOGGLE_COPY;
    copy(code, (const u8*)(load + hex(toggle_text)), 0xA0);
    *(u32*)(code + *(u16*)(code + 0x66)) += TOGGLE_COPY;
    toggle_copy = TOGGLE_COPY;
    enter64(TABLES, (u32)toggle_test64, (u32)pml5, 0);
  }
  out("loader_entry64=");
  out_hex64(load_at + 0x200);
  out("\n");
  if (la57) {
    /* Entered with 5-level paging on: the image must cope, and may switch down. */
    enter64((u32)pml5, load_at + 0x200, BLOCK, 1u << 12);
  }
  enter64(TABLES, load_at + 0x200, BLOCK, 0);
}
