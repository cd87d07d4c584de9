#!/bin/bash
# check_images_test.sh CHECK ELF BASE
# The image check must pass the built image and refuse each way a PE32 file can fail
# to run in place: each case patches a copy of the built .efi (or rebuilds it the way
# a plain ELF-to-PE conversion does) and expects the check to fail with its reason.
set -u
check=$1 elf=$2 base=$3
efi=${elf%.elf}.efi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

u32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
put32() {  # FILE OFFSET VALUE
  local v=$(($3))
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" |
    dd of="$1" bs=1 seek=$(($2)) conv=notrunc 2>/dev/null
}
put8() { printf "$(printf '\\x%02x' $(($3)))" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc 2>/dev/null; }

pe=$(u32 "$efi" 0x3C)
coff=$((pe + 4)) opt=$((pe + 24))
table=$((opt + 0xE0))
text_va=$(u32 "$efi" $((table + 12)))

expect() {  # NAME PATTERN FILE [PATTERN...]: the check must fail on FILE, saying each PATTERN
  local name=$1 file=$3 out pattern
  local patterns=("$2" "${@:4}")
  if out=$("$check" --pe32 "$file" "$elf" "$base" 2>&1); then
    echo "FAIL $name: the check passed"; failures=$((failures + 1)); return
  fi
  for pattern in "${patterns[@]}"; do
    if ! grep -q -- "$pattern" <<<"$out"; then
      echo "FAIL $name: no '$pattern' in: $out"; failures=$((failures + 1)); return
    fi
  done
  echo "ok   $name"
}
variant() { cp "$efi" "$tmp/$1.efi"; echo "$tmp/$1.efi"; }

if ! out=$("$check" --pe32 "$efi" "$elf" "$base" 2>&1); then
  echo "FAIL the built image: $out"; failures=$((failures + 1))
else
  echo "ok   the built image passes"
fi

# The plain conversion: sections packed after the headers, debug sections kept.
objcopy -O pei-i386 --subsystem efi-bsd --image-base "$base" --file-alignment 0x20 \
  --section-alignment 0x20 "$elf" "$tmp/converted.efi" 2>/dev/null
expect "plain conversion: debug sections, file offsets" "debug section" "$tmp/converted.efi" \
  "at file offset"

f=$(variant entry); put32 "$f" $((opt + 16)) $(( $(u32 "$f" $((opt + 16))) + 0x20 ))
expect "entry point" "entry point RVA" "$f"
f=$(variant base); put32 "$f" $((opt + 28)) 0xFFF00000
expect "image base" "image base" "$f"
f=$(variant falign); put32 "$f" $((opt + 36)) 0x200
expect "file alignment" "file alignment" "$f"
f=$(variant relocs); put8 "$f" $((coff + 18)) $(( $(u32 "$f" $((coff + 18))) & 0xFE ))
expect "relocations neither stripped nor present" "relocations stripped" "$f"
f=$(variant debugdir); put32 "$f" $((opt + 96 + 48)) "$text_va"; put32 "$f" $((opt + 96 + 52)) 28
expect "debug directory" "debug directory" "$f"
f=$(variant rawptr); put32 "$f" $((table + 20)) $((text_va + 0x20))
expect "section file offset" "at file offset" "$f"
f=$(variant bytes); put8 "$f" $((text_va + 5)) $(( ($(od -An -t u1 -j $((text_va + 5)) -N 1 "$f") + 1) & 255 ))
expect "section bytes" "differs from the ELF" "$f"
f=$(variant imagesize); put32 "$f" $((opt + 56)) $(( $(u32 "$f" $((opt + 56))) + 0x1000 ))
expect "size of image" "size of image" "$f"
f=$(variant overlap); put32 "$f" $((opt + 60)) $((text_va + 0x20))
expect "headers over the code" "overlaps the headers" "$f"

exit $((failures > 0))
