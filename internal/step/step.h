// The step framework: a job's work as an ordered list of steps over one shared data record.
// After the first failure only the steps that declare themselves always-execute (clean-up and
// teardown) still run; every error is returned as one value. The framework logs, times and
// traces nothing itself.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::step {

class Step;
using Steps = std::vector<std::shared_ptr<Step>>;

// The record shared by the steps of one run. The steps agree among themselves on the keys and on
// the type stored under each. Not guarded: steps run one at a time.
class ProcessData {
 public:
  std::map<std::string, std::any, std::less<>> Data;

  // Stores `value` under `key`, replacing an earlier value, and returns this record.
  ProcessData& WithData(std::string key, std::any value) {
    Data.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }

  // The value under `key` when it holds a T, else null.
  template <class T>
  T* Get(std::string_view key) {
    auto it = Data.find(key);
    return it == Data.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Runs the steps in order over this record and returns the combined error (see Run).
  [[nodiscard]] std::optional<Error> Execute(const Steps& steps);
};

// A new record with an empty map.
inline std::shared_ptr<ProcessData> NewProcessData() { return std::make_shared<ProcessData>(); }

// What a step may declare about itself.
struct Options {
  // Run even after an earlier step has failed.
  bool AlwaysExecute = false;
};

class Step {
 public:
  virtual ~Step() = default;
  [[nodiscard]] virtual Result<void> Execute(ProcessData& data) = 0;
};

// A step that declares options. Its Options is asked before every decision to run it, failure
// or not, with the data as the preceding steps left it.
class StepWithOptions : public Step {
 public:
  virtual step::Options Options(ProcessData& data) = 0;
};

// Runs `steps` over a fresh record; returns the record and the combined error: absent when
// nothing failed, the one error itself when exactly one step failed, else an error list (its
// members flattened, in order).
std::pair<std::shared_ptr<ProcessData>, std::optional<Error>> Execute(const Steps& steps);

}  // namespace zvk::step
