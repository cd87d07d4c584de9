/*
 * Models an SMBus host's register block, the PCI function that maps it into I/O space, and several
 * slaves that can sit on the bus. A start bit makes Start build a request from the registers and
 * run the slave at once, but the outcome is held back: status reads count down, and Finish then
 * publishes it. An I2C read goes on from there byte by byte, each new byte waiting until software
 * has acknowledged the last. The block buffer index is shared by software accesses and the engine,
 * so the places that rewind it matter.
 */
#include "sim/devices/smbus_controller.h"

#include <algorithm>

namespace sim {

const char* SmbusProtocolName(SmbusProtocol protocol) {
  switch (protocol) {
    case SmbusProtocol::Quick: return "quick";
    case SmbusProtocol::Byte: return "byte";
    case SmbusProtocol::ByteData: return "byte data";
    case SmbusProtocol::WordData: return "word data";
    case SmbusProtocol::ProcessCall: return "process call";
    case SmbusProtocol::Block: return "block";
    case SmbusProtocol::I2cRead: return "I2C read";
    case SmbusProtocol::BlockProcessCall: return "block process call";
  }
  return "?";
}

SmbusHost::SmbusHost(Machine& machine) : RegisterFile("smbus", kBytes, 0x00), machine_(machine) {
  (void)machine_;
  // These rules bind software writes; the model changes the same bits through Poke.
  SetReadOnly(kStatus, 1, kBusy);
  SetWriteOneToClear(kStatus, 1, 0xFE);
  SetWriteOneToClear(kAuxStatus, 1, 0x01);
  SetWriteOneToClear(kNotifyStatus, 1, 0x01);
}

void SmbusHost::PostHostNotify(uint8_t address, uint16_t data) {
  // The register holds the address in bits 1-7, so 0x2C is stored as 0x58. A second notification
  // overwrites the first even if its status bit is still set.
  Poke(kNotifyAddress, 1, static_cast<uint8_t>(address << 1));
  Poke(kNotifyDataLow, 1, data & 0xFF);
  Poke(kNotifyDataHigh, 1, data >> 8);
  Poke(kNotifyStatus, 1, Peek(kNotifyStatus, 1) | 1);
}

SmbusSlave* SmbusHost::SlaveAt(uint8_t address) const {
  // If two slaves answer the same address, the first in the list gets the transaction.
  for (SmbusSlave* slave : slaves_) {
    if (slave->Answers(address)) return slave;
  }
  return nullptr;
}

void SmbusHost::SetStatus(uint8_t bits) {
  Poke(kStatus, 1, Peek(kStatus, 1) | bits);
}

uint64_t SmbusHost::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (offset == kControl) {
    blockIndex_ = 0;  // reading host control rewinds the block buffer
    return stored;
  }
  if (offset == kBlockData && width == 1) {
    // During an I2C read the byte comes from the register that DeliverI2cByte filled; the block
    // buffer and its index stay untouched.
    if (i2cActive_) {
      ++i2cBlockReads_;
      return stored;
    }
    const uint8_t byte = block_[blockIndex_ % block_.size()];
    ++blockIndex_;
    return byte;
  }
  if (offset != kStatus) return stored;
  ++statusReads;
  // The index counts bytes already delivered. With a limit of 3, bytes 0..2 arrive and the
  // countdown for byte 3 does not move. Finish delivers the first byte without this check.
  const bool stalled = i2cActive_ && request_.index >= i2cStallAfter;
  // A count of 0 means nothing is due, for example while a byte waits to be taken. With 3 polls,
  // the third status read completes the transaction and already returns the new status.
  if (busy_ && !neverCompletes && !stalled && pollsLeft_ > 0 && --pollsLeft_ == 0) {
    if (i2cActive_) {
      DeliverI2cByte();
    } else {
      Finish();
    }
  }
  const uint64_t value = Peek(kStatus, width);
  // The semaphore is set after the value was taken: the reader that finds it clear owns it, and
  // the next one sees it set.
  if (inUseSemaphore && (value & kInUse) == 0) SetStatus(kInUse);
  return value;
}

void SmbusHost::OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) {
  auto covers = [&](uint32_t reg) { return offset <= reg && offset + width > reg; };
  auto byteOf = [&](uint32_t reg) { return static_cast<uint8_t>(written >> (8 * (reg - offset))); };
  if (covers(kBlockData) && !i2cActive_) {
    block_[blockIndex_ % block_.size()] = byteOf(kBlockData);
    ++blockIndex_;
  }
  if (covers(kControl)) {
    const uint8_t control = byteOf(kControl);
    const uint8_t old = static_cast<uint8_t>(before >> (8 * (kControl - offset)));
    if (i2cActive_ && ((control ^ old) & kLastByte) != 0) {
      // Each mark pairs the new state of the bit with the number of data bytes software had read
      // by then.
      lastByteMarks.push_back({i2cBlockReads_, (control & kLastByte) != 0});
    }
    // The bit goes away even when Start refuses the request.
    Poke(kControl, 1, control & ~kStart);  // start clears itself
    if (control & kStart) Start();
  }
  if (covers(kStatus) && (byteOf(kStatus) & kByteDone) != 0 && i2cActive_ && busy_ &&
      pollsLeft_ == 0) {
    // The host took the byte in block data.
    if (i2cFinal_) {
      i2cActive_ = false;
      busy_ = false;
      Poke(kStatus, 1, (Peek(kStatus, 1) & ~kBusy) | kDone);
      transactions.push_back(pending_);
      return;
    }
    // The last-byte bit is looked at when a byte is acknowledged and makes the next byte the final
    // one. For three bytes, software sets it before acknowledging the second; acknowledging the
    // third then ends the transfer.
    if (Peek(kControl, 1) & kLastByte) i2cFinal_ = true;
    pollsLeft_ = busyPolls == 0 ? 1 : busyPolls;
  }
}

// A start while busy or with the host disabled is dropped and not counted. With no hostEnabled
// callback the host counts as enabled.
void SmbusHost::Start() {
  if (busy_ || (hostEnabled && !hostEnabled())) return;
  ++starts_;
  const uint8_t control = static_cast<uint8_t>(Peek(kControl, 1));
  const uint8_t addressByte = static_cast<uint8_t>(Peek(kAddress, 1));
  request_ = SmbusRequest{};
  request_.protocol = static_cast<SmbusProtocol>(control & 0x1C);
  // An address byte of 0xA1 means a read from address 0x50.
  request_.address = addressByte >> 1;
  request_.read = (addressByte & 1) != 0;
  // An I2C read takes its start offset from the second data register instead of the command
  // register.
  request_.command = static_cast<uint8_t>(
      Peek(request_.protocol == SmbusProtocol::I2cRead ? kData1 : kCommand, 1));
  request_.pec = (Peek(kAuxControl, 1) & 1) != 0;
  const uint8_t d0 = static_cast<uint8_t>(Peek(kData0, 1));
  const uint8_t d1 = static_cast<uint8_t>(Peek(kData1, 1));
  switch (request_.protocol) {
    case SmbusProtocol::ByteData:
      if (!request_.read) request_.dataOut = {d0};
      break;
    case SmbusProtocol::WordData:
      if (!request_.read) request_.dataOut = {d0, d1};
      break;
    case SmbusProtocol::ProcessCall:
      request_.dataOut = {d0, d1};
      break;
    case SmbusProtocol::Block:
      // A block read sends no data, while a block process call sends its buffer whatever the
      // direction bit says.
      if (request_.read) break;
      [[fallthrough]];
    case SmbusProtocol::BlockProcessCall:
      // The count in data 0 may exceed the buffer, so it is capped at the buffer's size.
      request_.dataOut.assign(block_.begin(), block_.begin() + std::min<size_t>(d0, block_.size()));
      break;
    default:
      break;
  }
  blockIndex_ = 0;
  pending_ = SmbusTransaction{request_.protocol, request_.address, request_.read, request_.command,
                              request_.dataOut, {}, request_.pec, starts_,
                              SmbusTransaction::Result::Completed};
  busy_ = true;
  i2cActive_ = false;
  i2cFinal_ = false;
  // The count must be at least 1, because 0 would stop the status reads from ever reaching
  // completion.
  pollsLeft_ = busyPolls == 0 ? 1 : busyPolls;
  SetStatus(kBusy);

  SmbusReply reply;
  // Injected bus errors come first, and the slave does not see those requests.
  if (starts_ <= busErrorStarts || busErrorAddresses.count(request_.address) != 0) {
    outcome_ = kBusError;
  } else if (SmbusSlave* slave = SlaveAt(request_.address)) {
    reply = slave->Transact(request_);
    if (!reply.ack) {
      outcome_ = kDeviceError;
    } else if (request_.pec && (reply.pecError || pecErrorOnce || starts_ == pecErrorStart)) {
      pecErrorOnce = false;
      outcome_ = kDeviceError;
      pecFailed_ = true;
    } else {
      outcome_ = kDone;
    }
  } else {
    outcome_ = kDeviceError;  // nobody acknowledged the address
  }
  pending_.dataIn = reply.dataIn;
  // Finish does not run while this flag is set, so the transaction is logged here, although the
  // slave has already acted on it.
  if (neverCompletes) {
    pending_.result = SmbusTransaction::Result::NeverCompleted;
    transactions.push_back(pending_);
  }
}

void SmbusHost::Finish() {
  using Result = SmbusTransaction::Result;
  const std::vector<uint8_t>& in = pending_.dataIn;
  // Bytes the slave did not supply read as 0xFF.
  auto at = [&](size_t i) -> uint8_t { return i < in.size() ? in[i] : 0xFF; };
  // A successful I2C read is not done yet: the busy bit stays set and the log entry waits until
  // OnWrite sees the final byte acknowledged.
  if (outcome_ == kDone && request_.protocol == SmbusProtocol::I2cRead) {
    i2cActive_ = true;
    i2cBytes_ = in;
    i2cBlockReads_ = 0;
    request_.index = 0;
    DeliverI2cByte();
    return;  // busy until the final byte is taken
  }
  busy_ = false;
  uint8_t status = static_cast<uint8_t>(Peek(kStatus, 1) & ~kBusy);
  if (outcome_ == kDone) {
    switch (request_.protocol) {
      case SmbusProtocol::Byte:
      case SmbusProtocol::ByteData:
        if (request_.read) Poke(kData0, 1, at(0));
        break;
      case SmbusProtocol::WordData:
      case SmbusProtocol::ProcessCall:
        if (request_.read || request_.protocol == SmbusProtocol::ProcessCall) {
          Poke(kData0, 1, at(0));
          Poke(kData1, 1, at(1));
        }
        break;
      case SmbusProtocol::Block:
      case SmbusProtocol::BlockProcessCall:
        if (request_.read || request_.protocol == SmbusProtocol::BlockProcessCall) {
          // Data 0 reports the slave's own count even if the buffer holds fewer bytes. The rest of
          // the buffer is zeroed, and the rewind lets the next data read return byte 0.
          Poke(kData0, 1, static_cast<uint8_t>(in.size()));
          std::fill(block_.begin(), block_.end(), 0);
          std::copy_n(in.begin(), std::min(in.size(), block_.size()), block_.begin());
          blockIndex_ = 0;
        }
        break;
      default:
        break;
    }
    pending_.result = Result::Completed;
  } else if (outcome_ == kBusError) {
    pending_.result = Result::BusError;
  } else {
    pending_.result = pecFailed_ ? Result::PecError : Result::DeviceError;
    // A PEC failure shows twice: as a device error in the status register and as bit 0 of the
    // auxiliary status.
    if (pecFailed_) Poke(kAuxStatus, 1, Peek(kAuxStatus, 1) | 1);
  }
  pecFailed_ = false;
  Poke(kStatus, 1, status | outcome_);
  transactions.push_back(pending_);
}

void SmbusHost::DeliverI2cByte() {
  const unsigned i = request_.index++;
  Poke(kBlockData, 1, i < i2cBytes_.size() ? i2cBytes_[i] : 0xFF);
  // Stops the countdown until software acknowledges the byte; OnWrite takes a zero here as the
  // sign that a byte is waiting.
  pollsLeft_ = 0;
  SetStatus(kByteDone);
}

SmbusConfigFunction::SmbusConfigFunction(Machine& machine, SmbusHost& host, uint16_t vendorId,
                                         uint16_t deviceId, uint8_t revision)
    : PciConfigFunction("smbus 0:31.4", vendorId, deviceId, revision), machine_(machine), host_(host) {
  // I/O BAR: bit 0 reads 1 (I/O space), bits 1-4 read 0 (32 bytes), bits 16-31 read 0.
  SetReadOnly(kIoBar, 4, 0xFFFF001F);
  Poke(kIoBar, 4, 1);
  // The host calls back into this object on each start, so this object must live as long as the
  // host is used.
  host_.hostEnabled = [this] { return (Peek(kHostConfig, 1) & 1) != 0; };
}

uint16_t SmbusConfigFunction::IoBase() const {
  return static_cast<uint16_t>(Peek(kIoBar, 4) & 0xFFE0);
}

bool SmbusConfigFunction::DecodeEnabled() const {
  return (Peek(kCommand, 2) & 1) != 0;
}

void SmbusConfigFunction::PowerOn(uint16_t ioBase, bool decode, uint8_t hostConfig) {
  Poke(kIoBar, 4, (ioBase & 0xFFE0u) | 1u);
  Poke(kCommand, 2, (Peek(kCommand, 2) & ~1u) | (decode ? 1u : 0u));
  Poke(kHostConfig, 1, hostConfig);
  // Must come last, as it reads the base and the decode bit set above.
  Remap();
}

void SmbusConfigFunction::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  const uint64_t end = offset + width;
  if ((offset < kCommand + 2 && end > kCommand) || (offset < kIoBar + 4 && end > kIoBar)) Remap();
}

void SmbusConfigFunction::Remap() {
  // The register already holds the new base, so the old range is released by the base remembered
  // when it was claimed; -1 means no claim. A base of 0 counts as unassigned and claims nothing.
  if (claimedBase_ >= 0) machine_.ReleaseIo(static_cast<uint32_t>(claimedBase_));
  claimedBase_ = -1;
  if (!DecodeEnabled() || IoBase() == 0) return;
  claimedBase_ = IoBase();
  machine_.ClaimIo(IoBase(), IoBase() + SmbusHost::kBytes - 1, host_);
}

bool SpdEeproms::Answers(uint8_t address) const {
  // The page-select addresses belong to no single module: they answer as soon as one image exists,
  // and the chosen page applies to all images.
  if (address == kPage0 || address == kPage1) return !images.empty();
  return images.count(address) != 0;
}

SmbusReply SpdEeproms::Transact(const SmbusRequest& r) {
  SmbusReply reply;
  if (r.address == kPage0 || r.address == kPage1) {
    // A read of a page-select address is acknowledged but leaves the page alone.
    if (!r.read) page = r.address == kPage1 ? 1 : 0;
    return reply;
  }
  if (nack.count(r.address) != 0) return SmbusReply{false, false, {}};
  const std::vector<uint8_t>& image = images.at(r.address);
  auto byteAt = [&](unsigned offset) -> uint8_t {
    // On page 1, offset 0x40 is image byte 320. Offsets wrap within the page, and bytes beyond a
    // short image read 0xFF.
    const size_t at = page * 256 + (offset & 0xFF);
    return at < image.size() ? image[at] : 0xFF;
  };
  unsigned& current = current_[r.address];
  switch (r.protocol) {
    case SmbusProtocol::Quick:
      return reply;
    case SmbusProtocol::Byte:
      if (r.read) {
        reply.dataIn = {byteAt(current)};
        current = (current + 1) & 0xFF;
      } else {
        current = r.command;  // sets the address counter
      }
      return reply;
    case SmbusProtocol::ByteData:
    case SmbusProtocol::WordData:
      if (!r.read) return SmbusReply{false, false, {}};  // write-protected
      reply.dataIn = {byteAt(r.command)};
      if (r.protocol == SmbusProtocol::WordData) reply.dataIn.push_back(byteAt(r.command + 1u));
      // A word read at 0xFF returns bytes 0xFF and 0x00 of the page and leaves the counter at 1.
      current = (r.command + static_cast<unsigned>(reply.dataIn.size())) & 0xFF;
      return reply;
    case SmbusProtocol::I2cRead:
      // Supplies a full page's worth from the start offset, since the request carries no length;
      // the host stops when software marks the last byte.
      for (unsigned i = 0; i < 256; ++i) reply.dataIn.push_back(byteAt(r.command + i));
      return reply;
    default:
      return SmbusReply{false, false, {}};
  }
}

// Walks devices through address assignment: prepare marks them all unassigned, get-UDID answers
// for one of them, and assign gives the device with the matching UDID its address. Anything else
// is refused.
SmbusReply ArpResponder::Transact(const SmbusRequest& r) {
  constexpr uint8_t kPrepareToArp = 0x01, kGetUdid = 0x03, kAssignAddress = 0x04;
  const SmbusReply nackReply{false, false, {}};
  if (r.protocol == SmbusProtocol::Byte && !r.read && r.command == kPrepareToArp) {
    ++prepares;
    if (devices.empty()) return nackReply;
    for (Device& d : devices) d.assigned = false;
    return SmbusReply{};
  }
  if (r.protocol == SmbusProtocol::Block && r.read && r.command == kGetUdid) {
    ++getUdids;
    // The first unassigned device in the list answers. Once it has its address the next one does,
    // and a refusal tells the host that none is left.
    auto it = std::find_if(devices.begin(), devices.end(), [](const Device& d) { return !d.assigned; });
    if (it == devices.end()) return nackReply;
    SmbusReply reply;
    reply.dataIn = it->udid;
    reply.dataIn.resize(16, 0);
    reply.dataIn.push_back(static_cast<uint8_t>(it->address << 1 | (addressBitZeroSet ? 1 : 0)));
    // The reply is 16 UDID bytes and an address byte, 17 in all; this then cuts or pads it to the
    // configured count.
    reply.dataIn.resize(udidByteCount, 0);
    return reply;
  }
  if (r.protocol == SmbusProtocol::Block && !r.read && r.command == kAssignAddress) {
    ++assigns;
    if (r.dataOut.size() != 17) return nackReply;
    for (Device& d : devices) {
      if (!std::equal(d.udid.begin(), d.udid.end(), r.dataOut.begin())) continue;
      // Refuses the first nackAssigns attempts for this device and accepts the next.
      if (d.assignsRefused < d.nackAssigns) {
        ++d.assignsRefused;
        return nackReply;
      }
      // The address travels in bits 1-7: 0xA0 assigns 0x50.
      d.address = r.dataOut[16] >> 1;
      d.assigned = true;
      return SmbusReply{};
    }
    return nackReply;
  }
  return nackReply;
}

SmbusReply ScriptedSmbusDevice::Transact(const SmbusRequest& request) {
  // Requests are logged before the answer is built, so refused ones appear too.
  received.push_back(request);
  SmbusReply reply;
  reply.ack = !nack;
  reply.pecError = pecError;
  if (request.read || request.protocol == SmbusProtocol::ProcessCall ||
      request.protocol == SmbusProtocol::BlockProcessCall) {
    // The local reply hides the member of the same name, hence this->.
    reply.dataIn = this->reply;
  }
  return reply;
}

}  // namespace sim
