// The operating system and processor architecture this program was built for, in the release
// vocabulary ("linux"; "amd64", "arm64", ...). Taken from the compiler's target macros, so a
// cross-compiled build names its target, not the machine that built it.
#pragma once

#include <string_view>

namespace zvk::platform {

// The operating system name ("linux").
constexpr std::string_view OS() {
#if defined(__linux__)
  return "linux";
#else
#error "unsupported operating system"
#endif
}

// The processor architectures of the release vocabulary, with the machine number a PE (Windows)
// executable header gives for each (0: none). The one place these names are spelled.
struct ArchName {
  std::string_view name;
  unsigned pe_machine;
};
inline constexpr ArchName kArchNames[] = {
    {"amd64", 0x8664}, {"arm64", 0xaa64}, {"386", 0x14c}, {"arm", 0x1c0}, {"loong64", 0x6264},
    {"riscv64", 0},    {"ppc64le", 0},    {"ppc64", 0},   {"s390x", 0},
};

// The processor architecture name this program was built for ("amd64", "arm64", ...).
constexpr std::string_view Arch() {
#if defined(__x86_64__)
  return kArchNames[0].name;
#elif defined(__aarch64__)
  return kArchNames[1].name;
#elif defined(__i386__)
  return kArchNames[2].name;
#elif defined(__arm__)
  return kArchNames[3].name;
#elif defined(__loongarch64)
  return kArchNames[4].name;
#elif defined(__riscv) && __riscv_xlen == 64
  return kArchNames[5].name;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return kArchNames[6].name;
#elif defined(__powerpc64__)
  return kArchNames[7].name;
#elif defined(__s390x__)
  return kArchNames[8].name;
#else
#error "unsupported processor architecture"
#endif
}

// The architecture name of a PE executable's machine number; "unknown" for any other.
constexpr std::string_view ArchOfPEMachine(unsigned machine) {
  for (const ArchName& a : kArchNames) {
    if (a.pe_machine != 0 && a.pe_machine == machine) return a.name;
  }
  return "unknown";
}

}  // namespace zvk::platform
