// The names simboot prints beside the numbers the module and the SPD bytes carry:
// DRAM and module types of an SPD image, step statuses, step-table rows and the
// progress codes the module posts.
#pragma once

#include <cstdint>
#include <string>

namespace simboot {

// SPD byte 2, by its own value ("unknown" for a value no layout defines).
const char* DramTypeName(uint8_t typeByte);
// SPD byte 3 bits 3:0, read in the layout the type byte selects.
const char* ModuleTypeName(uint8_t typeByte, uint8_t moduleType);
// "23 (StepNoUsableDimm)", or the bare number for a status without a name.
std::string StepStatusText(uint32_t status);
// The step function of a row of the step table.
const char* StepRowName(uint32_t row);
// The step or stage a progress code belongs to ("... (failed)" with the failure bit),
// empty for a code the module does not post.
std::string ProgressCodeText(uint16_t code);

}  // namespace simboot
