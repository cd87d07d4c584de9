// One GPIO community of the hub, behind its port of the private-register window.
// Each pad group has ownership dwords (eight pads a dword, one nibble a pad; bits
// 0-1 of the nibble name the owner, 0 the host) that the host can only read, and a
// pair of configuration dwords per pad whose bit 0 drives the pad's output. The
// hub drops host writes to the configuration of a pad another agent owns. Other
// registers of the port are plain storage.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/devices/private_reg_window.h"
#include "sim/machine.h"

namespace sim {

struct GpioGroupLayout {
  uint16_t ownershipOffset;
  uint16_t padConfigOffset;
  unsigned padCount;
};

class GpioCommunity : public PrivatePortDevice {
 public:
  static constexpr unsigned kPadConfigBytes = 8;

  GpioCommunity(Machine& machine, uint8_t port, std::vector<GpioGroupLayout> groups);
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  void Preset(uint16_t offset, unsigned width, uint64_t value) override;
  uint64_t Peek(uint16_t offset, unsigned width) const override;

  uint8_t Port() const { return port_; }
  // Groups are numbered within the community, in offset order.
  size_t GroupCount() const { return groups_.size(); }
  // The board's pad ownership (writes the pad's nibble of its ownership dword).
  void SetOwner(unsigned group, unsigned pad, unsigned owner);
  unsigned Owner(unsigned group, unsigned pad) const;
  bool OutputLevel(unsigned group, unsigned pad) const;

  // What the pads were driven to, in order; and host writes the hub dropped.
  struct OutputChange {
    unsigned group, pad;
    bool level;
    uint64_t timePs;
  };
  std::vector<OutputChange> outputChanges;
  struct DroppedWrite {
    unsigned group, pad;
    uint64_t value;
  };
  std::vector<DroppedWrite> droppedWrites;

 private:
  struct PadRef {
    unsigned group, pad;
  };
  bool FindPadConfig(uint16_t offset, PadRef& out) const;
  bool IsOwnershipRegister(uint16_t offset) const;
  uint16_t OwnershipDword(unsigned group, unsigned pad) const;
  uint16_t PadConfigDword(unsigned group, unsigned pad) const;
  uint64_t Load(uint16_t offset, unsigned width) const;
  void Store(uint16_t offset, unsigned width, uint64_t value);

  Machine& machine_;
  uint8_t port_;
  std::string name_;
  std::vector<GpioGroupLayout> groups_;
  std::map<uint16_t, uint8_t> bytes_;
};

// The communities of a hub series (1 or 2) with the group layout that series has;
// other series have none.
struct GpioCommunityLayout {
  uint8_t port;
  std::vector<GpioGroupLayout> groups;
};
std::vector<GpioCommunityLayout> GpioCommunitiesOfSeries(unsigned series);

}  // namespace sim
