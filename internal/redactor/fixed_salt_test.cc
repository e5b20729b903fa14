// A redactor with a fixed salt, for tests only: this file is built into the test program and
// never into the library.
#include "internal/redactor/redactor.h"

namespace zvk::redactor {

std::shared_ptr<redactor> NewRedactorWithSaltForTest(std::string salt) {
  return std::shared_ptr<redactor>(new redactor(std::move(salt)));
}

}  // namespace zvk::redactor
