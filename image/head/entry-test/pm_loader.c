/*
 * The loader's logic. Its module is the kernel-image file; the module's own text says where
 * to put the protected-mode part and which entry to take ("load=0x3100000 entry=64"); the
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
void enter64(u32 top_table, u32 target, u32 block, u32 cr4_extra) __attribute__((noreturn));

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
struct high_copy high_copies[3];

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

static u32 hex(const char* p) {
  u32 v = 0;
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
  u32 load = hex(load_text);
  int entry64 = entry_text[0] == '6';

  const u8* image = (const u8*)mod->start;
  u32 size = mod->end - mod->start;
  u32 pm_offset = (image[0x1F1] + 1) * 512;
  if (size <= pm_offset) fail("module too small");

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

  copy((u8*)load, image + pm_offset, size - pm_offset);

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
  if (la57) {
    /* Entered with 5-level paging on: the image must cope, and may switch down. */
    enter64((u32)pml5, load + 0x200, BLOCK, 1u << 12);
  }
  enter64(TABLES, load + 0x200, BLOCK, 0);
}
