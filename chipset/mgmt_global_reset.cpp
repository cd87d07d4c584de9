/*
 * Sends the management controller a six-byte reset request and judges its reply, posting a
 * progress code at the start and another at whichever exit is taken. The steps run in a fixed
 * order: find the PPI, check the mode, send, check the reply. A failing step returns at once, so
 * nothing is sent unless the controller reports mode 0.
 */
#include "chipset/mgmt_global_reset.h"

#include "chipset/progress_code.h"
#include "mgmt_interface.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kCommandGlobalReset = 0x00000B00;
constexpr UINT32 kGlobalResetArgument = 0x0102;  // 16-bit word after the command
// The command dword plus the low two bytes of the second dword; the buffer's last two bytes are
// not part of the request.
constexpr UINT32 kRequestBytes = 6;
constexpr UINT32 kReplyBytes = 4;
constexpr UINT32 kModeAllowsGlobalReset = 0;

}  // namespace

EFI_STATUS MgmtRequestGlobalReset() {
  PostProgressCode(kProgressGlobalResetRequest);
  VOID* found = nullptr;
  if (EFI_ERROR(PeiLocatePpi(&kManagementMessagePpiGuid, 0, nullptr, &found))) {
    PostProgressCode(kProgressGlobalResetNoPpi);
    return EFI_NOT_FOUND;
  }
  const auto* ppi = static_cast<const ManagementMessagePpi*>(found);
  UINT32 mode = 0;
  if (EFI_ERROR(ppi->GetMode(&mode)) || mode != kModeAllowsGlobalReset) {
    PostProgressCode(kProgressGlobalResetWrongMode);
    return EFI_UNSUPPORTED;
  }
  // Request and reply share this buffer: buffer[0] holds the command before the call and is read
  // as the reply status after it.
  UINT32 buffer[2] = {kCommandGlobalReset, kGlobalResetArgument};
  UINT32 received = kReplyBytes;
  const EFI_STATUS status =
      ppi->SendAndReceive(kMgmtOwnCommandFunction, buffer, kRequestBytes, &received,
                          kMgmtOwnHostAddress, kMgmtOwnControllerAddress);
  if (EFI_ERROR(status)) {
    PostProgressCode(kProgressGlobalResetSendFailed);
    return status;
  }
  // A reply without its status dword would leave the request's own command in place.
  if ((buffer[0] & kMgmtReplyStatusMask) != 0 || received < kReplyBytes) {
    PostProgressCode(kProgressGlobalResetRefused);
    return EFI_DEVICE_ERROR;
  }
  PostProgressCode(kProgressGlobalResetSent);
  return status;
}
