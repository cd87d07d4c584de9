// Which I/O hub the board carries: series, sub-family and stepping class from the
// PCI identity of the hub's LPC bridge (0:31.0), whether the hub is supported, and
// the port counts that follow from the series. No other code reads the identity
// registers: every hub-dependent path asks these functions.
#pragma once

#include "pi/uefi_base.h"

// Identity registers of the LPC bridge 0:31.0.
constexpr UINT32 kIoHubBridgeDevice = 31;
constexpr UINT32 kIoHubBridgeFunction = 0;
constexpr UINT32 kPciVendorIdReg = 0x00;    // 16 bits
constexpr UINT32 kPciDeviceIdReg = 0x02;    // 16 bits
constexpr UINT32 kPciRevisionIdReg = 0x08;  // 8 bits

constexpr UINT8 kIoHubSeries1 = 1;
constexpr UINT8 kIoHubSeries2 = 2;
constexpr UINT8 kIoHubSeriesUnknown = 3;
constexpr UINT8 kIoHubSubFamily1 = 1;
constexpr UINT8 kIoHubSubFamily2 = 2;
constexpr UINT8 kIoHubSubFamilyUnknown = 3;
constexpr UINT8 kIoHubSteppingSeries1SubFamily1First = 1;  // 1..4 in revision-list order
constexpr UINT8 kIoHubSteppingSeries1SubFamily2 = 64;
constexpr UINT8 kIoHubSteppingSeries2First = 35;  // 35..38 in revision-list order
constexpr UINT8 kIoHubSteppingUnknown = 65;

constexpr UINTN kIoHubSeries1SubFamily1IdCount = 21;
constexpr UINTN kIoHubSeries1SubFamily2IdCount = 16;
constexpr UINTN kIoHubSeries2IdCount = 13;
constexpr UINTN kIoHubSeries1SubFamily1RevisionCount = 4;
constexpr UINTN kIoHubSeries2RevisionCount = 4;

// The hub parts this firmware knows.
struct IoHubIdentityTable {
  UINT16 VendorId;
  UINT16 Series1SubFamily1Ids[kIoHubSeries1SubFamily1IdCount];
  UINT16 Series1SubFamily2Ids[kIoHubSeries1SubFamily2IdCount];
  UINT16 Series2Ids[kIoHubSeries2IdCount];
  UINT8 Series1SubFamily1Revisions[kIoHubSeries1SubFamily1RevisionCount];
  UINT8 Series1SubFamily2Revision;
  UINT8 Series2Revisions[kIoHubSeries2RevisionCount];
};
extern const IoHubIdentityTable kIoHubIdentityTable;

UINT8 GetIoHubSeries();
UINT8 GetIoHubSubFamily();
UINT8 GetIoHubSteppingClass();
UINT8 IsSupportedIoHub();
UINT8 GetIoHubRootPortCount();
UINT8 GetSecondaryLanePortCount();
