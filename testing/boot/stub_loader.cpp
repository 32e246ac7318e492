/*
 * Builds a bootable raw disk around a kernel image and returns the QEMU arguments that boot it. An
 * assembly template is filled in from the scenario's stub options, turned into a flat binary by
 * as, ld and objcopy, and joined with the command line and the image. The template and the C++
 * code share a fixed layout that must change in both together: loader in sectors 0 to 2, command
 * line in sector 3, image from sector 4. In the guest, the template's checks report over the
 * serial port as text a scenario can match. A failure comes back as a message beside an empty
 * argument list.
 */
#include "testing/boot/stub_loader.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/boot/process.h"

namespace ki::boot {
namespace fs = std::filesystem;
namespace {

// The loader's optional parts (disk sectors 1-2) to 0x7E00, the command line (disk
// sector 3) to 0x30000, the setup sectors to 0x10000, the protected-mode part
// through a bounce buffer at 0x20000 to 1 MiB (INT 15h AH=87h), the loader fields, then the
// entry.
constexpr const char* loader_source = R"(
	.code16
	.globl	_start
_start:
	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$0x7C00, %sp
	sti
	cld
	movb	%dl, drive

	movw	$2, dap_count		# the rest of the loader
	movw	$0x07E0, dap_seg
	movl	$1, dap_lba
	call	read
MIRROR
	movw	$1, dap_count		# the command line
	movw	$0x3000, dap_seg
	movl	$3, dap_lba
	call	read
	movw	$SETUP_SECTORS, dap_count
	movw	$0x1000, dap_seg
	movl	$4, dap_lba
	call	read
	movw	$0x1000, %ax
	movw	%ax, %fs
	movl	%fs:0x1F4, %eax
	addl	$31, %eax
	shrl	$5, %eax
	movl	%eax, remaining
	movl	$44, dap_lba
SKIP_PM
next:
	movl	remaining, %eax
	testl	%eax, %eax
	jz	loaded
	cmpl	$64, %eax
	jbe	1f
	movl	$64, %eax
1:	movw	%ax, dap_count
	subl	%eax, remaining
	movw	$0x2000, dap_seg
	call	read
	movl	dest, %eax
	movw	%ax, gdt_dst + 2
	shrl	$16, %eax
	movb	%al, gdt_dst + 4
	movb	%ah, gdt_dst + 7
	movzwl	dap_count, %ecx
	shll	$8, %ecx
	movw	$gdt, %si
	movb	$0x87, %ah
	int	$0x15
	jc	fail
	movzwl	dap_count, %eax
	addl	%eax, dap_lba
	shll	$9, %eax
	addl	%eax, dest
	jmp	next

loaded:
	movw	$0x1000, %ax
	movw	%ax, %es
	movb	$0xFF, %es:0x210
	movb	$LOAD_FLAGS_OR, %al
	orb	%al, %es:0x211
	movw	$HEAP_LIMIT, %es:0x224
	movl	$HOOK, %es:0x208
	movl	$0x30000, %es:0x228
A20_OFF
HOSTILE

	cli
	movw	$0x1000, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	$STACK_SEGMENT, %ax
	movw	%ax, %ss
	movw	$STACK_POINTER, %sp
	ljmp	$0x1020, $0

read:
	movw	$dap, %si
	movb	drive, %dl
	movb	$0x42, %ah
	int	$0x13
	jc	fail
	ret

fail:
	hlt
	jmp	fail

drive:		.byte	0
remaining:	.long	0
dest:		.long	0x100000
dap:		.byte	0x10, 0
dap_count:	.word	0
		.word	0
dap_seg:	.word	0
dap_lba:	.quad	0
gdt:		.quad	0, 0
		.word	0xFFFF, 0x0000
		.byte	0x02, 0x93, 0, 0
gdt_dst:	.word	0xFFFF, 0x0000
		.byte	0x10, 0x93, 0, 0
		.quad	0, 0
	.org	0x1B8
	.long	DISK_SIGNATURE
	.org	0x1FE
	.word	0xAA55

	.org	0x200			# the optional parts, behind the boot sector
# Screen output of the BIOS teletype call, copied to the serial port once installed.
int10:
	cmpb	$0x0E, %ah
	jne	1f
	pushw	%dx
	movw	$0x3F8, %dx
	outb	%al, %dx
	popw	%dx
1:	ljmpw	*%cs:old10
old10:		.long	0

# The pre-switch routine, far-called by the setup when the header names it.
hook:
	cli
	pushal
	pushw	%ds
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	$hooked, %si
	call	puts
	popw	%ds
	popal
	lretw

puts:
	movw	$0x3F8, %dx
3:	lodsb
	testb	%al, %al
	jz	5f
	outb	%al, %dx
	jmp	3b
5:	ret

hooked:		.asciz	"stub-hook\n"

# A careless loader and BIOS. Entering, the setup finds its work area and heap full of
# 0xA5, GS = 0x4A4A, an entry address of the loader's own and every video service
# returning with the direction flag set, FS = GS = 0x5A5A and the upper half of ESP set.
hostile_setup:
	pushw	%es
	movw	$0x1000, %ax
	movw	%ax, %es
	movw	$0x465C, %di		# behind the tail signature, to the segment's end
	movw	$(0x10000 - 0x465C) / 2, %cx
	movw	$0xA5A5, %ax
	rep; stosw
	movl	$pm_probe, %es:0x214
	popw	%es
	movl	0x40, %eax
	movl	%eax, old10h
	movw	$hostile10, 0x40
	movw	%cs, 0x42
	movw	$0x4A4A, %ax
	movw	%ax, %gs
	ret

hostile10:
	pushfw
	lcallw	*%cs:old10h
	std
	pushw	$0x5A5A
	popw	%fs
	pushw	$0x5A5A
	popw	%gs
	orl	$0x5A5A0000, %esp
	lretw	$2
old10h:		.long	0

# The pre-switch routine of the careless loader: what the setup's gate handed back to its
# callers, checked where the setup hands control to the loader; it returns with the
# direction flag set.
hostile_hook:
	pushfl
	cli
	pushal
	pushw	%ds
	movl	%esp, %ebx
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%sp, %bp
	movw	$hook_state, %si
	call	puts
	movw	34(%bp), %ax		# the flags it was called with
	testw	$0x200, %ax
	setnz	%al
	movw	$mark_if, %si
	call	mark
	movw	34(%bp), %ax
	testw	$0x400, %ax
	setz	%al
	movw	$mark_df, %si
	call	mark
	movw	%gs, %ax
	cmpw	$0x4A4A, %ax
	sete	%al
	movw	$mark_gs, %si
	call	mark
	movw	%fs, %ax
	cmpw	$0x5A5A, %ax
	setne	%al
	movw	$mark_fs, %si
	call	mark
	shrl	$16, %ebx
	testw	%bx, %bx
	sete	%al
	movw	$mark_esp, %si
	call	mark
	movb	$10, %al
	outb	%al, %dx
	popw	%ds
	popal
	addw	$4, %sp
	std
	lretw

# The label at DS:SI, then "+" when AL is nonzero, else "-".
mark:
	pushw	%ax
	call	puts
	popw	%ax
	testb	%al, %al
	movb	$'+', %al
	jnz	1f
	movb	$'-', %al
1:	outb	%al, %dx
	ret

# The protected-mode entry as the careless loader names it: the state the setup hands
# over, checked, then the image's own entry at 1 MiB.
	.code32
pm_probe:
	pushfl
	pushal
	movl	%esp, %ebp
	movl	$pm_state, %esi
	call	puts32
	movw	%cs, %ax			# selectors
	cmpw	$0x10, %ax
	sete	%cl
	movl	$0x18, %ebx
	movw	%ds, %ax
	cmpw	%bx, %ax
	sete	%ch
	andb	%ch, %cl
	movw	%es, %ax
	cmpw	%bx, %ax
	sete	%ch
	andb	%ch, %cl
	movw	%fs, %ax
	cmpw	%bx, %ax
	sete	%ch
	andb	%ch, %cl
	movw	%gs, %ax
	cmpw	%bx, %ax
	sete	%ch
	andb	%ch, %cl
	movw	%ss, %ax
	cmpw	%bx, %ax
	sete	%ch
	andb	%ch, %cl
	movb	%cl, %al
	movl	$mark_sel, %esi
	call	mark32
	strw	%ax
	cmpw	$0x20, %ax
	sete	%al
	movl	$mark_tr, %esi
	call	mark32
	sldtw	%ax
	testw	%ax, %ax
	sete	%al
	movl	$mark_ldtr, %esi
	call	mark32
	movl	0(%ebp), %eax		# EDI, EBP, EBX, EDX, ECX as pushed
	orl	8(%ebp), %eax
	orl	16(%ebp), %eax
	orl	20(%ebp), %eax
	orl	24(%ebp), %eax
	sete	%al
	movl	$mark_zero, %esi
	call	mark32
	cmpl	$pm_probe, 28(%ebp)	# EAX: the entry address
	sete	%al
	movl	$mark_eax, %esi
	call	mark32
	movl	4(%ebp), %eax		# ESI: the block, whose header copy says "HdrS"
	cmpl	$0x53726448, 0x202(%eax)
	sete	%al
	movl	$mark_esi, %esi
	call	mark32
	leal	36(%ebp), %eax		# ESP at the entry: inside the setup's segment
	subl	$0x10001, %eax
	cmpl	$0xFFFF, %eax
	setb	%al
	movl	$mark_esp, %esi
	call	mark32
	testl	$0x200, 32(%ebp)
	setz	%al
	movl	$mark_if, %esi
	call	mark32
	testl	$0x400, 32(%ebp)
	setz	%al
	movl	$mark_df, %esi
	call	mark32
	movb	$10, %al
	outb	%al, %dx
	popal
	popfl
	ljmp	$0x10, $0x100000

puts32:
	movw	$0x3F8, %dx
1:	lodsb
	testb	%al, %al
	jz	2f
	outb	%al, %dx
	jmp	1b
2:	ret

mark32:
	pushl	%eax
	call	puts32
	popl	%eax
	testb	%al, %al
	movb	$'+', %al
	jnz	1f
	movb	$'-', %al
1:	outb	%al, %dx
	ret

hook_state:	.asciz	"stub-hook-state"
pm_state:	.asciz	"stub-pm-entry"
mark_if:	.asciz	" if"
mark_df:	.asciz	" df"
mark_gs:	.asciz	" gs"
mark_fs:	.asciz	" fs"
mark_esp:	.asciz	" esp"
mark_sel:	.asciz	" selectors"
mark_tr:	.asciz	" tr"
mark_ldtr:	.asciz	" ldtr"
mark_zero:	.asciz	" zeroed"
mark_eax:	.asciz	" eax"
mark_esi:	.asciz	" esi"
	.org	0x600
)";

// Replaces every occurrence of the key, starting the search from the front again after each one.
// The key must not be empty and the value must not contain it, or the loop never ends. Matching is
// case-sensitive, so the key HOSTILE leaves labels such as hostile_setup alone. A key that does
// not occur leaves the text as it was.
std::string substitute(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// The longest result, "0x" with eight digits and the terminator, takes 11 of the 16 bytes. No "$"
// is added: the template writes it where the value is an immediate operand and leaves it out in
// the .long of the disk signature.
std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

}  // namespace

// Files are written to the work directory under fixed names, so two calls running at the same time
// need different directories.
disk stub_loader_disk(const scenario& s, const std::string& image, const std::string& work) {
  const fs::path dir(work);
  // The value is ORed into the header byte at 0x211, so the flags the image already has there
  // survive. Bit 7 tells the setup that the heap end at 0x224 is valid; the template stores that
  // field whether or not the bit is set.
  std::string source = substitute(loader_source, "LOAD_FLAGS_OR", s.stub.heap ? "0x80" : "0x00");
  source = substitute(source, "HEAP_LIMIT", hex(s.stub.heap_limit));
  // Lands at offset 0x1B8 of the boot sector, where an MBR holds its disk signature; the value
  // 0x5EED0009 is what the hostile scenario expects back as mbr_signature_0.
  source = substitute(source, "DISK_SIGNATURE", hex(s.stub.disk_signature));
  source = substitute(source, "STACK_SEGMENT", hex(s.stub.stack_segment));
  // The hostile hook wins when both options are set. This key includes the "$", so each value
  // brings its own; "$0" stores a null pointer in the header, meaning no hook to call.
  source = substitute(source, "$HOOK", s.stub.hostile             ? "$hostile_hook"
                                       : s.stub.pre_switch_hook ? "$hook"
                                                                : "$0");
  // The call stands after the setup has been read and the header fields written. Earlier, reading
  // the setup would overwrite part of the 0xA5 fill, which starts at 0x465C of its segment, and
  // the changed entry address at 0x214.
  source = substitute(source, "HOSTILE", s.stub.hostile ? "\tcall\thostile_setup" : "");
  // Counts 512-byte sectors read from disk sector 4. The template reads the protected-mode part
  // from sector 44, so the image must have exactly 40 sectors before it, and any smaller count
  // here is a short load.
  source = substitute(source, "SETUP_SECTORS", std::to_string(s.stub.setup_sectors));
  // A short load never reaches the protected-mode part: it is not worth loading.
  source = substitute(source, "SKIP_PM", s.stub.setup_sectors < 40 ? "\tjmp\tloaded" : "");
  // The mask 0xFD clears bit 1 of port 0x92, the fast A20 gate, and keeps the other bits as read.
  // It runs after the loop that copies to 1 MiB, so the loading itself is done by then.
  source = substitute(source, "A20_OFF",
                      s.stub.a20_off ? "\tinb\t$0x92, %al\n\tandb\t$0xFD, %al\n\toutb\t%al, $0x92"
                                     : "");
  // Address 0x40 is the INT 10h vector (4 * 0x10), saved in old10 so that the new handler can pass
  // calls on. This must follow the first disk read, because int10 lies past the boot sector and is
  // not in memory before it. With the hostile option, hostile_setup later saves this handler in
  // turn, so the two chain.
  source = substitute(source, "MIRROR",
                      s.stub.mirror_screen ? "\tmovl\t0x40, %eax\n\tmovl\t%eax, old10\n"
                                             "\tmovw\t$int10, 0x40\n\tmovw\t%cs, 0x42"
                                           : "");
  // Together with STACK_SEGMENT this gives the SS:SP in force at the jump to 0x1020:0, which is
  // linear 0x10200, or 0x200 bytes into the loaded image.
  source = substitute(source, "STACK_POINTER", hex(s.stub.stack_pointer));
  // The temporary stream closes at the end of this statement, so the source is complete on disk
  // before the assembler opens it.
  std::ofstream(dir / "stub-loader.S") << source;

  const auto log = (dir / "stub-loader.log").string();
  const std::string obj = (dir / "stub-loader.o").string();
  const std::string elf = (dir / "stub-loader.elf").string();
  // Each step reads the file the one before it wrote. Linking at 0x7C00, where the BIOS puts a
  // boot sector, makes the absolute labels correct at run time. Code that outgrows a fixed .org
  // position makes the assembler fail, as .org cannot move backwards.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"as", "--32", "-o", obj, (dir / "stub-loader.S").string()},
           {"ld", "-m", "elf_i386", "-Ttext=0x7C00", "-e", "_start", "-o", elf, obj},
           {"objcopy", "-O", "binary", "-j", ".text", elf, (dir / "stub-loader.bin").string()}}) {
    const auto r = run_program(cmd, log, 30);
    // The first tool that fails ends the build, so a later one never works on a missing or partial
    // output.
    if (!r.started || r.timed_out || r.exit_code != 0)
      return {{}, cmd[0] + " failed building the stub loader (" + describe(r) + "), see " + log};
  }

  std::ifstream loader(dir / "stub-loader.bin", std::ios::binary);
  std::ifstream img(image, std::ios::binary);
  std::ostringstream sector, body;
  sector << loader.rdbuf();
  body << img.rdbuf();
  // The closing .org 0x600 pads the code to 3 * 512 = 1536 bytes. Any other size would shift the
  // command line and image away from the sectors the loader reads; a binary that could not be
  // opened gives size 0 and stops here too.
  if (sector.str().size() != 1536) return {{}, "the stub loader is not three sectors"};
  // At most 511 characters, so that at least one zero byte is left to end the string. "nokaslr
  // edd=on" has 14 characters and is followed by 498 zeros.
  if (s.cmdline.size() >= 512) return {{}, "the stub loader's command line must fit a sector"};
  std::string line = s.cmdline;
  line.resize(512, '\0');
  std::string bytes = sector.str() + line + body.str();
  // Rounds up to whole sectors, since the loader reads nothing smaller: 2049 bytes become 2560,
  // while 2048 stay as they are.
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  const fs::path disk_file = dir / "stub-disk.img";
  std::ofstream(disk_file, std::ios::binary | std::ios::trunc) << bytes;
  // The empty second member marks success. The disk is attached over IDE and booted as the first
  // hard disk; the loader keeps the drive number the BIOS passes in DL for all its reads.
  return {{"-drive", "file=" + disk_file.string() + ",format=raw,if=ide", "-boot", "c"}, ""};
}

}  // namespace ki::boot
