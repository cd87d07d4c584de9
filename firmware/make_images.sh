#!/bin/sh
# make_images.sh ELF OUTPUT_STEM: writes OUTPUT_STEM.efi (PE32) and OUTPUT_STEM.bin (flat).
# The linker script lays the image out as the PE32 file itself (headers at the base,
# every section at a file offset equal to its RVA), so the PE32 file is the dump of the
# loaded sections from the base; the flat image for the flash layout is the same bytes.
# The ELF keeps its debug information; neither image carries any.
set -eu
elf=$1 stem=$2
objcopy -O binary -j .pe_headers -j .text -j .rodata -j .data "$elf" "$stem.efi"
objcopy -O binary "$elf" "$stem.bin"
