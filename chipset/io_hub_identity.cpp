/*
 * Identifies the hub by looking up the LPC bridge's device id in three id lists; the matching list
 * decides series and sub-family. The stepping class also needs the revision id, and the supported
 * check the vendor id. Each of these four answers has its own cache variable whose initial value
 * means "look it up", so a store that does not persist costs only another round of PCI reads. The
 * port counts are built on the series and sub-family getters and cache nothing themselves. The
 * functions can be called in any order.
 */
#include "chipset/io_hub_identity.h"

#include "platform/platform.h"

// The order of the two revision lists is part of the result, because a revision's position is
// added to the first stepping class of its hub. Device ids are only tested for membership, so
// their order is free. A list shorter than its count constant would be padded with zeros, and 0
// would then count as listed.
constexpr IoHubIdentityTable kIoHubIdentityTable = {
    0xC0DE,
    {0x1A00, 0x1A01, 0x1A02, 0x1A03, 0x1A04, 0x1A05, 0x1A06, 0x1A07, 0x1A08, 0x1A09, 0x1A0A,
     0x1A0B, 0x1A0C, 0x1A0D, 0x1A0E, 0x1A0F, 0x1A10, 0x1A11, 0x1A12, 0x1A13, 0x1A14},
    {0x1B00, 0x1B01, 0x1B02, 0x1B03, 0x1B04, 0x1B05, 0x1B06, 0x1B07, 0x1B08, 0x1B09, 0x1B0A, 0x1B0B,
     0x1B0C, 0x1B0D, 0x1B0E, 0x1B0F},
    {0x2A00, 0x2A01, 0x2A02, 0x2A03, 0x2A04, 0x2A05, 0x2A06, 0x2A07, 0x2A08, 0x2A09, 0x2A0A, 0x2A0B,
     0x2A0C},
    {0x10, 0x11, 0x20, 0x21},
    0x08,
    {0x00, 0x01, 0x02, 0x10},
};

namespace {

constexpr UINT32 kSteppingCacheInitial = kIoHubSteppingUnknown;
constexpr UINT32 kSeriesCacheInitial = kIoHubSeriesUnknown;
// Differs from both possible answers, 0 and 1, so either one can be cached.
constexpr UINT8 kSupportedCacheInitial = 0xFF;
constexpr UINT32 kSubFamilyCacheInitial = kIoHubSubFamilyUnknown;

// Best-effort caches in the module's data section (stores may not persist).
UINT32 gSteppingCache = kSteppingCacheInitial;
UINT32 gSeriesCache = kSeriesCacheInitial;
UINT8 gSupportedCache = kSupportedCacheInitial;
UINT32 gSubFamilyCache = kSubFamilyCacheInitial;

// The values index kListAnswers, so a new list needs a row at the same position there, and None
// must stay last for the size check to hold.
enum class HubList { Series1SubFamily1, Series1SubFamily2, Series2, None };

UINT16 ReadBridgeVendorId() {
  return PciRead16(0, kIoHubBridgeDevice, kIoHubBridgeFunction, kPciVendorIdReg);
}
UINT16 ReadBridgeDeviceId() {
  return PciRead16(0, kIoHubBridgeDevice, kIoHubBridgeFunction, kPciDeviceIdReg);
}
UINT8 ReadBridgeRevision() {
  return PciRead8(0, kIoHubBridgeDevice, kIoHubBridgeFunction, kPciRevisionIdReg);
}

template <UINTN N>
bool Contains(const UINT16 (&ids)[N], UINT16 id) {
  for (UINT16 listed : ids) {
    if (listed == id) return true;
  }
  return false;
}

// Position of `value` in `list`, or N when it is not listed.
template <UINTN N>
UINTN IndexOf(const UINT8 (&list)[N], UINT8 value) {
  for (UINTN i = 0; i < N; ++i) {
    if (list[i] == value) return i;
  }
  return N;
}

// The first list that holds the id wins; no id appears in two lists, so the order of the tests
// does not affect the answer.
HubList ClassifyDeviceId(UINT16 deviceId) {
  const IoHubIdentityTable& t = kIoHubIdentityTable;
  if (Contains(t.Series1SubFamily1Ids, deviceId)) return HubList::Series1SubFamily1;
  if (Contains(t.Series1SubFamily2Ids, deviceId)) return HubList::Series1SubFamily2;
  if (Contains(t.Series2Ids, deviceId)) return HubList::Series2;
  return HubList::None;
}

UINT8 ComputeSteppingClass() {
  const UINT8 revision = ReadBridgeRevision();
  const IoHubIdentityTable& t = kIoHubIdentityTable;
  switch (ClassifyDeviceId(ReadBridgeDeviceId())) {
    case HubList::Series1SubFamily1: {
      // Revision 0x20 is at position 2 and gives class 1 + 2 = 3.
      const UINTN i = IndexOf(t.Series1SubFamily1Revisions, revision);
      if (i < kIoHubSeries1SubFamily1RevisionCount) {
        return static_cast<UINT8>(kIoHubSteppingSeries1SubFamily1First + i);
      }
      break;
    }
    case HubList::Series1SubFamily2:
      if (revision == t.Series1SubFamily2Revision) return kIoHubSteppingSeries1SubFamily2;
      break;
    case HubList::Series2: {
      // Revision 0x10 is at position 3 and gives class 35 + 3 = 38.
      const UINTN i = IndexOf(t.Series2Revisions, revision);
      if (i < kIoHubSeries2RevisionCount) {
        return static_cast<UINT8>(kIoHubSteppingSeries2First + i);
      }
      break;
    }
    case HubList::None:
      break;
  }
  // Reached for an unlisted device id, but also for a known hub with an unlisted revision, so this
  // answer alone does not mean that the hub is unsupported.
  return kIoHubSteppingUnknown;
}

// Series and sub-family of each device-id list, in HubList order.
struct ListAnswers {
  UINT8 Series;
  // Sub-family 1 occurs in both series, so this value identifies a hub only together with Series.
  UINT8 SubFamily;
};
constexpr ListAnswers kListAnswers[] = {
    {kIoHubSeries1, kIoHubSubFamily1},              // Series1SubFamily1
    {kIoHubSeries1, kIoHubSubFamily2},              // Series1SubFamily2
    {kIoHubSeries2, kIoHubSubFamily1},              // Series2
    {kIoHubSeriesUnknown, kIoHubSubFamilyUnknown},  // None
};
// Catches a missing or surplus row, but not two rows in the wrong order.
static_assert(sizeof(kListAnswers) / sizeof(kListAnswers[0]) ==
              static_cast<UINTN>(HubList::None) + 1);

// The answer is stored whatever it is; a reader that finds the initial value (the
// store did not persist, or the answer is the initial value) looks again.
UINT8 CachedListAnswer(UINT32* cache, UINT32 initial, UINT8 ListAnswers::*field) {
  // `initial` must be the value the cache variable was defined with; any other value found there
  // is returned as the answer without a PCI read.
  if (*cache != initial) return static_cast<UINT8>(*cache);
  const UINT8 answer =
      kListAnswers[static_cast<UINTN>(ClassifyDeviceId(ReadBridgeDeviceId()))].*field;
  XipCacheStore32(cache, answer);
  return answer;
}

}  // namespace

// Series and sub-family follow from the device id alone; only the supported check
// looks at the vendor id.
UINT8 GetIoHubSeries() {
  return CachedListAnswer(&gSeriesCache, kSeriesCacheInitial, &ListAnswers::Series);
}

UINT8 GetIoHubSubFamily() {
  return CachedListAnswer(&gSubFamilyCache, kSubFamilyCacheInitial, &ListAnswers::SubFamily);
}

UINT8 GetIoHubSteppingClass() {
  if (gSteppingCache != kSteppingCacheInitial) return static_cast<UINT8>(gSteppingCache);
  const UINT8 stepping = ComputeSteppingClass();
  // An unrecognised stepping is not remembered: the next caller looks again.
  if (stepping != kIoHubSteppingUnknown) XipCacheStore32(&gSteppingCache, stepping);
  return stepping;
}

UINT8 IsSupportedIoHub() {
  if (gSupportedCache != kSupportedCacheInitial) return gSupportedCache;
  UINT8 supported = 0;
  // The device id is read only when the vendor id matches.
  if (ReadBridgeVendorId() == kIoHubIdentityTable.VendorId &&
      ClassifyDeviceId(ReadBridgeDeviceId()) != HubList::None) {
    supported = 1;
  }
  // A negative answer is cached as well, unlike an unknown stepping.
  XipCacheStore8(&gSupportedCache, supported);
  return supported;
}

UINT8 GetIoHubRootPortCount() {
  const UINT8 series = GetIoHubSeries();
  const UINT8 subFamily = GetIoHubSubFamily();
  if (series == kIoHubSeries1 && subFamily == kIoHubSubFamily1) return 20;
  if (series == kIoHubSeries1 && subFamily == kIoHubSubFamily2) return 24;
  if (series == kIoHubSeries2) return 12;
  // An unknown hub reports no root ports, so callers need no separate error case.
  return 0;
}

UINT8 GetSecondaryLanePortCount() {
  switch (GetIoHubSeries()) {
    case kIoHubSeries1:
      return 8;
    case kIoHubSeries2:
      return 3;
    default:
      return 0;
  }
}
