#!/bin/bash
# check_images.sh ELF_A BASE_A ELF_B BASE_B BUDGET OBJECTS...
#   Fails when an image has an undefined symbol, a static constructor, a code plus
#   read-only data size above the budget, is not where it must execute, or when its
#   PE32 file (ELF path with .efi) cannot be executed in place; or when the two copies
#   share a base. Prints the size of each copy.
# check_images.sh --pe32 EFI ELF BASE
#   Runs only the PE32 checks of one image.
#
# A PE32 file runs in place when the file is the image: headers at RVA 0, every
# section at a file offset equal to its RVA (file alignment = section alignment),
# the entry point at the RVA of ModuleEntryPoint, the image base at the XIP address,
# no debug sections or directory, and relocations either stripped (and flagged) or
# present. Every section's bytes must be the ELF's bytes at the same address.
set -u
fail=0
err() { echo "firmware image check: $*" >&2; fail=1; }

# Little-endian unsigned fields of a file.
u16() { od -An -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
u32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
str8() { dd if="$1" bs=1 skip="$2" count=8 2>/dev/null | tr -d '\0'; }

# One line per section of an ELF: name, address, file offset, size (decimal), flags.
elf_sections() {
  readelf -W -S "$1" | sed -n 's/^ *\[ *[0-9]*\] *//p' |
    awk '$1 != "NULL" { print $1, $3, $4, $5, ($7 ~ /^[A-Za-z]+$/) ? $7 : "-" }' |
    while read -r name addr off size flags; do
      echo "$name $((16#$addr)) $((16#$off)) $((16#$size)) $flags"
    done
}

check_pe32() {  # EFI ELF BASE LABEL
  local efi=$1 elf=$2 base=$(($3)) who=$4
  if [ ! -f "$efi" ]; then err "$who has no PE32 image"; return; fi
  local fsize; fsize=$(stat -c %s "$efi")
  if [ "$fsize" -lt 512 ] || [ "$(u16 "$efi" 0)" != $((0x5A4D)) ]; then
    err "$who: $efi has no DOS header"; return
  fi
  local pe; pe=$(u32 "$efi" 0x3C)
  if [ "$pe" -gt $((fsize - 248)) ] || [ "$(u32 "$efi" "$pe")" != $((0x4550)) ]; then
    err "$who: $efi has no PE signature"; return
  fi
  local coff=$((pe + 4)) opt=$((pe + 24))
  local machine nsec optsize chars magic
  machine=$(u16 "$efi" $coff); nsec=$(u16 "$efi" $((coff + 2)))
  optsize=$(u16 "$efi" $((coff + 16))); chars=$(u16 "$efi" $((coff + 18)))
  magic=$(u16 "$efi" $opt)
  [ "$machine" = $((0x14C)) ] || err "$who: machine $(printf 0x%X "$machine"), not i386"
  [ "$magic" = $((0x10B)) ] || { err "$who: optional header magic $(printf 0x%X "$magic"), not PE32"; return; }
  [ $((chars & 0x0002)) -ne 0 ] || err "$who: not flagged executable"
  local entry imagebase salign falign imagesize hdrsize ndirs
  entry=$(u32 "$efi" $((opt + 16))); imagebase=$(u32 "$efi" $((opt + 28)))
  salign=$(u32 "$efi" $((opt + 32))); falign=$(u32 "$efi" $((opt + 36)))
  imagesize=$(u32 "$efi" $((opt + 56))); hdrsize=$(u32 "$efi" $((opt + 60)))
  ndirs=$(u32 "$efi" $((opt + 92)))
  [ "$imagebase" = "$base" ] || err "$who: image base $(printf 0x%X "$imagebase"), not the XIP address $(printf 0x%X "$base")"
  [ "$salign" = "$falign" ] || err "$who: file alignment $falign differs from section alignment $salign"
  if [ "$falign" -eq 0 ] || [ $((falign & (falign - 1))) -ne 0 ]; then
    err "$who: file alignment $falign is not a power of two"; return
  fi
  [ $((hdrsize % falign)) -eq 0 ] || err "$who: size of headers $hdrsize is not a multiple of the file alignment"
  # Data directories: 5 is the base relocations, 6 the debug directory.
  local relva=0 relsize=0 dbgva=0 dbgsize=0
  if [ "$ndirs" -gt 5 ]; then relva=$(u32 "$efi" $((opt + 96 + 40))); relsize=$(u32 "$efi" $((opt + 96 + 44))); fi
  if [ "$ndirs" -gt 6 ]; then dbgva=$(u32 "$efi" $((opt + 96 + 48))); dbgsize=$(u32 "$efi" $((opt + 96 + 52))); fi
  if [ "$dbgva" -ne 0 ] || [ "$dbgsize" -ne 0 ]; then err "$who: has a debug directory"; fi
  if [ $((chars & 0x0001)) -eq 0 ] && [ "$relsize" -eq 0 ]; then
    err "$who: has no base relocations and is not flagged relocations stripped"
  fi
  if [ $((chars & 0x0001)) -ne 0 ] && [ "$relsize" -ne 0 ]; then
    err "$who: flagged relocations stripped but has a relocation directory"
  fi

  local elfsecs; elfsecs=$(elf_sections "$elf")
  local want; want=$(nm "$elf" | awk '$3 == "ModuleEntryPoint" { print $1; exit }')
  if [ -z "$want" ]; then err "$who: $elf has no ModuleEntryPoint"; else
    want=$((16#$want - base))
    [ "$entry" = "$want" ] || err "$who: entry point RVA $(printf 0x%X "$entry"), not ModuleEntryPoint at $(printf 0x%X "$want")"
  fi

  local table=$((opt + optsize)) i end=$hdrsize entry_in_code=0 covered=" 0 "
  [ $((table + nsec * 40)) -le "$hdrsize" ] || err "$who: section table runs past the headers"
  local tmp; tmp=$(mktemp -d); trap 'rm -rf "$tmp"' RETURN
  for ((i = 0; i < nsec; i++)); do
    local s=$((table + i * 40)) name vsize va rawsize rawptr schars
    name=$(str8 "$efi" $s)
    case "$name" in /[0-9]*)  # a long name: an offset into the COFF string table
      local strtab=$(( $(u32 "$efi" $((coff + 8))) + $(u32 "$efi" $((coff + 12))) * 18 + ${name#/} ))
      name=$(tail -c +$((strtab + 1)) "$efi" 2>/dev/null | head -c 64 | tr '\0' '\n' | head -n 1) ;;
    esac
    vsize=$(u32 "$efi" $((s + 8))); va=$(u32 "$efi" $((s + 12)))
    rawsize=$(u32 "$efi" $((s + 16))); rawptr=$(u32 "$efi" $((s + 20)))
    schars=$(u32 "$efi" $((s + 36)))
    case "$name" in .debug*|.stab*) err "$who: debug section $name in the image" ;; esac
    [ "$rawptr" = "$va" ] || err "$who: section $name at file offset $(printf 0x%X "$rawptr") for RVA $(printf 0x%X "$va")"
    [ "$va" -ge "$end" ] || err "$who: section $name at RVA $(printf 0x%X "$va") overlaps the headers or the section before it"
    [ $((va % salign)) -eq 0 ] || err "$who: section $name at RVA $(printf 0x%X "$va") is not aligned to $salign"
    [ $((rawsize % falign)) -eq 0 ] || err "$who: section $name raw size $rawsize is not a multiple of the file alignment"
    [ $((va + vsize)) -le "$imagesize" ] || err "$who: section $name ends beyond the size of the image"
    [ $((rawptr + rawsize)) -le "$fsize" ] || err "$who: section $name runs past the end of the file"
    [ "$rawsize" -ge "$vsize" ] || err "$who: section $name has less raw data ($rawsize) than its size ($vsize)"
    end=$((va + vsize))
    if [ $((schars & 0x20000000)) -ne 0 ] && [ "$entry" -ge "$va" ] && [ "$entry" -lt $((va + vsize)) ]; then
      entry_in_code=1
    fi
    if [ "$relsize" -ne 0 ] && [ "$relva" -ge "$va" ] && [ $((relva + relsize)) -le $((va + vsize)) ]; then
      relsize=0  # found inside a section
    fi
    # The ELF section at the same address must hold the same bytes.
    local line; line=$(echo "$elfsecs" | awk -v a=$((base + va)) '$2 == a && $4 > 0 && $5 ~ /A/ { print; exit }')
    if [ -z "$line" ]; then err "$who: section $name at RVA $(printf 0x%X "$va") has no ELF section at that address"; continue; fi
    local ename esize; ename=$(echo "$line" | awk '{print $1}'); esize=$(echo "$line" | awk '{print $4}')
    covered+="$va "
    [ "$esize" = "$vsize" ] || err "$who: section $name holds $vsize bytes, the ELF's $ename $esize"
    objcopy -O binary --only-section="$ename" "$elf" "$tmp/elf" 2>"$tmp/warn" || err "$who: cannot extract $ename"
    tail -c +$((rawptr + 1)) "$efi" | head -c "$esize" >"$tmp/efi"
    cmp -s "$tmp/elf" "$tmp/efi" || err "$who: section $name differs from the ELF's $ename at the same address"
  done
  [ "$entry_in_code" = 1 ] || err "$who: entry point RVA $(printf 0x%X "$entry") is not inside a code section"
  [ "$relsize" -eq 0 ] || err "$who: relocation directory lies outside every section"
  local expect=$(( (end + salign - 1) / salign * salign ))
  [ "$imagesize" = "$expect" ] || err "$who: size of image $(printf 0x%X "$imagesize"), the sections end at $(printf 0x%X "$expect")"
  # Nothing the module loads may be missing from the PE32 file.
  while read -r ename eaddr _ esize eflags; do
    case "$eflags" in *A*) ;; *) continue ;; esac
    [ "$esize" -gt 0 ] || continue
    local rva=$((eaddr - base))
    if [ "$rva" -eq 0 ] && [ "$esize" -le "$hdrsize" ]; then continue; fi  # the headers
    case "$covered" in *" $rva "*) ;; *) err "$who: ELF section $ename at $(printf 0x%X "$eaddr") is not in the PE32 image" ;; esac
  done <<<"$elfsecs"
}

if [ "${1:-}" = "--pe32" ]; then
  check_pe32 "$2" "$3" "$4" "$2"
  exit $fail
fi

elfA=$1 baseA=$2 elfB=$3 baseB=$4 budget=$5
shift 5

if [ $((baseA)) -eq $((baseB)) ]; then err "both copies are linked at $baseA"; fi

# Every symbol the module's objects use must be defined by the module itself.
undefined=$(nm -u "$@" 2>/dev/null | awk 'NF==2 {print $2}' | sort -u)
defined=$(nm --defined-only "$@" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u)
missing=$(comm -23 <(echo "$undefined") <(echo "$defined") | sed '/^$/d')
if [ -n "$missing" ]; then err "symbols from outside the module: $(echo $missing)"; fi

section_size() {  # ELF SECTION
  elf_sections "$1" | awk -v s="$2" '$1 == s { print $4; found = 1; exit } END { if (!found) print 0 }'
}

for copy in A B; do
  if [ $copy = A ]; then elf=$elfA base=$baseA; else elf=$elfB base=$baseB; fi
  if [ ! -f "$elf" ]; then err "$elf is missing"; continue; fi
  u=$(nm -u "$elf")
  if [ -n "$u" ]; then err "copy $copy has undefined symbols: $u"; fi
  text=$(section_size "$elf" .text)
  rodata=$(section_size "$elf" .rodata)
  data=$(section_size "$elf" .data)
  ctors=$(section_size "$elf" .init_array)
  if [ "$ctors" -ne 0 ]; then err "copy $copy has static constructors ($ctors bytes of .init_array)"; fi
  start=$(elf_sections "$elf" | awk '$5 ~ /A/ { print $2; exit }')
  if [ "${start:-0}" != "$((base))" ]; then err "copy $copy starts at ${start:-?}, not at $base"; fi
  code=$((text + rodata))
  printf 'platform_early_init-%s at 0x%08X: code %d + read-only data %d = %d bytes of %d (%d%%), data %d bytes\n' \
    "$copy" $((base)) "$text" "$rodata" "$code" "$budget" $((code * 100 / budget)) "$data"
  if [ "$code" -gt "$budget" ]; then err "copy $copy: code plus read-only data $code > budget $budget"; fi
  check_pe32 "${elf%.elf}.efi" "$elf" "$base" "copy $copy"
done
exit $fail
