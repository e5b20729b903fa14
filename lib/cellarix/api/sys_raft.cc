// Members of Sys for ACL policies, the plugin runtime catalog and raft storage.
#include "lib/cellarix/api/sys_raft.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/api/sys_internal.h"

namespace zvk::cellarix::api {
namespace {

using internal::Done;
using internal::JSONBody;

// The written form of RegisterPluginRuntimeInput: the type as its number.
struct RuntimeRegistration {
  // RegisterPluginRuntime fills these members by position, so their order must match its
  // initializer.
  std::uint32_t Type = 0;
  std::string OCIRuntime, CgroupParent;
  std::int64_t CPU = 0, Memory = 0;
  bool Rootless = false;
  static constexpr auto Fields() {
    using R = RuntimeRegistration;
    // Only the type lacks omitempty: a type of 0 is still written, while empty strings, zero
    // limits and a false Rootless are left out.
    return std::make_tuple(
        Field("Type", &R::Type, R"(json:"type")"),
        Field("OCIRuntime", &R::OCIRuntime, R"(json:"oci_runtime,omitempty")"),
        Field("CgroupParent", &R::CgroupParent, R"(json:"cgroup_parent,omitempty")"),
        Field("CPU", &R::CPU, R"(json:"cpu_nanos,omitempty")"),
        Field("Memory", &R::Memory, R"(json:"memory_bytes,omitempty")"),
        Field("Rootless", &R::Rootless, R"(json:"rootless,omitempty")"));
  }
};

// The envelope around a runtime. Data is optional so that a reply without "data" can be told from
// a runtime whose members are all empty.
struct RuntimeReply {
  std::optional<GetPluginRuntimeResponse> Data;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Data", &RuntimeReply::Data, R"(json:"data")"));
  }
};

// Escapes type and name separately, so that the only slashes in the result are those of the
// format. A part that EscapeName refuses ends the call before a request exists.
Result<std::string> RuntimePath(PluginRuntimeType type, const std::string& name) {
  auto t = internal::EscapeName(type.String());
  if (!t) return Fail(t.error());
  auto n = internal::EscapeName(name);
  if (!n) return Fail(n.error());
  return fmt::format("/v1/sys/plugins/runtimes/catalog/{}/{}", *t, *n);
}

// The result is already escaped, which is why callers wrap it in EscapedPath before handing it to
// NewRequest.
Result<std::string> PolicyPath(const std::string& name) {
  auto n = internal::EscapeName(name);
  if (!n) return Fail(n.error());
  return "/v1/sys/policies/acl/" + *n;
}

// A pipe without buffer between the snapshot copy and its check: Write returns once the reading
// side has taken every byte (or is closed), so the check sees each chunk as it passes.
class HandoffPipe {
 public:
  // Lends the chunk instead of copying it, so the caller's buffer must stay unchanged until this
  // returns. An empty chunk, or a closed reading side, lets it return at once.
  void Write(std::string_view chunk) {
    std::unique_lock lock(mu_);
    pending_ = chunk;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
    // Bytes are left here only if the reading side closed early. Dropping the view keeps the pipe
    // from pointing into a buffer the caller is about to reuse or free.
    pending_ = {};
  }
  // Fills `buf` from the chunk on offer; 0 once the writing side is closed (or the reading side).
  std::size_t Read(std::span<char> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
    // Bytes on offer are still handed out after the writing side closes, but closing the reading
    // side discards them.
    if (read_closed_ || pending_.empty()) return 0;
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.remove_prefix(n);
    // The writer is woken only when the chunk is used up: 10 bytes read through a 4-byte buffer go
    // as 4, 4 and 2, and only the last read releases Write.
    if (pending_.empty()) cv_.notify_all();
    return n;
  }
  // Must follow the last Write. Without it a reader that has used up everything would wait
  // forever.
  void CloseWrite() {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    cv_.notify_all();
  }
  // Frees a Write that is waiting and makes later ones return at once, so the writing side can
  // never hang on a reader that has gone.
  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // A view into the writer's buffer, valid only while Write waits; empty means nothing is on
  // offer. Guarded by mu_, like both flags.
  std::string_view pending_;
  bool write_closed_ = false, read_closed_ = false;
};

// 64 << 10 is 65536 bytes, the size of every buffer used for the snapshot copy and its check.
constexpr std::size_t kChunk = 64 << 10;

// The client data that libarchive passes back to ReadFromPipe. The pipe is borrowed; buf holds the
// block last handed out and must stay in place until the next read.
struct ArchiveSource {
  HandoffPipe* pipe;
  std::vector<char> buf = std::vector<char>(kChunk);
};

// Hands libarchive a pointer to the block and its length. A length of 0 means end of file to
// libarchive, which is just what Read returns once the pipe is closed.
la_ssize_t ReadFromPipe(struct archive*, void* data, const void** out) {
  auto* src = static_cast<ArchiveSource*>(data);
  *out = src->buf.data();
  return static_cast<la_ssize_t>(src->pipe->Read(src->buf));
}

// Walks the gzip-compressed tar stream in `pipe` up to "SHA256SUMS.sealed" and reads it whole;
// true when that entry reads without error and is not empty. Nothing is extracted.
bool CheckSnapshot(HandoffPipe& pipe) {
  ArchiveSource src{&pipe};
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool verified = false;
  if (archive_read_open(a, &src, nullptr, ReadFromPipe, nullptr) == ARCHIVE_OK) {
    struct archive_entry* entry = nullptr;
    // Anything but ARCHIVE_OK ends the walk, be it the end of the archive or damage, and leaves
    // verified false. Asking for the next header also skips the data of an entry that was passed
    // over.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      // libarchive lets uncompressed input through as well, so a plain tar would open; the filter
      // code is what tells it from gzip.
      if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) break;
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr || std::string_view(name) != "SHA256SUMS.sealed") continue;
      std::vector<char> buf(kChunk);
      std::size_t total = 0;
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buf.data(), buf.size())) > 0) {
        total += static_cast<std::size_t>(n);
      }
      // An entry of 100 bytes reads as 100 and then 0, which passes. An empty entry gives 0 at
      // once and fails on total; a damaged one ends with a negative n.
      verified = n == 0 && total > 0;
      break;
    }
  }
  archive_read_free(a);
  // Take the rest of the stream so that the copy never waits on a check that has ended.
  std::vector<char> sink(kChunk);
  while (pipe.Read(sink) > 0) {
  }
  pipe.CloseRead();
  return verified;
}

}  // namespace

Result<std::vector<std::string>> Sys::ListPoliciesWithContext(const Context& ctx) {
  // Built as a listing so that the wrap lookup sees one, then sent as a GET.
  Request r = c_->NewRequest("LIST", "/v1/sys/policies/acl");
  r.Method = "GET";
  auto data = DataOf(Send(ctx, std::move(r), {{"list", {"true"}}}, nullptr, true));
  if (!data) return Fail(data.error());
  std::vector<std::string> keys;
  // A reply without "keys" gives an empty list. When the member is there it is written back to
  // text and decoded, so a value that is not a list of strings is an error.
  if (auto it = data->find("keys"); it != data->end()) {
    auto text = it->second.Marshal();
    if (!text) return Fail(text.error());
    if (auto d = DecodeJSONText(std::move(*text), keys); !d) return Fail(d.error());
  }
  return keys;
}

Result<std::string> Sys::GetPolicyWithContext(const Context& ctx, const std::string& name) {
  auto path = PolicyPath(name);
  if (!path) return Fail(path.error());
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = NewRequest("GET", EscapedPath{*path});
  RawResponse raw = c_->rawRequestWithContext(c, r);
  internal::BodyCloser close{raw.resp.get()};
  // Tested before raw.err so that a missing policy reads as an empty string even when the 404 is
  // also reported as an error.
  if (raw.resp && raw.resp->StatusCode() == 404) return std::string();
  if (raw.err) return Fail(*raw.err);
  if (!raw.resp) return Fail("data from server response is empty");
  auto s = ParseSecret(raw.resp->Body());
  if (!s) return Fail(s.error());
  if (!*s || !(*s)->Data) return Fail("data from server response is empty");
  auto it = (*s)->Data->find("policy");
  if (it == (*s)->Data->end()) return Fail("no policy found in response");
  if (!it->second.IsString()) return Fail("policy in response is not a string");
  return std::string(it->second.AsString());
}

Result<void> Sys::PutPolicyWithContext(const Context& ctx, const std::string& name,
                                       const std::string& rules) {
  auto path = PolicyPath(name);
  if (!path) return Fail(path.error());
  // The rules travel as one JSON string and are not parsed here. Only the outcome counts, so Send
  // gets false where the calls that use the reply's text pass true.
  return Done(Send(ctx, NewRequest("PUT", EscapedPath{*path}), {},
                   JSONBody(JSONObject{{"policy", JSONString(rules)}}), false));
}

Result<void> Sys::DeletePolicyWithContext(const Context& ctx, const std::string& name) {
  auto path = PolicyPath(name);
  if (!path) return Fail(path.error());
  return Done(Send(ctx, NewRequest("DELETE", EscapedPath{*path}), {}, nullptr, false));
}

// Success has two forms: a runtime, or an empty optional when the reply carries no "data". Callers
// must check both levels.
Result<std::optional<GetPluginRuntimeResponse>> Sys::GetPluginRuntime(
    const Context& ctx, const GetPluginRuntimeInput& in) {
  auto path = RuntimePath(in.Type, in.Name);
  if (!path) return Fail(path.error());
  auto text = Send(ctx, NewRequest("GET", EscapedPath{*path}), {}, nullptr, true);
  if (!text) return Fail(text.error());
  RuntimeReply reply;
  if (auto d = DecodeJSONText(std::move(*text), reply); !d) return Fail(d.error());
  return std::move(reply.Data);
}

Result<void> Sys::RegisterPluginRuntime(const Context& ctx, const RegisterPluginRuntimeInput& in) {
  auto path = RuntimePath(in.Type, in.Name);
  if (!path) return Fail(path.error());
  // The type goes out twice, as text in the path and as its number here; the name stays in the
  // path.
  RuntimeRegistration body{in.Type.value, in.OCIRuntime, in.CgroupParent,
                           in.CPU,        in.Memory,     in.Rootless};
  return Done(Send(ctx, NewRequest("PUT", EscapedPath{*path}), {}, JSONBody(body), false));
}

Result<void> Sys::DeregisterPluginRuntime(const Context& ctx,
                                          const DeregisterPluginRuntimeInput& in) {
  auto path = RuntimePath(in.Type, in.Name);
  if (!path) return Fail(path.error());
  return Done(Send(ctx, NewRequest("DELETE", EscapedPath{*path}), {}, nullptr, false));
}

Result<std::optional<ListPluginRuntimesResponse>> Sys::ListPluginRuntimes(
    const Context& ctx, const ListPluginRuntimesInput* in) {
  // A null input lists everything, whereas an input with type 0 is refused before a request is
  // made.
  if (in != nullptr && in->Type.value == 0) {
    return Fail(fmt::format("{} is not a supported runtime type", Quote(in->Type.String())));
  }
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = c_->NewRequest("GET", "/v1/sys/plugins/runtimes/catalog");
  RawResponse raw = c_->rawRequestWithContext(c, r);
  internal::BodyCloser close{raw.resp.get()};
  // The transport error counts only when there is no response at all. With neither of the two, the
  // result is a success that holds nothing.
  if (!raw.resp) {
    if (raw.err) return Fail(*raw.err);
    return std::optional<ListPluginRuntimesResponse>();
  }
  // An error status is not final here: its body is read like any other.
  auto s = ParseSecret(raw.resp->Body());
  if (!s) return Fail(s.error());
  if (!*s || !(*s)->Data) return Fail("data from server response is empty");
  auto it = (*s)->Data->find("runtimes");
  if (it == (*s)->Data->end()) return Fail("data from server response does not contain runtimes");
  auto text = it->second.Marshal();
  if (!text) return Fail(text.error());
  std::vector<PluginRuntimeDetails> all;
  if (auto d = DecodeJSONText(std::move(*text), all, "mapstructure"); !d) return Fail(d.error());
  ListPluginRuntimesResponse out;
  if (in == nullptr) {
    out.Runtimes = std::move(all);
  } else {
    // The filter compares text, since the entries carry their type as a string. If nothing
    // matches, the result is an empty list, not an error.
    const std::string want = in->Type.String();
    for (auto& rt : all) {
      if (rt.Type == want) out.Runtimes.push_back(std::move(rt));
    }
  }
  return std::optional<ListPluginRuntimesResponse>(std::move(out));
}

Result<RaftJoinResponse> Sys::RaftJoinWithContext(const Context& ctx, const RaftJoinRequest& req) {
  auto text = Call(ctx, "POST", "/v1/sys/storage/raft/join", {}, JSONBody(req), true);
  if (!text) return Fail(text.error());
  RaftJoinResponse out;
  if (auto d = DecodeJSONText(std::move(*text), out); !d) return Fail(d.error());
  return out;
}

// Copies the body to the sink as it arrives while a second thread checks the same bytes. The
// verdict comes only after the last byte, so on an error the sink may already hold part or all of
// a snapshot, and the caller must discard it.
Result<void> Sys::RaftSnapshotWithContext(const Context& ctx, retryhttp::Writer& sink) {
  // No client time-out: a snapshot takes as long as it takes; the caller's context bounds it.
  Request r = c_->NewRequest("GET", "/v1/sys/storage/raft/snapshot");
  RawResponse raw = c_->rawRequestWithContext(ctx, r);
  internal::BodyCloser close{raw.resp.get()};
  if (raw.err) return Fail(*raw.err);
  if (!raw.resp) return Fail(ErrIncompleteSnapshot);

  HandoffPipe pipe;
  bool verified = false;
  // Declared after pipe and verified because the thread uses both: a jthread joins when destroyed,
  // and destruction runs in reverse order.
  std::jthread check([&] { verified = CheckSnapshot(pipe); });
  std::vector<char> buf(kChunk);
  std::optional<zvk::Error> failed;
  while (true) {
    auto n = raw.resp->Body().Read(buf);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    // Returns only when the check has let go of the chunk, so buf can be filled again on the next
    // turn. A check that ended early still drains the pipe, so this does not block.
    pipe.Write(chunk);
    if (auto w = sink.Write(chunk); !w) {
      failed = w.error();
      break;
    }
  }
  // Needed on both ways out of the loop, since the check waits for more bytes until it sees the
  // end.
  pipe.CloseWrite();
  if (failed) {
    pipe.CloseRead();
    return Fail(*failed);
  }
  // The thread writes verified without a lock; joining first is what makes reading it here well
  // defined.
  check.join();
  if (!verified) return Fail(ErrIncompleteSnapshot);
  return {};
}

// Like the snapshot, this is bounded by the caller's context alone. The source is handed over to
// the request, and force only selects the other path.
Result<void> Sys::RaftSnapshotRestoreWithContext(const Context& ctx,
                                                 std::shared_ptr<retryhttp::Reader> source,
                                                 bool force) {
  Request r = c_->NewRequest(
      "POST", force ? "/v1/sys/storage/raft/snapshot-force" : "/v1/sys/storage/raft/snapshot");
  r.Body = std::move(source);
  RawResponse raw = c_->rawRequestWithContext(ctx, r);
  internal::BodyCloser close{raw.resp.get()};
  if (raw.err) return Fail(*raw.err);
  return {};
}

// Background forms.
Result<std::vector<std::string>> Sys::ListPolicies() {
  return ListPoliciesWithContext(Background());
}
Result<std::string> Sys::GetPolicy(const std::string& n) {
  return GetPolicyWithContext(Background(), n);
}
Result<void> Sys::PutPolicy(const std::string& n, const std::string& rules) {
  return PutPolicyWithContext(Background(), n, rules);
}
Result<void> Sys::DeletePolicy(const std::string& n) {
  return DeletePolicyWithContext(Background(), n);
}
Result<RaftJoinResponse> Sys::RaftJoin(const RaftJoinRequest& req) {
  return RaftJoinWithContext(Background(), req);
}
// Runs under the background context and without the client time-out; use the context form when the
// copy has to be bounded or cancelled.
Result<void> Sys::RaftSnapshot(retryhttp::Writer& sink) {
  return RaftSnapshotWithContext(Background(), sink);
}
Result<void> Sys::RaftSnapshotRestore(std::shared_ptr<retryhttp::Reader> source, bool force) {
  return RaftSnapshotRestoreWithContext(Background(), std::move(source), force);
}

}  // namespace zvk::cellarix::api
