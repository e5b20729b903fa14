// Rates of value construction, element iteration, number parsing and printing, encodings,
// arithmetic, conversion and operator calls.
#include <benchmark/benchmark.h>

#include "lib/dynval/convert.h"
#include "lib/dynval/json.h"
#include "lib/dynval/msgpack.h"
#include "lib/dynval/operations.h"
#include "lib/dynval/value.h"

namespace zvk::dynval {
namespace {

// Attributes alternate by index: even ones hold the number i, odd ones a string, so n = 3 gives
// attr0 = 0, attr1 = "value 1" and attr2 = 2. The iteration and both round-trip benchmarks use
// this same mix.
Value MakeObject(int n) {
  std::vector<std::pair<std::string, Value>> attrs;
  for (int i = 0; i < n; ++i) {
    attrs.emplace_back("attr" + std::to_string(i),
                       i % 2 ? StringVal("value " + std::to_string(i)) : NumberIntVal(i));
  }
  return ObjectVal(std::move(attrs));
}

void BM_ConstructObject(benchmark::State& state) {
  // The object is rebuilt from nothing in each pass, so the time includes formatting the names and
  // strings as well as ObjectVal itself.
  for (auto _ : state) benchmark::DoNotOptimize(MakeObject(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConstructObject)->Arg(16)->Arg(256);

void BM_ConstructList(benchmark::State& state) {
  for (auto _ : state) {
    // The vector is moved into ListVal below, so each pass needs a new one; its growth by
    // push_back is part of the measured time.
    std::vector<Value> elems;
    for (int i = 0; i < state.range(0); ++i) elems.push_back(NumberIntVal(i));
    benchmark::DoNotOptimize(ListVal(std::move(elems)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConstructList)->Arg(1000);

void BM_Iterate(benchmark::State& state) {
  // Built before the loop, so that only the walk over the elements is timed.
  Value obj = MakeObject(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t n = 0;
    obj.ForEachElement([&](const Value&, const Value& v) {
      // The count depends on each visited value, which together with DoNotOptimize keeps the walk
      // from being removed as dead code.
      n += v.IsKnown();
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Iterate)->Arg(256);

void BM_ParseNumber(benchmark::State& state) {
  const char* texts[] = {"42", "0.1", "3.14159265358979", "-12345.678e-3", "1e21"};
  std::size_t i = 0;
  // Cycles through the texts, so the rate is an average over their forms; the 5 must match the
  // length of the array.
  for (auto _ : state) benchmark::DoNotOptimize(Number::Parse(texts[i++ % 5]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNumber);

void BM_PrintNumber(benchmark::State& state) {
  // The parse results are dereferenced unchecked, so each text here has to be a valid number. The
  // double nearest 0.3 is not exactly 0.3, unlike the decimal texts around it.
  std::vector<Number> nums = {*Number::Parse("42"), *Number::Parse("0.1"),
                              *Number::Parse("3.14159265358979"), Number::FromDouble(0.3),
                              *Number::Parse("1e21")};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(nums[i++ % nums.size()].String());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintNumber);

// Numbers far from 1 print tens of thousands of digits; the cost should grow about linearly with
// the digits printed, not with their square.
void BM_PrintExtremeNumber(benchmark::State& state) {
  const char* texts[] = {"1.2345e-10000", "1e-78000", "1.2345e78000"};
  Number n = *Number::Parse(texts[state.range(0)]);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = n.String();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  // Bytes add up over all iterations, so the rate is digits printed per second; linear cost shows
  // as a similar rate for the short and the long texts.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(texts[state.range(0)]);
}
// DenseRange includes both ends: 0, 1 and 2 index the three texts, so adding a text means raising
// the upper bound.
BENCHMARK(BM_PrintExtremeNumber)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Reading the same numbers back, as a configuration literal does before it is printed.
void BM_ParseExtremeNumber(benchmark::State& state) {
  const char* texts[] = {"1.2345e-10000", "1e-78000", "1.2345e78000"};
  for (auto _ : state) benchmark::DoNotOptimize(Number::Parse(texts[state.range(0)]));
  state.SetLabel(texts[state.range(0)]);
}
BENCHMARK(BM_ParseExtremeNumber)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_MsgpackRoundTrip(benchmark::State& state) {
  Value obj = MakeObject(64);
  for (auto _ : state) {
    // The dynamic type on both sides means the decoder gets no object type from the caller,
    // whereas the JSON benchmark passes the value's own type.
    auto b = MarshalMsgpack(obj, Type::Dynamic());
    benchmark::DoNotOptimize(UnmarshalMsgpack(*b, Type::Dynamic()));
  }
  // Must stay equal to the attribute count given to MakeObject above.
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MsgpackRoundTrip);

void BM_JSONRoundTrip(benchmark::State& state) {
  Value obj = MakeObject(64);
  for (auto _ : state) {
    auto j = MarshalJSON(obj, obj.Type());
    benchmark::DoNotOptimize(UnmarshalJSON(*j, obj.Type()));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_JSONRoundTrip);

void BM_Divide512(benchmark::State& state) {
  // A third has no finite binary or decimal expansion, so the division cannot end early on an
  // exact quotient.
  Number a = *Number::Parse("1"), b = *Number::Parse("3");
  for (auto _ : state) benchmark::DoNotOptimize(a.Quo(b));
}
BENCHMARK(BM_Divide512);

void BM_AddMixedExponents(benchmark::State& state) {
  // The operands lie about 320 decimal orders, or some 1062 binary places, apart, and their signs
  // differ.
  Number a = *Number::Parse("1e300"), b = *Number::Parse("-1.5e-20");
  for (auto _ : state) benchmark::DoNotOptimize(a.Add(b));
}
BENCHMARK(BM_AddMixedExponents);

void BM_ConvertTupleToList(benchmark::State& state) {
  std::vector<Value> elems;
  for (int i = 0; i < state.range(0); ++i) {
    // Numbers and strings alternate, so the tuple's element types differ and the conversion to a
    // list meets both kinds.
    elems.push_back(i % 2 ? StringVal(std::to_string(i)) : NumberIntVal(i));
  }
  Value t = TupleVal(std::move(elems));
  Type want = Type::List(Type::Dynamic());
  for (auto _ : state) benchmark::DoNotOptimize(Convert(t, want));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvertTupleToList)->Arg(256);

void BM_CallAdd(benchmark::State& state) {
  // Only one operand is marked, so the call is timed with a marked and an unmarked argument
  // together.
  Value a = NumberIntVal(2).WithMark(kSensitive), b = NumberIntVal(3);
  std::vector<Value> args{a, b};
  for (auto _ : state) benchmark::DoNotOptimize(AddFunc().Call(args));
}
BENCHMARK(BM_CallAdd);

}  // namespace
}  // namespace zvk::dynval

BENCHMARK_MAIN();
