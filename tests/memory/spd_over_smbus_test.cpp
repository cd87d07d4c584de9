// The board's SPD read operation reads each EEPROM through the SMBus host controller,
// as a platform's SMBus code would: every byte is a bus transaction, and a slot
// whose EEPROM does not answer, or whose bus keeps failing, reaches the memory
// inputs as an empty image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "memory/core/memory_inputs.h"
#include "memory/core/platform_callbacks.h"
#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::BoundContext;
using sim::SmbusProtocol;
using Result = sim::SmbusTransaction::Result;

struct Inputs : BoundContext {
  Inputs() : BoundContext(sim::DefaultBoard()) {
    graphics = memtest::FindBlock(harness.policyBytes(), kGraphicsConfigBlockGuid);
    IdentifyProcessor(get(), 0x0C0D0E20, 1);
  }
  void Load() {
    LoadMemoryInputs(BOOT_WITH_FULL_CONFIGURATION, FullBoot, get(), hostBridge, graphics,
                     memoryConfig, callbackBlock,
                     reinterpret_cast<const ConfigBlockContainerHeader*>(harness.policyBytes().data()));
  }
  sim::SmbusHost& host() { return *harness.platform().smbus; }
  sim::SpdEeproms& eeproms() { return *harness.platform().spdEeproms; }
  const UINT8* Image(unsigned ch, unsigned d) {
    return ctx->Inputs.Controller.Channels[ch].Dimms[d].SpdImage;
  }
  bool ImageIsZero(unsigned ch, unsigned d) {
    const UINT8* image = Image(ch, d);
    return std::all_of(image, image + kSpdImageBytes, [](UINT8 b) { return b == 0; });
  }
  ConfigBlockHeader* graphics = nullptr;
};

TEST(SpdOverSmbus, EveryByteIsAByteReadOnTheBusWithThePageSelectedFirst) {
  Inputs b;
  UINT8 image[kSpdImageBytes] = {};
  ReadSpdImage(b.get(), FullBoot, 0xA2, image);
  const auto& read = b.ops().spdReads.at(0);
  EXPECT_FALSE(read.busFault);
  const std::vector<uint8_t>& eeprom = b.harness.board().memoryCallbacks.spdImages.at(0xA2);
  EXPECT_EQ(std::memcmp(image, eeprom.data(), kSpdImageBytes), 0);
  const auto& log = b.host().transactions;
  ASSERT_EQ(log.size(), read.transactions);
  size_t byteReads = 0, pageSelects = 0;
  unsigned page = 0;
  for (const auto& t : log) {
    EXPECT_EQ(t.result, Result::Completed);
    if (t.address == 0x36 || t.address == 0x37) {
      ++pageSelects;
      page = t.address == 0x37 ? 1 : 0;
      continue;
    }
    EXPECT_EQ(t.address, 0x51);
    EXPECT_EQ(t.protocol, SmbusProtocol::ByteData);
    EXPECT_TRUE(t.read);
    EXPECT_EQ(t.dataIn.at(0), eeprom[page * 256 + t.command]);
    ++byteReads;
  }
  EXPECT_EQ(byteReads, 1 + read.bytesDelivered);  // the type byte first, then the ranges
  // Page 0 first, page 1 for the upper half, and the bus left on page 0.
  EXPECT_GE(pageSelects, 3u);
  EXPECT_EQ(log.front().address, 0x36);
  EXPECT_EQ(log.back().address, 0x36);
  EXPECT_EQ(b.eeproms().page, 0u);
}

TEST(SpdOverSmbus, ASlotThatDoesNotAnswerOrKeepsLosingTheBusReadsAsEmpty) {
  Inputs b;
  b.eeproms().nack.insert(0x51);         // slot 0.1: the EEPROM does not acknowledge
  b.host().busErrorAddresses = {0x52};   // slot 1.0: every attempt loses the bus
  b.Load();
  const auto& reads = b.ops().spdReads;
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_FALSE(reads[0].busFault);
  EXPECT_TRUE(reads[1].busFault);
  EXPECT_TRUE(reads[2].busFault);
  EXPECT_FALSE(reads[3].busFault);
  EXPECT_EQ(reads[1].bytesDelivered, 0u);
  EXPECT_EQ(reads[2].bytesDelivered, 0u);
  EXPECT_EQ(reads[2].transactions, 1u + 3u);  // page select, then three attempts
  EXPECT_FALSE(b.ImageIsZero(0, 0));
  EXPECT_TRUE(b.ImageIsZero(0, 1));
  EXPECT_TRUE(b.ImageIsZero(1, 0));
  EXPECT_FALSE(b.ImageIsZero(1, 1));
}

TEST(SpdOverSmbus, ABusErrorThatClearsIsRetried) {
  Inputs b;
  b.host().busErrorStarts = 2;  // the first two starts of the boot lose the bus
  UINT8 image[kSpdImageBytes] = {};
  ReadSpdImage(b.get(), FullBoot, 0xA0, image);
  EXPECT_FALSE(b.ops().spdReads.at(0).busFault);
  const std::vector<uint8_t>& eeprom = b.harness.board().memoryCallbacks.spdImages.at(0xA0);
  EXPECT_EQ(std::memcmp(image, eeprom.data(), kSpdImageBytes), 0);
}

}  // namespace
