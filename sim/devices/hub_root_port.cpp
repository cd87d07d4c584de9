/*
 * Works out the link state from the virtual clock when status is read, instead of storing it.
 * Clearing link disable records the time at which the link returns, and later reads compare the
 * clock with it. That time starts at 0, so a trained link is active from the beginning.
 */
#include "sim/devices/hub_root_port.h"

namespace sim {

HubRootPortFunction::HubRootPortFunction(Machine& machine, std::string name, uint16_t vendorId,
                                         uint16_t deviceId, HubRootPortLink link)
    : PciConfigFunction(std::move(name), vendorId, deviceId), machine_(machine), link_(link) {
  SetReadOnly(kLinkStatus, 2, 0xFFFF);
}

bool HubRootPortFunction::LinkActive() const {
  if (!link_.trained || disabled_) return false;
  return machine_.Clock().NowPs() >= upAtPs_;
}

void HubRootPortFunction::OnWrite(uint64_t offset, unsigned width, uint64_t before,
                                  uint64_t written) {
  (void)before, (void)written;
  if (offset > kLinkControl || offset + width <= kLinkControl) return;
  const bool disable = (Peek(kLinkControl, 1) & kLinkDisable) != 0;
  if (disable && !disabled_) ++disableWrites_;
  if (!disable && disabled_) {
    // kNever is copied, not added: the sum would wrap to just before now and the link would come
    // up.
    upAtPs_ = link_.retrainPs == HubRootPortLink::kNever ? HubRootPortLink::kNever
                                                          : machine_.Clock().NowPs() + link_.retrainPs;
  }
  disabled_ = disable;
}

uint64_t HubRootPortFunction::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  // The active bit is bit 5 of status byte +0x53; the stored status stays 0.
  constexpr uint64_t kActiveByte = kLinkStatus + 1;
  if (offset > kActiveByte || offset + width <= kActiveByte || !LinkActive()) return stored;
  // A 2-byte read at 0x52 gets 0x20 << 8 = 0x2000; a byte read at 0x53 gets 0x20.
  return stored | (uint64_t{kLinkActive >> 8} << (8 * (kActiveByte - offset)));
}

}  // namespace sim
