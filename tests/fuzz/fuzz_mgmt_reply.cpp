// The management controller's replies are outside input: a controller with other
// firmware, or a faulty one, can put any packet headers and payloads in the host's
// buffer. The input is one byte choosing what the host does (ask for the lane-table
// version, ask whether a reset is needed, send the memory-initialization-done command,
// receive a message into a buffer of a given size, or send a message and receive the
// reply), then the controller's answer as packets: a header dword, a payload dword
// count and that many dwords. Buffers hold exactly the size given to the call, so a
// reply copied past them is caught. Each input starts on a reset interface.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_functions.h"
#include "mgmt/mgmt_transport.h"
#include "sim/harness.h"
#include "tests/fuzz/fuzz_state.h"

namespace {

struct State {
  sim::Harness harness{sim::DefaultBoard()};
  fuzz::BoardState board{harness};
  State() {
    harness.Prepare();
    // Long pauses: a wait that runs to its bound takes few simulated accesses.
    harness.machine().costs.pausePs = 1'000'000'000;
    harness.InstallMasterBootModePpi();
    harness.InstallPolicy();
    if (EFI_ERROR(MgmtConfigureFunctions()) || EFI_ERROR(MgmtInstallMessagePpi())) __builtin_trap();
    board.Mark();
  }
  sim::MgmtWindow& window() { return *harness.platform().mgmt->window(0); }
};

uint32_t Dword(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  state->board.Rewind();
  if (size < 2) return 0;
  sim::MgmtWindow& window = state->window();
  window.replies.clear();
  MgmtMsgResetInterface(0);
  const uint8_t action = data[0] % 5;
  const UINT32 bufferBytes = static_cast<UINT32>(data[1]) * 4;

  sim::MgmtReply reply;
  for (size_t at = 2; at + 5 <= size;) {
    sim::MgmtPacket packet{Dword(data + at), {}};
    const size_t count = data[at + 4];
    at += 5;
    for (size_t i = 0; i < count && at + 4 <= size; ++i, at += 4) packet.payload.push_back(Dword(data + at));
    reply.packets.push_back(std::move(packet));
  }
  if (reply.packets.empty()) reply.none = true;

  switch (action) {
    case 0: {
      window.replies.push_back(reply);
      UINT16 version = 0;
      MgmtGetLaneTableVersion(&version);
      break;
    }
    case 1: {
      window.replies.push_back(reply);
      UINT8 needed = 0;
      MgmtQueryResetNeeded(&needed);
      break;
    }
    case 2: {
      window.replies.push_back(reply);
      UINT8 doneAction = 0;
      MgmtSendMemoryInitDoneCommand(0x13001234, &doneAction);
      break;
    }
    case 3: {
      if (!reply.none) window.QueueReply(reply);
      // Exactly the bytes given (none at all is a valid empty buffer).
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferBytes]);
      UINT32 length = bufferBytes;
      const EFI_STATUS status =
          MgmtMsgReceive(0, 0, reinterpret_cast<UINT32*>(buffer.get()), &length);
      if (!EFI_ERROR(status) && length > bufferBytes) __builtin_trap();
      break;
    }
    case 4: {
      window.replies.push_back(reply);
      // The request is the lane-table version query; the reply comes back in place.
      const UINT32 bytes = bufferBytes < 4 ? 4 : bufferBytes;
      std::unique_ptr<uint8_t[]> bufferBytesOwned(new uint8_t[bytes]);
      auto* buffer = reinterpret_cast<UINT32*>(bufferBytesOwned.get());
      buffer[0] = 0x000001F2;
      UINT32 length = bytes;
      const EFI_STATUS status = MgmtMsgSendAndReceive(0, buffer, 4, &length, 0, 7);
      if (!EFI_ERROR(status) && length > bytes) __builtin_trap();
      break;
    }
  }
  return 0;
}
