// The simulated hub parts: the 0:31.0 identity each one answers with.
#include "sim/board.h"

namespace sim {

namespace {

// A stepping number is an index into the revisions, so inserting an entry renumbers all the later
// ones.
struct HubPart {
  uint16_t deviceId;
  std::vector<uint8_t> steppingRevisions;  // in manufacturing order
};

const HubPart& PartOf(HubClass hubClass) {
  static const HubPart series1SubFamily1{0x1A00, {0x10, 0x11, 0x20, 0x21}};
  static const HubPart series1SubFamily2{0x1B03, {0x08}};
  static const HubPart series2{0x2A05, {0x00, 0x01, 0x02, 0x10}};
  static const HubPart unrecognised{0x3C00, {0x01}};
  switch (hubClass) {
    case HubClass::Series1SubFamily1:
      return series1SubFamily1;
    case HubClass::Series1SubFamily2:
      return series1SubFamily2;
    case HubClass::Series2:
      return series2;
    case HubClass::Unrecognised:
      // Leaves the switch for the shared return below, which also takes values outside the
      // enumeration.
      break;
  }
  return unrecognised;
}

// Reported for a stepping past the end of a part's list: stepping 1 of device 0x1B03, which lists
// one revision, gives 0xE0.
constexpr uint8_t kEngineeringSampleRevision = 0xE0;

}  // namespace

PciIdentity HubBridgeIdentity(HubClass hubClass, unsigned stepping) {
  const HubPart& part = PartOf(hubClass);
  const uint8_t revision = stepping < part.steppingRevisions.size()
                               ? part.steppingRevisions[stepping]
                               : kEngineeringSampleRevision;
  return PciIdentity{kSimVendorId, part.deviceId, revision};
}

// Compares with the same table HubBridgeIdentity answers from, so a changed device ID stays
// consistent between the two. The revision plays no part. 0 stands for another vendor or an
// unmatched device, the 0x3C00 part included.
unsigned HubSeriesOf(const PciIdentity& hubBridge) {
  if (hubBridge.vendorId != kSimVendorId) return 0;
  if (hubBridge.deviceId == PartOf(HubClass::Series1SubFamily1).deviceId ||
      hubBridge.deviceId == PartOf(HubClass::Series1SubFamily2).deviceId) {
    return 1;
  }
  return hubBridge.deviceId == PartOf(HubClass::Series2).deviceId ? 2 : 0;
}

}  // namespace sim
