// Text for the console and for test messages: GUID names, HOB descriptions.
#pragma once

#include <string>
#include <vector>

#include "pi/hob.h"

namespace sim {

std::string GuidToString(const EFI_GUID& guid);
// The name of a GUID the platform knows (PPIs, configuration blocks, HOBs), or its text.
std::string GuidName(const EFI_GUID& guid);
std::vector<const EFI_HOB_GENERIC_HEADER*> ListHobs(const void* hobList);
std::string DescribeHob(const EFI_HOB_GENERIC_HEADER* hob);
std::string Hex(uint64_t value, int digits = 0);

}  // namespace sim
