# The MBR boot code of the partition library (440 bytes at most, the rest of sector 0
# holds the disk signature and the partition table).
#
# The BIOS loads sector 0 at 0:7C00 and jumps to it with the boot drive in DL. The code
# moves itself to 0:0600, finds the one active entry of the table, loads that partition's
# first sector at 0:7C00 (LBA extensions when the BIOS has them, else the entry's CHS
# address; five tries), checks its 0x55 0xAA mark and jumps to it with DL = the drive and
# DS:SI = the partition entry. A table with two active entries or a bad boot byte prints
# "Invalid partition table"; a sector that cannot be read "Error loading operating system";
# one without the mark "Missing operating system". Without an active entry INT 18h lets
# the BIOS try its next boot device.
#
# Build: as --32 bootcode.S -o bootcode.o
#        ld -m elf_i386 -Ttext 0x600 --oformat binary -o bootcode.bin bootcode.o
        .code16
        .text
        .globl _start
_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $0x7c00, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld
        movw    $0x7c00, %si
        movw    $0x0600, %di
        movw    $256, %cx
        rep movsw
        ljmp    $0, $relocated
relocated:
        movb    %dl, drive
        movw    $0x07be, %si
        movw    $4, %cx
        xorw    %bx, %bx
scan:
        movb    (%si), %al
        cmpb    $0x80, %al
        jne     1f
        testw   %bx, %bx
        jnz     invalid
        movw    %si, %bx
        jmp     2f
1:      testb   %al, %al
        jnz     invalid
2:      addw    $16, %si
        loop    scan
        testw   %bx, %bx
        jnz     found
        int     $0x18
        jmp     halt
found:
        movw    %bx, %bp
        movw    $5, %di
read:
        movb    $0x41, %ah
        movw    $0x55aa, %bx
        movb    drive, %dl
        int     $0x13
        jc      chs
        cmpw    $0xaa55, %bx
        jne     chs
        testb   $1, %cl
        jz      chs
        pushl   $0
        pushl   8(%bp)
        pushw   $0
        pushw   $0x7c00
        pushw   $1
        pushw   $0x10
        movw    %sp, %si
        movb    $0x42, %ah
        movb    drive, %dl
        int     $0x13
        leaw    16(%si), %sp
        jnc     loaded
        jmp     retry
chs:
        movw    $0x0201, %ax
        movb    1(%bp), %dh
        movw    2(%bp), %cx
        movb    drive, %dl
        movw    $0x7c00, %bx
        int     $0x13
        jnc     loaded
retry:
        xorb    %ah, %ah
        movb    drive, %dl
        int     $0x13
        decw    %di
        jnz     read
        movw    $msg_load, %si
        jmp     print
loaded:
        cmpw    $0xaa55, 0x7dfe
        jne     missing
        movw    %bp, %si
        movb    drive, %dl
        ljmp    $0, $0x7c00
invalid:
        movw    $msg_invalid, %si
        jmp     print
missing:
        movw    $msg_missing, %si
print:
        lodsb
        testb   %al, %al
        jz      halt
        movb    $0x0e, %ah
        movw    $7, %bx
        int     $0x10
        jmp     print
halt:
        hlt
        jmp     halt
msg_invalid:
        .asciz  "Invalid partition table"
msg_load:
        .asciz  "Error loading operating system"
msg_missing:
        .asciz  "Missing operating system"
drive:
        .byte   0x80
