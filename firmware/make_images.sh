#!/bin/sh
# make_images.sh ELF OUTPUT_STEM BASE: writes OUTPUT_STEM.efi (PE32) and OUTPUT_STEM.bin (flat).
set -eu
elf=$1 stem=$2 base=$3
objcopy -O binary "$elf" "$stem.bin"
objcopy -O pei-i386 --subsystem efi-bsd --image-base "$base" \
  --file-alignment 0x20 --section-alignment 0x20 "$elf" "$stem.efi"
