// The platform TPM's command-response-buffer registers of locality 0 at 0xFED40000,
// and the chipset dword at 0xFED30800 whose bits 16-18 tell the firmware to hand a
// value to the TPM. An absent TPM is not claimed (its range reads all ones).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/device.h"
#include "sim/devices/mgmt_controller.h"

namespace sim {

struct TpmSettings {
  bool present = false;
  uint32_t localityState = 0x80;    // valid, no locality assigned
  unsigned localityGrantPolls = 2;  // state reads until a request is granted (kNeverPolls)
  bool idle = true;
  bool error = false;              // control status bit 0
  unsigned commandReadyPolls = 2;  // status reads until command-ready clears idle
  unsigned startBusyPolls = 3;     // start-register reads that show busy (kNeverPolls: stuck)
  uint32_t platformControl = 0;    // 0xFED30800
  // A TPM of the older interface form: the first byte is its access register, valid
  // (bit 7) after `validAfterReads` reads (kNeverPolls: never), bit 0 clear when a
  // secure environment was established.
  bool accessForm = false;
  unsigned validAfterReads = 0;
  bool established = false;
};

class TpmCrb : public Device {
 public:
  static constexpr uint32_t kBase = 0xFED40000;
  static constexpr uint32_t kBytes = 0x1000;
  static constexpr uint32_t kLocalityState = 0x00, kLocalityControl = 0x08, kControlRequest = 0x40,
                            kControlStatus = 0x44, kControlStart = 0x4C, kDataBuffer = 0x80;

  explicit TpmCrb(const TpmSettings& settings);
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  TpmSettings settings;
  uint32_t localityState;
  bool idle;
  struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
  };
  std::vector<Access> log;
  std::vector<uint32_t> dataWrites;

 private:
  std::string name_ = "tpm-crb";
  bool grantPending_ = false;
  unsigned grantCountdown_ = 0;
  bool commandReadyPending_ = false;
  unsigned commandReadyCountdown_ = 0;
  unsigned startBusyLeft_ = 0;
  bool started_ = false;
  unsigned accessReads_ = 0;
};

class TpmPlatformControl : public RegisterFile {
 public:
  static constexpr uint32_t kAddress = 0xFED30800;
  explicit TpmPlatformControl(uint32_t value) : RegisterFile("tpm-platform-control", 4) {
    Poke(0, 4, value);
  }
};

}  // namespace sim
