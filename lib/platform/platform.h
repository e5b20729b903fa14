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

// The processor architecture name ("amd64", "arm64", "386", "arm", "loong64", "riscv64",
// "ppc64le", "ppc64", "s390x").
constexpr std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unsupported processor architecture"
#endif
}

}  // namespace zvk::platform
