// Stable names for the cases of parameterised tests: a case's description turned into
// a test-name identifier ("12: DDR3 with E0" -> "S12DDR3WithE0"), so the names do not
// change between builds and a test runner can select them.
#pragma once

#include <cctype>
#include <string>

namespace testnames {

inline std::string CaseName(const char* what) {
  std::string name;
  bool upper = true;
  for (const char* p = what; *p != 0; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c)) {
      if (name.empty() && std::isdigit(c)) name += 'S';
      name += upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
      upper = false;
    } else {
      upper = true;
    }
  }
  return name.empty() ? "Case" : name;
}

// A generator for INSTANTIATE_TEST_SUITE_P over cases with a `what` description;
// the index keeps two cases of one description apart.
struct ByWhat {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return CaseName(info.param.what) + "_" + std::to_string(info.index);
  }
};

// A generator for cases with a `name` description that is unique within its table.
struct ByName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return CaseName(info.param.name);
  }
};

}  // namespace testnames
