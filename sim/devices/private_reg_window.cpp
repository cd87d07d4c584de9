/*
 * Serves a register space addressed by port and offset, with the port in bits 16-23 of the key. An
 * access goes first to a device registered for that port; otherwise it uses a sparse byte store,
 * with optional hooks on reads and writes. Preset and Peek take the same split but bypass the
 * hooks and the flush counter.
 */
#include "sim/devices/private_reg_window.h"

namespace sim {

uint64_t PrivateRegWindow::Load(uint32_t key, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    auto it = bytes_.find(key + i);
    // Bytes that were never stored read as 0, so a partly written register still loads.
    if (it != bytes_.end()) value |= uint64_t{it->second} << (8 * i);
  }
  return value;
}

void PrivateRegWindow::Store(uint32_t key, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) bytes_[key + i] = static_cast<uint8_t>(value >> (8 * i));
}

PrivatePortDevice* PrivateRegWindow::PortDevice(uint32_t key) const {
  auto it = ports_.find(static_cast<uint8_t>(key >> 16));
  return it == ports_.end() ? nullptr : it->second;
}

uint64_t PrivateRegWindow::Read(uint64_t offset, unsigned width) {
  const auto key = static_cast<uint32_t>(offset);
  if (PrivatePortDevice* device = PortDevice(key)) return device->Read(key & 0xFFFF, width);
  // Only a full dword read counts as a flush, and only when no device owns the port.
  if (key == Key(kFlushPort, kFlushOffset) && width == 4) ++flushReads_;
  uint64_t value = 0;
  // A hook that returns false declines the read, and the stored bytes answer instead.
  if (readHook && readHook(static_cast<uint8_t>(key >> 16), static_cast<uint16_t>(key), width, &value))
    return value;
  return Load(key, width);
}

void PrivateRegWindow::Write(uint64_t offset, unsigned width, uint64_t value) {
  const auto key = static_cast<uint32_t>(offset);
  if (PrivatePortDevice* device = PortDevice(key)) return device->Write(key & 0xFFFF, width, value);
  // Stored before the hook runs, so a hook that looks at the register finds the new value.
  Store(key, width, value);
  if (writeHook) writeHook(static_cast<uint8_t>(key >> 16), static_cast<uint16_t>(key), width, value);
}

void PrivateRegWindow::Preset(uint8_t port, uint16_t offset, unsigned width, uint64_t value) {
  if (PrivatePortDevice* device = PortDevice(Key(port, 0))) return device->Preset(offset, width, value);
  Store(Key(port, offset), width, value);
}

uint64_t PrivateRegWindow::Peek(uint8_t port, uint16_t offset, unsigned width) const {
  if (PrivatePortDevice* device = PortDevice(Key(port, 0))) return device->Peek(offset, width);
  return Load(Key(port, offset), width);
}

bool PrivateRegWindow::Holds(uint8_t port, uint16_t offset) const {
  // Looks at one byte of the local store only; what a port device holds is not consulted.
  return bytes_.count(Key(port, offset)) != 0;
}

}  // namespace sim
