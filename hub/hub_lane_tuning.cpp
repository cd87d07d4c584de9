/*
 * Tunes the hub's lane PHYs through private-port registers. The version check tells the caller
 * whether to tune, and on a mismatch also lowers a speed setting in the policy. The table pass
 * reads the lane-owner words, writes the records that suit those owners, then runs two fixups on
 * top. The port and group steps apply policy overrides to single lanes and to one PHY-wide value.
 * The steps share no variables: what links them is the hardware registers, the policy blocks and a
 * HOB that keeps the reported version.
 */
#include "hub/hub_lane_tuning.h"

#include "chipset/io_hub_identity.h"
#include "chipset/private_reg.h"
#include "chipset/time_base.h"
#include "hub/hub_lane_regs.h"
#include "hub/hub_lane_tuning_regs.h"
#include "hub/hub_lanes.h"
#include "hub/root_ports.h"
#include "mgmt/mgmt_commands.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"

namespace {

// Entry slot k of a policy word: bit 7k enable, bits 7k+1..7k+6 the value.
constexpr UINT32 kSlotBits = 7;
constexpr UINT32 kSlotValueMask = 0x3F;

// Slot 1 of word 0x1580: bit 7 is set, so it is enabled, and bits 8-13 give the value 0x15.
bool SlotEnabled(UINT32 word, UINT32 slot) { return ((word >> (kSlotBits * slot)) & 1u) != 0; }
UINT32 SlotValue(UINT32 word, UINT32 slot) {
  return (word >> (kSlotBits * slot + 1)) & kSlotValueMask;
}

// One lane register changed from the enabled slots that land in it.
struct RegisterUpdate {
  UINT32 AndMask = 0xFFFFFFFF;
  UINT32 OrValue = 0;
  bool Any = false;
  // Gathers several slots into one register change. Value 0x15 at lowBit 8 clears 0x3F00 and sets
  // 0x1500. An enabled slot with value 0 still clears its field, while a disabled slot leaves the
  // field as the hardware has it.
  void Field(UINT32 word, UINT32 slot, UINT32 lowBit) {
    if (!SlotEnabled(word, slot)) return;
    AndMask &= ~(kSlotValueMask << lowBit);
    OrValue |= SlotValue(word, slot) << lowBit;
    Any = true;
  }
  void Apply(UINT8 port, UINT16 offset) const {
    // With no slot enabled the register is neither written nor read.
    if (!Any) return;
    PrivateRegAndThenOr32(port, offset, AndMask, OrValue);
    UINT32 readBack = 0;
    PrivateRegRead(port, offset, 4, &readBack);
  }
};

void AndThenOrAndReadBack(UINT8 port, UINT16 offset, UINT32 andMask, UINT32 orValue) {
  PrivateRegAndThenOr32(port, offset, andMask, orValue);
  UINT32 readBack = 0;
  PrivateRegRead(port, offset, 4, &readBack);
}

// Built byte by byte, low byte first, so the address needs no alignment.
UINT32 ReadWord(const UINT8* base, UINT32 offset) {
  return static_cast<UINT32>(base[offset]) | (static_cast<UINT32>(base[offset + 1]) << 8) |
         (static_cast<UINT32>(base[offset + 2]) << 16) |
         (static_cast<UINT32>(base[offset + 3]) << 24);
}

// minLength counts from the block's start, header included, and must reach past the last byte the
// caller uses. Callers take nullptr as "not configured" and skip that setting.
UINT8* Block(const VOID* policy, const EFI_GUID* guid, UINT32 minLength) {
  if (policy == nullptr) return nullptr;
  ConfigBlockHeader* block = nullptr;
  if (EFI_ERROR(GetConfigBlockCovering(static_cast<const ConfigBlockContainerHeader*>(policy),
                                       guid, minLength, &block))) {
    return nullptr;
  }
  return reinterpret_cast<UINT8*>(block);
}

UINT32 OwnerWord(UINT16 offset) {
  UINT32 word = 0;
  PrivateRegRead(kLaneOwnerPort, offset, 4, &word);
  return word;
}

// Whether any of `count` nibbles of `word` from nibble `first` equals `owner`.
bool NibbleMatches(UINT32 word, UINT32 first, UINT32 count, UINT8 owner) {
  // Nibble n sits at bits 4n to 4n+3, so first + count must not exceed 8; a larger sum would shift
  // by 32 or more.
  for (UINT32 n = first; n < first + count; ++n) {
    if (((word >> (4 * n)) & kLaneOwnerCodeMask) == owner) return true;
  }
  return false;
}

// Sub-family 2 qualifies at once. Other hubs qualify by the device ID of 0:31.0, which must be in
// one of two lists of the identity table.
bool RootPortFixupDevice() {
  if (GetIoHubSubFamily() == kIoHubSubFamily2) return true;
  const UINT16 id = PciRead16(0, 31, 0, 0x02);
  const IoHubIdentityTable& t = kIoHubIdentityTable;
  for (UINTN i = 0; i < 4; ++i) {
    if (t.Series1SubFamily1Ids[i] == id) return true;
  }
  for (UINTN i = 0; i < 3; ++i) {
    if (t.Series2Ids[i] == id) return true;
  }
  return false;
}

}  // namespace

// Each PHY port serves a run of lanes that can cross two owner words. On series 1, port 0xE9
// serves lanes 6-13: nibbles 6-7 of word250 and 0-5 of word254. One lane with the wanted owner is
// enough.
EFI_STATUS HubLaneCheckRecordOwner(UINT8 phyPort, UINT8 ownerCode, UINT8 series, UINT32 word250,
                                   UINT32 word254, UINT32 word258, UINT32 word25C) {
  // The owner words stop at lane 29, so this port has no nibble to test and accepts just the hub
  // root-port code.
  if (phyPort == kLanePhyPort4) {
    return ownerCode == kLaneOwnerHubRootPort ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  const bool known = phyPort == kLanePhyPort0 || phyPort == kLanePhyPort1 ||
                     phyPort == kLanePhyPort2 || phyPort == kLanePhyPort3;
  if (!known) return EFI_SUCCESS;
  bool match = false;
  if (series == kIoHubSeries2) {
    if (phyPort == kLanePhyPort0) match = NibbleMatches(word250, 0, 6, ownerCode);
    if (phyPort == kLanePhyPort1) {
      match = NibbleMatches(word250, 6, 2, ownerCode) || NibbleMatches(word254, 0, 2, ownerCode);
    }
    if (phyPort == kLanePhyPort2) match = NibbleMatches(word254, 2, 6, ownerCode);
    // Series 2 ends at lane 15, below this port's run, so there is no nibble to compare and every
    // owner code passes.
    if (phyPort == kLanePhyPort3) match = true;
  } else if (series == kIoHubSeries1) {
    if (phyPort == kLanePhyPort0) match = NibbleMatches(word250, 0, 6, ownerCode);
    if (phyPort == kLanePhyPort1) {
      match = NibbleMatches(word250, 6, 2, ownerCode) || NibbleMatches(word254, 0, 6, ownerCode);
    }
    if (phyPort == kLanePhyPort2) {
      match = NibbleMatches(word254, 6, 2, ownerCode) || NibbleMatches(word258, 0, 6, ownerCode);
    }
    if (phyPort == kLanePhyPort3) {
      match = NibbleMatches(word258, 6, 2, ownerCode) || NibbleMatches(word25C, 0, 6, ownerCode);
    }
  }
  return match ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS HubLaneCheckTableVersionWith(const HubLaneTableSet& tables) {
  EFI_BOOT_MODE bootMode = 0;
  // On S3 resume the check ends before the policy or the HOB is looked at, and the tuning is
  // applied.
  if (!EFI_ERROR(PeiGetBootMode(&bootMode)) && bootMode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;
  const HubLaneTable* table = HubLaneSelectTable(tables);
  if (table == nullptr) return EFI_UNSUPPORTED;
  const VOID* policy = LocatePolicy();
  if (policy == nullptr) return EFI_UNSUPPORTED;
  // No check block: the platform asked for no check.
  const UINT8* check = Block(policy, &kLaneTableCheckConfigBlockGuid, kLaneTableCheckFlagsOffset + 4);
  if (check == nullptr || (ReadWord(check, kLaneTableCheckFlagsOffset) & kLaneTableCheckEnable) == 0) {
    return EFI_SUCCESS;
  }
  UINT16 reported = 0;
  // An earlier call may have stored the answer; using it saves asking the management controller
  // again. Bytes 4 and 5 hold ReportedVersion, low byte first.
  VOID* hob = GetFirstGuidHobOfSize(&kLaneTableVersionHobGuid, sizeof(LaneTableVersionHob));
  if (hob != nullptr) {
    const UINT8* src = static_cast<const UINT8*>(GetGuidHobData(hob));
    reported = static_cast<UINT16>(src[4] | (src[5] << 8));
  } else {
    const EFI_STATUS query = MgmtGetLaneTableVersion(&reported);
    // A failed query does not block the tuning. No HOB is built, so a later call asks again.
    if (EFI_ERROR(query)) return EFI_SUCCESS;
    const LaneTableVersionHob data{kLaneTableVersionHobRevision, {0, 0, 0}, reported,
                                   table->Version};
    // Built before the comparison, so that both versions are on record even when they differ.
    if (BuildGuidDataHob(&kLaneTableVersionHobGuid, &data, sizeof data) == nullptr) {
      return EFI_ABORTED;
    }
    // EFI_ERROR lets warning codes through; such a status ends the check without comparing
    // versions.
    if (query != EFI_SUCCESS) return EFI_SUCCESS;
  }
  if (reported == table->Version) return EFI_SUCCESS;
  UINT8* pcie = Block(policy, &kProcessorPcieConfigBlockGuid, kProcessorPcieSpeedOffset + 4);
  if (pcie != nullptr) {
    UINT32 word = ReadWord(pcie, kProcessorPcieSpeedOffset);
    word = kProcessorPcieMaxSpeed.Put(word, kProcessorPcieSpeedLimitOnMismatch);
    // The field is bits 2-3 of the word and so lies in its first byte; storing that byte is
    // enough. This changes the policy block itself.
    pcie[kProcessorPcieSpeedOffset] = static_cast<UINT8>(word);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS HubLaneCheckTableVersion() { return HubLaneCheckTableVersionWith(kHubLaneBuiltInTables); }

EFI_STATUS HubLaneApplyTuningTablesWith(const HubLaneTableSet& tables) {
  const UINT8 series = GetIoHubSeries();
  // The owner words are read once for the whole table. Words 2 and 3 are read on series 1 alone;
  // the zeros used elsewhere are never tested, because the owner check looks at them only for
  // series 1.
  const UINT32 w250 = OwnerWord(kLaneOwnerWord0);
  const UINT32 w254 = OwnerWord(kLaneOwnerWord1);
  const UINT32 w258 = series == kIoHubSeries1 ? OwnerWord(kLaneOwnerWord2) : 0;
  const UINT32 w25C = series == kIoHubSeries1 ? OwnerWord(kLaneOwnerWord3) : 0;
  const HubLaneTable* table = HubLaneSelectTable(tables);
  for (UINTN i = 0; table != nullptr && i < table->Count; ++i) {
    const HubLaneTuningRecord& r = table->Records[i];
    // Only offsets with class 2 and a non-zero group are filtered: 0x8364 is class 2, group 1.
    // Offset 0x8000 has group 0 and 0xC028 has class 3, so both are written regardless. Their
    // owner codes 0x10 and 0x11 could not match a 4-bit nibble.
    if (kLaneRecordClass.Get(r.Offset) == kLaneRecordClassPhyWide &&
        kLaneRecordGroup.Get(r.Offset) != 0 &&
        HubLaneCheckRecordOwner(r.PhyPort, r.OwnerCode, series, w250, w254, w258, w25C) !=
            EFI_SUCCESS) {
      continue;
    }
    PrivateRegWrite(r.PhyPort, r.Offset, 4, r.Value);
  }
  if (GetIoHubSubFamily() == kIoHubSubFamily2) {
    UINT32 unused = 0;
    PrivateRegRead(kLaneSubFamily2Port, kLaneSubFamily2ReadReg, 4, &unused);
    PrivateRegWrite(kLaneSubFamily2Port, kLaneSubFamily2Reg, 4, kLaneSubFamily2Value);
  }
  // The fixups are read-modify-writes and run even when no table was found. They come after the
  // records, whose whole-register writes could otherwise undo them.
  HubLaneApplySeries1Fixup();
  HubLaneApplyRootPortFixup();
  return EFI_SUCCESS;
}

EFI_STATUS HubLaneApplyTuningTables() { return HubLaneApplyTuningTablesWith(kHubLaneBuiltInTables); }

void HubLaneApplySeries1Fixup() {
  if (GetIoHubSeries() != kIoHubSeries1) return;
  for (UINT8 lane = kLaneSeries1FixupFirst; lane <= kLaneSeries1FixupLast; ++lane) {
    HubLaneLocation loc{};
    HubLaneGetRegisterLocation(lane, &loc);
    UINT32 reg0 = 0;
    PrivateRegRead(loc.PhyPort, static_cast<UINT16>(loc.RegisterOffset + kLaneReg00), 4, &reg0);
    // Bit 29 ends up as the inverse of bit 31 of register 0x000: the mask clears it, and it is set
    // again only when bit 31 is 0.
    AndThenOrAndReadBack(loc.PhyPort, static_cast<UINT16>(loc.RegisterOffset + kLaneReg13C),
                         ~kLaneReg13CBit29, (reg0 & kLaneReg00Bit31) ? 0 : kLaneReg13CBit29);
  }
}

void HubLaneApplyRootPortFixup() {
  if (!RootPortFixupDevice()) return;
  // Lanes 0-33; HubLaneGetOwner refuses any lane the hub does not have.
  for (UINT8 lane = 0; lane <= kLastLane; ++lane) {
    UINT8 phy = 0, owner = 0;
    if (HubLaneGetOwner(lane, &phy, &owner) != EFI_SUCCESS || owner != kLaneOwnerHubRootPort) {
      continue;
    }
    HubLaneLocation loc{lane, phy, 0};
    HubLaneGetRegisterLocation(lane, &loc);
    AndThenOrAndReadBack(phy, static_cast<UINT16>(loc.RegisterOffset + kLaneReg04),
                         ~kLaneReg04Bits14To15, kLaneReg04Bits14To15);
    AndThenOrAndReadBack(phy, static_cast<UINT16>(loc.RegisterOffset + kLaneRegDC),
                         ~kLaneRegDCBit25, kLaneRegDCBit25);
  }
}

void HubLaneApplyPortSettings(const VOID* policy) {
  const UINT8 secondaryPorts = GetSecondaryLanePortCount();
  // The block must cover an entry for every port: with 8 ports, 0x1C + 12 x 8 = 0x7C bytes. A
  // shorter one counts as missing, and the root-port part below still runs.
  const UINT8* secondary =
      Block(policy, &kHubSecondaryLaneConfigBlockGuid,
            kLaneEntriesOffset + kSecondaryLaneEntryBytes * secondaryPorts);
  for (UINT8 j = 0; secondary != nullptr && j < secondaryPorts; ++j) {
    UINT8 lane = 0, phy = 0, owner = 0;
    // A port is skipped unless its lane is found and really belongs to a secondary port, so that
    // another owner's lane is not changed.
    if (HubLaneFindForSecondaryPort(j, &lane) != EFI_SUCCESS ||
        HubLaneGetOwner(lane, &phy, &owner) != EFI_SUCCESS || owner != kLaneOwnerSecondaryPort) {
      continue;
    }
    HubLaneLocation loc{lane, phy, 0};
    HubLaneGetRegisterLocation(lane, &loc);
    const UINT8* entry = secondary + kLaneEntriesOffset + kSecondaryLaneEntryBytes * j;
    const UINT32 w0 = ReadWord(entry, 0), w1 = ReadWord(entry, 4), w2 = ReadWord(entry, 8);
    const UINT16 base = loc.RegisterOffset;
    RegisterUpdate r154, r150, rA0, r98;
    // Nine slots from three words land in four registers. Each register is collected first and
    // then written once.
    r154.Field(w0, 0, 8);
    r154.Field(w0, 1, 0);
    r150.Field(w0, 2, 24);
    rA0.Field(w0, 3, 8);
    rA0.Field(w1, 0, 16);
    rA0.Field(w1, 1, 24);
    r98.Field(w1, 2, 0);
    r98.Field(w1, 3, 8);
    r98.Field(w2, 0, 16);
    r154.Apply(phy, static_cast<UINT16>(base + kLaneReg154));
    // Bit 16 of register 0x168 is set before register 0x150 is changed, and only when the policy
    // supplies a value for 0x150.
    if (r150.Any) {
      AndThenOrAndReadBack(phy, static_cast<UINT16>(base + kLaneReg168), 0xFFFFFFFF,
                           kLaneReg168Bit16);
      r150.Apply(phy, static_cast<UINT16>(base + kLaneReg150));
    }
    rA0.Apply(phy, static_cast<UINT16>(base + kLaneRegA0));
    r98.Apply(phy, static_cast<UINT16>(base + kLaneReg98));
  }

  // Space for 24 entries is required whatever the hub's port count: 0x1C + 8 x 24 = 0xDC bytes.
  const UINT8* rootPorts =
      Block(policy, &kHubRootPortLaneConfigBlockGuid,
            kLaneEntriesOffset + kRootPortLaneEntryBytes * kRootPortLaneEntryCount);
  if (rootPorts == nullptr) return;
  const UINT8 count = GetIoHubRootPortCount();
  // One bit per root port whose link was up before it was disabled and must be waited for.
  UINT32 pending = 0;
  for (UINT8 r = 0; r < count && r < kRootPortLaneEntryCount; ++r) {
    const UINT32 cfg = HubRootPortGetConfigBase(r);
    UINT8 lane = 0, phy = 0, owner = 0;
    if (HubLaneFindForRootPort(r, &lane) != EFI_SUCCESS ||
        HubLaneGetOwner(lane, &phy, &owner) != EFI_SUCCESS || owner != kLaneOwnerHubRootPort) {
      continue;
    }
    HubLaneLocation loc{lane, phy, 0};
    HubLaneGetRegisterLocation(lane, &loc);
    const UINT8* entry = rootPorts + kLaneEntriesOffset + kRootPortLaneEntryBytes * r;
    const UINT32 w0 = ReadWord(entry, 0), w1 = ReadWord(entry, 4);
    const UINT16 base = loc.RegisterOffset;
    // The 6-bit value of this field spans bits 16-21; all six are cleared so that a
    // value written over an older one does not keep the older bit 21.
    RegisterUpdate r164, rA0, r94, r98;
    r164.Field(w0, 0, 16);
    rA0.Field(w0, 1, 8);
    rA0.Field(w0, 2, 16);
    rA0.Field(w0, 3, 24);
    r94.Field(w1, 0, 8);
    r94.Field(w1, 1, 16);
    r98.Field(w1, 2, 8);
    r164.Apply(phy, static_cast<UINT16>(base + kLaneReg164));
    // Only the slots for bits 8-13 of registers 0xA0 and 0x94 need the link taken down; the other
    // fields are written with the link left as it is.
    const bool toggle = SlotEnabled(w0, 1) || SlotEnabled(w1, 0);
    if (toggle) {
      // The link state must be sampled before the disable bit drops the link. A first dword of all
      // ones means that no function answers there, so its status is not trusted.
      if (MmioRead32(cfg) != 0xFFFFFFFF &&
          (MmioRead16(cfg + kRootPortLinkStatus) & kRootPortLinkActive) != 0) {
        pending |= 1u << r;
      }
      MmioAndThenOr8(cfg + kRootPortLinkControl, 0xFF, kRootPortLinkDisable);
    }
    rA0.Apply(phy, static_cast<UINT16>(base + kLaneRegA0));
    r94.Apply(phy, static_cast<UINT16>(base + kLaneReg94));
    r98.Apply(phy, static_cast<UINT16>(base + kLaneReg98));
    if (toggle) {
      // The link is released only after the lane registers are written, so it trains with the new
      // values.
      MmioAndThenOr8(cfg + kRootPortLinkControl, static_cast<UINT8>(~kRootPortLinkDisable), 0);
    }
  }
  // The limit of 100 passes of 1000 us, about 100 ms, is shared by all ports. The delay follows
  // each poll, so one pass costs 1 ms even if every link is already up. Ports still down at the
  // end are left without an error.
  for (UINT32 pass = 0; pending != 0 && pass < kRootPortLinkPasses; ++pass) {
    for (UINT8 r = 0; r < count; ++r) {
      if ((pending & (1u << r)) == 0) continue;
      if (MmioRead16(HubRootPortGetConfigBase(r) + kRootPortLinkStatus) & kRootPortLinkActive) {
        pending &= ~(1u << r);
      }
    }
    MicroSecondDelay(kRootPortLinkPassUs);
  }
}

void HubLaneApplyGroupSetting(const VOID* policy) {
  const UINT8* rootPorts =
      Block(policy, &kHubRootPortLaneConfigBlockGuid, kRootPortLaneGroupIndexOffset + 1);
  if (rootPorts == nullptr) return;
  UINT8 index = rootPorts[kRootPortLaneGroupIndexOffset];
  if (index == kRootPortLaneGroupNone) return;
  // Keeps the result within the 8-bit field: index 20 gives 400 / 3 = 133, while index 39 would
  // give 260.
  if (index > kLaneGroupLastIndex) index = kLaneGroupLastIndex;
  const UINT32 setting = (20u * index) / 3u;  // 0, 6, 13, 20, ..., 126, 133
  // The order matters: the update bit is dropped, the value goes into bits 16-23, the latch bit is
  // set in the second register, and only then is the update bit raised, so it goes from 0 to 1
  // with the new value in place.
  PrivateRegAndThenOr32(kLaneGroupPort, kLaneGroupReg, ~kLaneGroupUpdate, 0);
  PrivateRegAndThenOr32(kLaneGroupPort, kLaneGroupReg, ~kLaneGroupValue.Mask(),
                        kLaneGroupValue.Put(0, setting));
  PrivateRegAndThenOr32(kLaneGroupPort, kLaneGroupLatchReg, 0xFFFFFFFF, kLaneGroupLatch);
  PrivateRegAndThenOr32(kLaneGroupPort, kLaneGroupReg, 0xFFFFFFFF, kLaneGroupUpdate);
  UINT32 readBack = 0;
  PrivateRegRead(kLaneGroupPort, kLaneGroupReg, 4, &readBack);
}
