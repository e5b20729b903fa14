/*
 * Keeps one program-wide transport, written once and read without a lock; the release store and
 * acquire load ensure that a reader who sees the pointer sees the finished object.
 */
#include "lib/plugin/grpc_transport.h"

#include <atomic>
#include <mutex>

namespace zvk::plugin::internal {
namespace {

std::once_flag installed_once;
std::atomic<const GRPCTransport*> installed{nullptr};

}  // namespace

void InstallGRPCTransport(GRPCTransport transport) {
  std::call_once(installed_once, [&] {
    // Lives as long as the program.
    installed.store(new GRPCTransport(std::move(transport)), std::memory_order_release);
  });
}

const GRPCTransport* InstalledGRPCTransport() { return installed.load(std::memory_order_acquire); }

}  // namespace zvk::plugin::internal
