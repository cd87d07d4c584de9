// The hub's SMBus host controller: PCI function 0:31.4 (I/O base at +0x20, I/O
// decode in the command register, host configuration at +0x40 whose bit 0 enables
// the host) and its 32 I/O registers, with a transaction engine that runs each
// started transaction against the slave devices on the bus.
//
// A start sets busy (host status bit 0); after `busyPolls` reads of the host status
// the transaction ends with exactly one of completion (bit 1), device error (bit 2:
// no acknowledge, or a PEC mismatch, which also sets auxiliary status bit 0) or bus
// error (bit 3), or it never ends. An I2C read hands the bytes over one at a time
// (byte done, bit 7); the host clears byte done to take the next, and the byte that
// follows a clear made with the last-byte bit (control bit 5) set is the final one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/devices/pci_function.h"
#include "sim/machine.h"

namespace sim {

// Protocol codes of host control bits 2-4, as the register holds them.
enum class SmbusProtocol : uint8_t {
  Quick = 0x00,
  Byte = 0x04,
  ByteData = 0x08,
  WordData = 0x0C,
  ProcessCall = 0x10,
  Block = 0x14,
  I2cRead = 0x18,
  BlockProcessCall = 0x1C,
};
const char* SmbusProtocolName(SmbusProtocol protocol);

struct SmbusRequest {
  SmbusProtocol protocol;
  uint8_t address;  // 7-bit
  bool read;        // bit 0 of the address byte
  uint8_t command;  // host command (I2C read: host data 1)
  std::vector<uint8_t> dataOut;
  bool pec;
  // I2C read: bytes the host asks for so far (the device streams them).
  unsigned index = 0;
};

struct SmbusReply {
  bool ack = true;
  bool pecError = false;
  std::vector<uint8_t> dataIn;
};

class SmbusSlave {
 public:
  virtual ~SmbusSlave() = default;
  virtual bool Answers(uint8_t address) const = 0;
  virtual SmbusReply Transact(const SmbusRequest& request) = 0;
};

// One finished (or abandoned) transaction as the bus saw it.
struct SmbusTransaction {
  enum class Result { Completed, DeviceError, PecError, BusError, NeverCompleted };
  SmbusProtocol protocol;
  uint8_t address;
  bool read;
  uint8_t command;
  std::vector<uint8_t> dataOut, dataIn;
  bool pec;
  unsigned start;  // 1 for the first start of this controller
  Result result;
};

class SmbusHost : public RegisterFile {
 public:
  static constexpr uint32_t kBytes = 32;
  static constexpr uint32_t kStatus = 0x00, kControl = 0x02, kCommand = 0x03, kAddress = 0x04;
  static constexpr uint32_t kData0 = 0x05, kData1 = 0x06, kBlockData = 0x07;
  static constexpr uint32_t kAuxStatus = 0x0C, kAuxControl = 0x0D;
  static constexpr uint32_t kNotifyStatus = 0x10, kNotifyAddress = 0x14;
  static constexpr uint32_t kNotifyDataLow = 0x16, kNotifyDataHigh = 0x17;
  static constexpr uint8_t kBusy = 1u << 0, kDone = 1u << 1, kDeviceError = 1u << 2;
  static constexpr uint8_t kBusError = 1u << 3, kInUse = 1u << 6, kByteDone = 1u << 7;
  static constexpr uint8_t kLastByte = 1u << 5, kStart = 1u << 6;

  explicit SmbusHost(Machine& machine);
  void AddSlave(SmbusSlave& slave) { slaves_.push_back(&slave); }
  // Host enable (0:31.4+0x40 bit 0), as the configuration function reports it.
  std::function<bool()> hostEnabled;

  // Timing and faults a test can set.
  unsigned busyPolls = 3;
  unsigned busErrorStarts = 0;   // the first this many starts end in bus error
  std::set<uint8_t> busErrorAddresses;  // every transaction to these ends in bus error
  bool neverCompletes = false;
  bool pecErrorOnce = false;     // the next PEC-checked transaction fails its PEC
  unsigned pecErrorStart = 0;    // the start with this number (1 = first) fails its PEC
  bool inUseSemaphore = false;   // a read that finds "in use" clear sets it
  unsigned i2cStallAfter = ~0u;  // an I2C read hands over this many bytes, then stalls

  // A host notify from a device: notify status bit 0, the device address and data.
  void PostHostNotify(uint8_t address, uint16_t data);

  std::vector<SmbusTransaction> transactions;
  unsigned Starts() const { return starts_; }
  uint64_t statusReads = 0;  // reads of host status (the access trace has a limit)
  // I2C read: the number of block-data reads made when the last-byte bit was set
  // and when it was cleared.
  std::vector<std::pair<unsigned, bool>> lastByteMarks;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Start();
  void Finish();
  void DeliverI2cByte();
  SmbusSlave* SlaveAt(uint8_t address) const;
  void SetStatus(uint8_t bits);

  Machine& machine_;
  std::vector<SmbusSlave*> slaves_;
  unsigned starts_ = 0;
  bool busy_ = false;
  unsigned pollsLeft_ = 0;
  SmbusRequest request_{};
  SmbusTransaction pending_{};
  uint8_t outcome_ = 0;  // status bit(s) the running transaction ends with
  bool pecFailed_ = false;
  std::vector<uint8_t> block_ = std::vector<uint8_t>(32, 0);
  unsigned blockIndex_ = 0;
  // I2C read state.
  bool i2cActive_ = false;
  bool i2cFinal_ = false;
  unsigned i2cBlockReads_ = 0;
  std::vector<uint8_t> i2cBytes_;
};

// 0:31.4.
class SmbusConfigFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kCommand = 0x04;
  static constexpr uint32_t kIoBar = 0x20;
  static constexpr uint32_t kHostConfig = 0x40;

  SmbusConfigFunction(Machine& machine, SmbusHost& host, uint16_t vendorId, uint16_t deviceId,
                      uint8_t revision);
  uint16_t IoBase() const;
  bool DecodeEnabled() const;
  // The state the earlier boot phase leaves: base, I/O decode, host enabled.
  void PowerOn(uint16_t ioBase, bool decode, uint8_t hostConfig);

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Remap();
  Machine& machine_;
  SmbusHost& host_;
  int claimedBase_ = -1;
};

// SPD EEPROMs at 0x50-0x57 (7-bit), 256 bytes a page, with the page select that
// every EEPROM on the bus obeys at 0x36 (page 0) and 0x37 (page 1). They answer
// byte reads at the page offset, receive-byte and I2C sequential reads; writes are
// refused (write-protected). Addresses in `nack` do not acknowledge.
class SpdEeproms : public SmbusSlave {
 public:
  static constexpr uint8_t kPage0 = 0x36, kPage1 = 0x37;
  std::map<uint8_t, std::vector<uint8_t>> images;  // by 7-bit address
  std::set<uint8_t> nack;
  unsigned page = 0;
  bool Answers(uint8_t address) const override;
  SmbusReply Transact(const SmbusRequest& request) override;

 private:
  std::map<uint8_t, unsigned> current_;  // address counter per EEPROM
};

// The address-resolution responder at the SMBus device default address 0x61.
class ArpResponder : public SmbusSlave {
 public:
  static constexpr uint8_t kDefaultAddress = 0x61;
  struct Device {
    std::vector<uint8_t> udid;  // 16 bytes, bus order; byte 0 capabilities
    uint8_t address;            // 7-bit, as the device holds it
    bool assigned = false;
    unsigned nackAssigns = 0;   // Assign Address attempts it refuses first
    unsigned assignsRefused = 0;
  };
  std::vector<Device> devices;
  unsigned udidByteCount = 17;  // Get UDID block count (fault tests: 16, 18, 20)
  bool addressBitZeroSet = false;  // byte 16 = addr << 1 | 1
  unsigned prepares = 0, getUdids = 0, assigns = 0;
  bool Answers(uint8_t address) const override { return address == kDefaultAddress; }
  SmbusReply Transact(const SmbusRequest& request) override;
};

// A device with scripted replies, for the protocol tests.
class ScriptedSmbusDevice : public SmbusSlave {
 public:
  explicit ScriptedSmbusDevice(uint8_t address) : address_(address) {}
  bool nack = false;
  bool pecError = false;
  std::vector<uint8_t> reply;  // bytes of every read or process call
  std::vector<SmbusRequest> received;
  bool Answers(uint8_t address) const override { return address == address_; }
  SmbusReply Transact(const SmbusRequest& request) override;

 private:
  uint8_t address_;
};

}  // namespace sim
