#!/bin/bash
# check_images.sh ELF_A BASE_A ELF_B BASE_B BUDGET OBJECTS...
# Fails when an image has an undefined symbol, a static constructor, a code plus
# read-only data size above the budget, or is not where it must execute; or when the
# two copies share a base. Prints the size of each copy.
set -u
elfA=$1 baseA=$2 elfB=$3 baseB=$4 budget=$5
shift 5
fail=0
err() { echo "firmware image check: $*" >&2; fail=1; }

if [ $((baseA)) -eq $((baseB)) ]; then err "both copies are linked at $baseA"; fi

# Every symbol the module's objects use must be defined by the module itself.
undefined=$(nm -u "$@" 2>/dev/null | awk 'NF==2 {print $2}' | sort -u)
defined=$(nm --defined-only "$@" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u)
missing=$(comm -23 <(echo "$undefined") <(echo "$defined") | sed '/^$/d')
if [ -n "$missing" ]; then err "symbols from outside the module: $(echo $missing)"; fi

# Fields of a section's line in `readelf -S` (the index column may or may not be
# split from the name): address and size, in hex.
section_field() {  # ELF SECTION addr|size
  local hex
  hex=$(readelf -W -S "$1" | sed 's/^ *\[ *[0-9]*\] *//' |
        awk -v s="$2" -v f="$3" '$1==s { print (f=="addr") ? $3 : $5; exit }')
  [ -n "$hex" ] && echo $((16#$hex)) || echo 0
}
section_size() { section_field "$1" "$2" size; }
section_addr() { section_field "$1" "$2" addr; }

for copy in A B; do
  if [ $copy = A ]; then elf=$elfA base=$baseA; else elf=$elfB base=$baseB; fi
  if [ ! -f "$elf" ]; then err "$elf is missing"; continue; fi
  u=$(nm -u "$elf")
  if [ -n "$u" ]; then err "copy $copy has undefined symbols: $u"; fi
  text=$(section_size "$elf" .text); text=${text:-0}
  rodata=$(section_size "$elf" .rodata); rodata=${rodata:-0}
  data=$(section_size "$elf" .data); data=${data:-0}
  ctors=$(section_size "$elf" .init_array); ctors=${ctors:-0}
  if [ "$ctors" -ne 0 ]; then err "copy $copy has static constructors ($ctors bytes of .init_array)"; fi
  start=$(section_addr "$elf" .text)
  if [ "$start" != "$((base))" ]; then err "copy $copy starts at $start, not at $base"; fi
  entry=$(( $(readelf -h "$elf" | awk '/Entry point/ {print $4}') ))
  if [ "$entry" -lt $((base)) ] || [ "$entry" -ge $((base + text)) ]; then
    err "copy $copy: entry point $entry outside its code"
  fi
  code=$((text + rodata))
  printf 'platform_early_init-%s at 0x%08X: code %d + read-only data %d = %d bytes of %d (%d%%), data %d bytes\n' \
    "$copy" $((base)) "$text" "$rodata" "$code" "$budget" $((code * 100 / budget)) "$data"
  if [ "$code" -gt "$budget" ]; then err "copy $copy: code plus read-only data $code > budget $budget"; fi
  efi="${elf%.elf}.efi"
  if [ ! -f "$efi" ]; then err "copy $copy has no PE32 image"; continue; fi
  fmt=$(objdump -p "$efi" 2>/dev/null | awk '/file format/ {print $NF}')
  ib=$(objdump -p "$efi" 2>/dev/null | awk '/^ImageBase/ {print $2}'); ib=$((16#${ib:-0}))
  if [ "$fmt" != "pei-i386" ]; then err "copy $copy: $efi is '$fmt', not PE32 (pei-i386)"; fi
  if [ "${ib:-0}" != "$((base))" ]; then err "copy $copy: PE32 image base ${ib:-?} is not $base"; fi
done
exit $fail
