/*
 * Passes a configuration from one run of the executable to the next through a sealed memory file.
 * secureConfig picks the half by the environment variable: the first run goes through
 * createHandOverFile and encodeConfig to execve, the second through receiveConfig, which checks
 * the descriptor, reads, decodes and finally shreds. The two runs share nothing but the inherited
 * descriptor and the variable naming it, so the seals, the name prefix and the field names written
 * by one half must match what the other half checks. The decoding helpers report bad types by
 * throwing, and decodeConfig turns that into a Result.
 */
#include "cmd/zvk-agent/handover.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <msgpack.hpp>
#include <vector>

#include "cmd/zvk-agent/errno_error.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

extern char** environ;

namespace zvk::launcher {
namespace {

constexpr std::string_view kTypeName = "Config";
constexpr std::string_view kProcFdPrefix = "/proc/self/fd/";
// A hand-over record is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRecordSize = 1 << 20;

using Packer = msgpack::packer<msgpack::sbuffer>;

// The record's fields in their order, as the type description lists them.
constexpr std::string_view kFields[] = {"Name",       "Address", "RequestForwarding",
                                        "HYOK",       "Token",   "LogLevel",
                                        "LogJSON",    "DataDir", "CacheDir",
                                        "AutoUpdate", "Single",  "OpenTelemetry",
                                        "Accept",     "Hooks",   "BrokerAllowPlaintext"};

// The header carries the length in bytes, so the text needs no terminator and may contain zero
// bytes.
void PackText(Packer& p, std::string_view s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Counts and writes the non-zero fields of the record.
template <class Emit>
void ForEachSetField(const config::Config& c, Emit&& emit) {
  // The value is handed over as a callback rather than written here, so that one caller can merely
  // count the fields while another packs them.
  auto text = [&](std::string_view name, const std::string& v) {
    if (!v.empty()) emit(name, [&](Packer& p) { PackText(p, v); });
  };
  auto flag = [&](std::string_view name, bool v) {
    if (v) emit(name, [&](Packer& p) { p.pack_true(); });
  };
  text("Name", c.Name);
  text("Address", c.Address);
  flag("RequestForwarding", c.RequestForwarding);
  flag("HYOK", c.HYOK);
  text("Token", c.Token);
  text("LogLevel", c.LogLevel);
  flag("LogJSON", c.LogJSON);
  text("DataDir", c.DataDir);
  text("CacheDir", c.CacheDir);
  text("AutoUpdate", c.AutoUpdate);
  flag("Single", c.Single);
  flag("BrokerAllowPlaintext", c.BrokerAllowPlaintext);
  // Presence alone decides here: settings that exist but are empty are packed as an empty map, and
  // DecodeValue then still creates them on the other side.
  if (c.OpenTelemetry) {
    const config::OpenTelemetryConfig& o = *c.OpenTelemetry;
    emit("OpenTelemetry", [&](Packer& p) {
      uint32_t n = (o.Address.empty() ? 0 : 1) + (o.CertFile.empty() ? 0 : 1);
      p.pack_map(n);
      if (!o.Address.empty()) PackText(p, "Address"), PackText(p, o.Address);
      if (!o.CertFile.empty()) PackText(p, "CertFile"), PackText(p, o.CertFile);
    });
  }
  text("Accept", c.Accept);
  if (!c.Hooks.empty()) {
    emit("Hooks", [&](Packer& p) {
      p.pack_map(static_cast<uint32_t>(c.Hooks.size()));
      // A hook with a zero Timeout is still written, as its name and an empty map, so the receiver
      // learns that the hook exists.
      for (const auto& [name, hook] : c.Hooks) {
        PackText(p, name);
        p.pack_map(hook.Timeout != 0 ? 1 : 0);
        if (hook.Timeout != 0) PackText(p, "Timeout"), p.pack_int64(hook.Timeout);
      }
    });
  }
}

// The returned view points into the unpacked object and is valid only as long as that object is;
// copy it to keep it.
std::string_view Key(const msgpack::object& o) {
  if (o.type != msgpack::type::STR) throw msgpack::type_error();
  return {o.via.str.ptr, o.via.str.size};
}

// Throws on a value of the wrong type, possibly after some fields of `c` have been assigned, so
// the caller must pass a record it can discard. If a key occurs twice, the later value wins. A
// field added to ForEachSetField needs a branch here too, or it is silently dropped.
void DecodeValue(config::Config& c, const msgpack::object& value) {
  if (value.type != msgpack::type::MAP) throw msgpack::type_error();
  for (uint32_t i = 0; i < value.via.map.size; ++i) {
    const std::string_view key = Key(value.via.map.ptr[i].key);
    const msgpack::object& v = value.via.map.ptr[i].val;
    if (key == "Name") {
      v.convert(c.Name);
    } else if (key == "Address") {
      v.convert(c.Address);
    } else if (key == "RequestForwarding") {
      v.convert(c.RequestForwarding);
    } else if (key == "HYOK") {
      v.convert(c.HYOK);
    } else if (key == "Token") {
      v.convert(c.Token);
    } else if (key == "LogLevel") {
      v.convert(c.LogLevel);
    } else if (key == "LogJSON") {
      v.convert(c.LogJSON);
    } else if (key == "DataDir") {
      v.convert(c.DataDir);
    } else if (key == "CacheDir") {
      v.convert(c.CacheDir);
    } else if (key == "AutoUpdate") {
      v.convert(c.AutoUpdate);
    } else if (key == "Single") {
      v.convert(c.Single);
    } else if (key == "BrokerAllowPlaintext") {
      v.convert(c.BrokerAllowPlaintext);
    } else if (key == "Accept") {
      v.convert(c.Accept);
    } else if (key == "OpenTelemetry") {
      if (v.type != msgpack::type::MAP) throw msgpack::type_error();
      // Existing settings are kept and only the members present in the map are overwritten, unlike
      // hooks, which are replaced as a whole.
      if (!c.OpenTelemetry) c.OpenTelemetry.emplace();
      for (uint32_t j = 0; j < v.via.map.size; ++j) {
        const std::string_view k = Key(v.via.map.ptr[j].key);
        if (k == "Address") {
          v.via.map.ptr[j].val.convert(c.OpenTelemetry->Address);
        } else if (k == "CertFile") {
          v.via.map.ptr[j].val.convert(c.OpenTelemetry->CertFile);
        }
      }
    } else if (key == "Hooks") {
      if (v.type != msgpack::type::MAP) throw msgpack::type_error();
      for (uint32_t j = 0; j < v.via.map.size; ++j) {
        const std::string name(Key(v.via.map.ptr[j].key));
        const msgpack::object& h = v.via.map.ptr[j].val;
        if (h.type != msgpack::type::MAP) throw msgpack::type_error();
        // Starts from a fresh hook, so a Timeout missing from the record does not inherit the one
        // already in `c`.
        config::Hook hook;
        for (uint32_t k = 0; k < h.via.map.size; ++k) {
          if (Key(h.via.map.ptr[k].key) == "Timeout") h.via.map.ptr[k].val.convert(hook.Timeout);
        }
        c.Hooks[name] = hook;
      }
    }
    // Fields this launcher does not know are skipped.
  }
}

// The descriptor named by a hand-over path "/proc/self/fd/<n>".
Result<int> HandOverDescriptor(std::string_view path) {
  auto bad = [&] {
    return Fail(fmt::format("{} is not a configuration hand-over descriptor", Quote(path)));
  };
  if (!path.starts_with(kProcFdPrefix)) return bad();
  std::string_view digits = path.substr(kProcFdPrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // The whole rest of the path must be one number: "9x" stops at the "x", an empty rest has no
  // digits and a huge number sets ec. Negative numbers and the standard streams 0 to 2 fall under
  // the last test.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || fd <= 2) {
    return bad();
  }
  // Only an inherited anonymous memory file that the first run created and sealed qualifies.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errno("fstat", path, errno));
  char link[PATH_MAX];
  // For a memory file the link reads like "/memfd:secure-config-4321 (deleted)", which is why only
  // its start is compared below. If readlink fails, the target is empty and the prefix test
  // rejects it.
  ssize_t n = ::readlink(fmt::format("{}{}", kProcFdPrefix, fd).c_str(), link, sizeof(link) - 1);
  const std::string_view target(link, n > 0 ? static_cast<size_t>(n) : 0);
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // The test for seals < 0 has to come before the mask: fcntl returns -1 on failure, and -1 has
  // all bits set, so it would pass the mask comparison.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      !target.starts_with(fmt::format("/memfd:{}", kHandOverPrefix)) || seals < 0 ||
      (seals & (F_SEAL_GROW | F_SEAL_SEAL)) != (F_SEAL_GROW | F_SEAL_SEAL)) {
    return bad();
  }
  return fd;
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errno("fstat", path, errno));
  // The size is checked before the buffer is allocated, which bounds the allocation at 1 MiB.
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > kMaxRecordSize) {
    return Fail(fmt::format("{} is too large", path));
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t off = 0;
  while (off < data.size()) {
    // Reads at explicit offsets because the descriptor shares its file position with the run that
    // wrote the record, and that position stands at the end of the data. A plain read would return
    // nothing.
    ssize_t n = ::pread(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read", path, errno));
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  // Fewer bytes than fstat promised are possible if the file shrank meanwhile; the zero padding
  // must not reach the decoder.
  data.resize(off);
  return data;
}

// Overwrites the memory file with zeros and frees its pages.
Result<void> ShredDescriptor(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(Errorf("failed to stat file {}: {}", Quote(path), Errno("fstat", path, errno)));
  }
  const std::vector<char> zeros(static_cast<size_t>(st.st_size), '\0');
  size_t off = 0;
  while (off < zeros.size()) {
    // Overwriting stays within the current size, so F_SEAL_GROW does not forbid it. Explicit
    // offsets are needed here as well, since the shared position is at the end.
    ssize_t n = ::pwrite(fd, zeros.data() + off, zeros.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Fail(Errorf("failed zeroing file {}: {}", Quote(path), Errno("write", path, errno)));
    }
    off += static_cast<size_t>(n);
  }
  // Shrinking to zero works because createHandOverFile does not set F_SEAL_SHRINK.
  if (::ftruncate(fd, 0) != 0) {
    return Fail(Errorf("failed zeroing file {}: {}", Quote(path), Errno("truncate", path, errno)));
  }
  // Linux releases the descriptor even when close reports EINTR, so that case counts as closed and
  // must not be retried.
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(Errorf("failed deleting file {}: {}", Quote(path), Errno("close", path, errno)));
  }
  return {};
}

// Creates `dir` and its missing parents with mode 0700.
Result<void> MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", dir, ENOTDIR));
  }
  const std::string parent = pathx::Dir(dir);
  // Recursion climbs until it meets an existing directory or the top of the path, then creates the
  // levels on the way back. Comparing parent with dir stops it where a path is its own parent.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto ok = MkdirAll(parent); !ok) return ok;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have created the directory between the stat above and this mkdir; that
    // is success as long as it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", dir, err));
  }
  return {};
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Fail(Errno("readlink", "/proc/self/exe", errno));
  // readlink does not terminate the buffer, so the length comes from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<std::string> encodeConfig(const config::Config& cfg) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_array(2);
  // The type description: the record's name and its fields.
  p.pack_map(2);
  PackText(p, "type"), PackText(p, kTypeName);
  PackText(p, "fields");
  p.pack_array(static_cast<uint32_t>(std::size(kFields)));
  for (std::string_view f : kFields) PackText(p, f);
  // The value.
  uint32_t n = 0;
  // MessagePack puts the number of entries ahead of a map, so the fields are counted in one pass
  // and written in a second. Both passes must visit the same fields, or the header would not match
  // the content.
  ForEachSetField(cfg, [&](std::string_view, auto&&) { ++n; });
  p.pack_map(n);
  ForEachSetField(cfg, [&](std::string_view name, auto&& value) {
    PackText(p, name);
    value(p);
  });
  return std::string(buf.data(), buf.size());
}

Result<void> decodeConfig(config::Config& cfg, std::string_view data) {
  try {
    // The limits make the unpacker refuse oversized lengths instead of allocating for them. They
    // also bind the encoder: kFields, with 15 names now, and every map, hooks included, must stay
    // within 64 entries.
    const msgpack::unpack_limit limit(/*array=*/64, /*map=*/64, /*str=*/kMaxRecordSize,
                                      /*bin=*/0, /*ext=*/0, /*depth=*/8);
    std::size_t off = 0;
    msgpack::object_handle oh =
        msgpack::unpack(data.data(), data.size(), off, nullptr, nullptr, limit);
    if (off != data.size()) return Fail("extra data after the record");
    const msgpack::object& o = oh.get();
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 2) {
      return Fail("not a type description and a value");
    }
    const msgpack::object& desc = o.via.array.ptr[0];
    if (desc.type != msgpack::type::MAP) return Fail("bad type description");
    bool named = false;
    for (uint32_t i = 0; i < desc.via.map.size; ++i) {
      // Only the type name is checked. The field list is not compared, since fields are matched by
      // key.
      if (Key(desc.via.map.ptr[i].key) == "type") {
        named = desc.via.map.ptr[i].val.type == msgpack::type::STR &&
                Key(desc.via.map.ptr[i].val) == kTypeName;
      }
    }
    if (!named) return Fail("the record is not a Config");
    // Decode into a copy so that a failure leaves the record as it was.
    config::Config out = cfg;
    DecodeValue(out, o.via.array.ptr[1]);
    cfg = std::move(out);
    return {};
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<int> createHandOverFile(const config::Config& cfg) {
  const std::string name = fmt::format("{}{}", kHandOverPrefix, ::getpid());
  // MFD_CLOEXEC is left out on purpose: the descriptor has to stay open across execve.
  int fd = ::memfd_create(name.c_str(), MFD_ALLOW_SEALING);
  if (fd < 0) {
    return Fail(Errorf("failed creating temp file: {}", Errno("memfd_create", name, errno)));
  }
  ::fchmod(fd, 0600);
  auto enc = encodeConfig(cfg);
  if (!enc) {
    ::close(fd);
    return Fail(Errorf("failed encoding config: {}", enc.error()));
  }
  size_t off = 0;
  while (off < enc->size()) {
    ssize_t n = ::write(fd, enc->data() + off, enc->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = Errno("write", name, errno);
      ::close(fd);
      return Fail(Errorf("failed writing token file: {}", err));
    }
    off += static_cast<size_t>(n);
  }
  // Growing and further sealing are ruled out: this also marks the file as a hand-over file.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    Error err = Errno("fcntl", name, errno);
    ::close(fd);
    return Fail(Errorf("failed writing token file: {}", err));
  }
  return fd;
}

// Shredding comes last, so a descriptor that is refused or a record that does not decode is left
// unchanged. If shredding itself fails, `cfg` has already been replaced.
Result<void> receiveConfig(config::Config& cfg, std::string_view path) {
  auto fd = HandOverDescriptor(path);
  if (!fd) return Fail(Errorf("failed reading config file: {}", fd.error()));
  auto data = ReadAll(*fd, path);
  if (!data) return Fail(Errorf("failed reading config file: {}", data.error()));
  if (auto ok = decodeConfig(cfg, *data); !ok) {
    return Fail(Errorf("failed decoding config: {}", ok.error()));
  }
  if (auto ok = ShredDescriptor(*fd, path); !ok) {
    return Fail(Errorf("failed shredding file: {}", ok.error()));
  }
  return {};
}

Result<void> secureConfig(config::Config& cfg, const std::string& argv0) {
  const std::string key(kConfigPathEnv);
  const char* v = std::getenv(key.c_str());
  // Copied before unsetenv, since the pointer from getenv may not remain valid once the
  // environment changes.
  const std::string path = v ? v : "";
  ::unsetenv(key.c_str());
  if (!path.empty()) return receiveConfig(cfg, path);

  if (auto ok = MkdirAll(cfg.DataDir); !ok) {
    return Fail(Errorf("failed creating data dir: {}", ok.error()));
  }
  auto exe = ExecutablePath();
  if (!exe) return Fail(Errorf("failed getting executable path: {}", exe.error()));
  auto fd = createHandOverFile(cfg);
  if (!fd) return Fail(fd.error());
  const std::string fd_path = fmt::format("{}{}", kProcFdPrefix, *fd);
  ::setenv(key.c_str(), fd_path.c_str(), 1);

  // execve discards stdio buffers with the old process image, so pending output has to be written
  // out first.
  std::fflush(nullptr);
  char* const argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
  ::execve(exe->c_str(), argv, environ);
  // Reached only if execve failed. errno is saved at once because the cleanup calls below can
  // overwrite it.
  const int err = errno;
  (void)ShredDescriptor(*fd, fd_path);
  ::unsetenv(key.c_str());
  return Fail(Errorf("execve failed: {}", Errno("execve", *exe, err)));
}

}  // namespace zvk::launcher
