/*
 * Starts libgit2 once per process and turns its last failure into an Error.
 */
#include "lib/gitlib/gitlib.h"

#include <fmt/format.h>
#include <git2.h>

namespace zvk::gitlib {

void Init() {
  static const int once = [] { return git_libgit2_init(); }();
  (void)once;
}

Error LastError(int code) {
  const git_error* e = git_error_last();
  // An empty message counts as none, so the code is reported instead.
  if (e && e->message && *e->message) return Error(e->message);
  return Error(fmt::format("git library error {}", code));
}

}  // namespace zvk::gitlib
