// Parse throughput and peak memory of large generated configuration files.
//
// BM_RealisticConfig is the gate: a realistic configuration of about 4 MB (resources with
// templates, function calls, for-expressions, conditionals, nested and dynamic blocks, heredocs
// and long attribute/index chains) in the native syntax and the same configuration in the JSON
// syntax, with nlohmann-json reading that JSON as the yardstick. The three parses run interleaved,
// best of kRounds, in one run; the native and the JSON syntax must each read at least as many bytes
// per second as nlohmann-json ("ratio_native", "ratio_json" >= 1.0) and add at most kPeakBoundX
// bytes of peak memory per input byte ("peak_x_native", "peak_x_json"); the native parse is handed
// the source as a loader hands over the bytes it read. Peak memory is the growth
// of the peak resident set (VmHWM) of a forked child that makes one parse, after it gave back its
// free memory and reset its peak.
//
// The others: a simpler generated file, one mostly ASCII and one whose strings, comments and
// identifiers are mostly non-ASCII (MB/s, "peak_x" the peak memory one parse adds per input byte,
// "heap_x" the part of the result on the heap); the lexer alone; hostile files (1 MB of "$" in one
// attribute, or as the text of a template) within a memory bound; and long traversal chains,
// which must parse in linear time within kPeakBoundX bytes per input byte.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/spare_memory.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/vsksyntax/scan_tokens.h"

namespace {

constexpr size_t kSize = 4 << 20;

// Peak memory a parse may add, in bytes per input byte (configurations and chains alike).
constexpr double kPeakBoundX = 8;

// A realistic configuration of about `target` bytes in both syntaxes: the native text and the
// matching JSON-syntax document (expressions as "${...}" templates, blocks as nested objects).
struct Config {
  std::string native;
  std::string json;
};

// Appends `s` to a JSON string literal's content.
void JSONText(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

Config GenerateRealistic(size_t target) {
  Config c;
  std::string instances, groups, variables, locals, outputs;
  const char* kRegions[] = {"eu-west-1", "us-east-2", "ap-south-1"};
  for (int i = 0; c.native.size() < target; ++i) {
    const std::string n = std::to_string(i);
    std::string& nat = c.native;
    // One attribute: its native expression and its JSON value (a literal or a "${...}" text).
    auto attr = [](std::string& nat, std::string& js, std::string_view indent,
                   std::string_view name, std::string_view expr, std::string_view json_value) {
      nat += indent;
      nat += name;
      nat += " = ";
      nat += expr;
      nat += "\n";
      if (js.back() != '{') js += ",";
      js += "\"";
      js += name;
      js += "\": ";
      js += json_value;
    };
    auto tmpl = [](std::string_view expr) {
      std::string out = "\"${";
      JSONText(out, expr);
      return out + "}\"";
    };
    auto quoted = [](std::string_view text) {
      std::string out = "\"";
      JSONText(out, text);
      return out + "\"";
    };
    // A resource with nested and dynamic blocks.
    std::string js = "{";
    nat += "# web tier instance " + n + ", placed by region\n";
    nat += "resource \"cloud_instance\" \"web_" + n + "\" {\n";
    const std::string count = "var.instance_count > " + n + " ? var.instance_count : 1";
    attr(nat, js, "  ", "count", count, tmpl(count));
    const std::string name = "${var.prefix}-web-${count.index}-" + n;
    attr(nat, js, "  ", "name", "\"" + name + "\"", quoted(name));
    const std::string image = "lookup(var.images, var.region, \"img-" + n + "\")";
    attr(nat, js, "  ", "image", image, tmpl(image));
    const std::string type = "var.sizes[\"" + std::string(kRegions[i % 3]) + "\"].instance_type";
    attr(nat, js, "  ", "instance_type", type, tmpl(type));
    const std::string subnet = "data.remote_state.network.outputs.vpcs[0].subnets[" +
                               std::to_string(i % 7) + "].routes[1].table.id";
    attr(nat, js, "  ", "subnet_id", subnet, tmpl(subnet));
    attr(nat, js, "  ", "monitoring", "true", "true");
    attr(nat, js, "  ", "disk_size", std::to_string(20 + i % 100), std::to_string(20 + i % 100));
    const std::string tags = "merge(local.common_tags, {\n    Name = \"web-" + n +
                             "\"\n    Role = upper(\"frontend\")\n    Tier = \"${var.env}-" + n +
                             "\"\n  })";
    attr(nat, js, "  ", "tags", tags, tmpl(tags));
    const std::string sgs =
        "[for sg in module.security.groups : sg.id if sg.enabled && sg.tier == \"web\"]";
    attr(nat, js, "  ", "security_groups", sgs, tmpl(sgs));
    const std::string ports = "{ for p in var.ports : p.name => p.number * 2 + " + n + " }";
    attr(nat, js, "  ", "ports", ports, tmpl(ports));
    const std::string zones = "[\"" + std::string(kRegions[i % 3]) + "a\", \"" +
                              std::string(kRegions[(i + 1) % 3]) + "b\"]";
    attr(nat, js, "  ", "zones", zones,
         "[\"" + std::string(kRegions[i % 3]) + "a\", \"" + std::string(kRegions[(i + 1) % 3]) +
             "b\"]");
    const std::string data =
        "#!/bin/sh\necho \"${var.greeting} " + n + "\" > /tmp/hello\nexport REGION=${var.region}\n";
    nat += "  user_data = <<-EOT\n    #!/bin/sh\n    echo \"${var.greeting} " + n +
           "\" > /tmp/hello\n    export REGION=${var.region}\n  EOT\n";
    js += ",\"user_data\": " + quoted(data);
    nat += "\n  ebs_block_device {\n";
    js += ",\"ebs_block_device\": {";
    attr(nat, js, "    ", "device_name", "\"/dev/sdb\"", "\"/dev/sdb\"");
    attr(nat, js, "    ", "volume_size", std::to_string(100 + i), std::to_string(100 + i));
    const std::string kms = "coalesce(var.kms_key_id, data.keys.default[\"disk\"].arn)";
    attr(nat, js, "    ", "kms_key_id", kms, tmpl(kms));
    nat += "  }\n\n  dynamic \"ingress\" {\n";
    js += "},\"dynamic\": {\"ingress\": {";
    const std::string rules = "var.rules[\"web\"]";
    attr(nat, js, "    ", "for_each", rules, tmpl(rules));
    nat += "    content {\n";
    js += ",\"content\": {";
    attr(nat, js, "      ", "from_port", "ingress.value.from", tmpl("ingress.value.from"));
    attr(nat, js, "      ", "to_port", "ingress.value.to", tmpl("ingress.value.to"));
    const std::string cidr = "[cidrsubnet(var.vpc_cidr, 8, ingress.key + " + n + ")]";
    attr(nat, js, "      ", "cidr_blocks", cidr, tmpl(cidr));
    nat += "    }\n  }\n";
    js += "}}}";
    const std::string deps = "[cloud_vpc.main, module.network]";
    attr(nat, js, "  ", "depends_on", deps, "[\"cloud_vpc.main\", \"module.network\"]");
    nat += "}\n\n";
    js += "}";
    if (!instances.empty()) instances += ",\n";
    instances += "\"web_" + n + "\": " + js;

    if (i % 4 == 0) {
      // A security group whose rules come from a for-expression over a variable.
      js = "{";
      nat += "resource \"cloud_security_group\" \"sg_" + n + "\" {\n";
      const std::string sgname = "format(\"%s-sg-%03d\", var.prefix, " + n + ")";
      attr(nat, js, "  ", "name", sgname, tmpl(sgname));
      const std::string egress =
          "[for r in concat(var.egress_rules, local.default_egress) : {\n    from = r.from\n    "
          "to = r.to\n    cidr = r.cidr\n  } if r.enabled]";
      attr(nat, js, "  ", "egress", egress, tmpl(egress));
      const std::string vpc = "module.network.outputs.vpc_ids[" + std::to_string(i % 3) + "]";
      attr(nat, js, "  ", "vpc_id", vpc, tmpl(vpc));
      nat += "}\n\n";
      js += "}";
      if (!groups.empty()) groups += ",\n";
      groups += "\"sg_" + n + "\": " + js;

      // A variable with a default object, a local and an output.
      js = "{";
      nat += "variable \"settings_" + n + "\" {\n";
      attr(nat, js, "  ", "type", "map(object({ size = number, name = string }))",
           tmpl("map(object({ size = number, name = string }))"));
      attr(nat, js, "  ", "description", "\"Settings of group " + n + "\"",
           "\"Settings of group " + n + "\"");
      nat += "  default = {\n    primary = { size = " + n + ", name = \"primary\" }\n  }\n";
      js += ",\"default\": {\"primary\": {\"size\": " + n + ", \"name\": \"primary\"}}";
      nat += "}\n\n";
      js += "}";
      if (!variables.empty()) variables += ",\n";
      variables += "\"settings_" + n + "\": " + js;

      js = "{";
      nat += "locals {\n";
      const std::string local =
          "{ for k, v in var.settings_" + n + " : k => v.size > 10 ? \"large\" : \"small\" }";
      attr(nat, js, "  ", "sizes_" + n, local, tmpl(local));
      nat += "}\n\n";
      js += "}";
      if (!locals.empty()) locals += ",\n";
      locals += js;

      js = "{";
      nat += "output \"ids_" + n + "\" {\n";
      const std::string out = "cloud_instance.web_" + n + "[*].id";
      attr(nat, js, "  ", "value", out, tmpl(out));
      attr(nat, js, "  ", "sensitive", "false", "false");
      nat += "}\n\n";
      js += "}";
      if (!outputs.empty()) outputs += ",\n";
      outputs += "\"ids_" + n + "\": " + js;
    }
  }
  c.json = "{\"resource\": {\"cloud_instance\": {\n" + instances +
           "},\n\"cloud_security_group\": {\n" + groups + "}},\n\"variable\": {\n" + variables +
           "},\n\"locals\": [\n" + locals + "],\n\"output\": {\n" + outputs + "}}\n";
  return c;
}

// About `target` bytes of blocks with attributes of every common expression kind.
std::string Generate(size_t target, bool non_ascii) {
  const std::string word = non_ascii ? "größe_значение_値" : "value_name";
  const std::string text = non_ascii ? "Grüße, мир, 世界 — ünïcödé" : "hello, world and more";
  std::string out;
  for (int i = 0; out.size() < target; ++i) {
    const std::string n = std::to_string(i);
    out += "# " + text + " " + n + "\n";
    out += "resource \"" + word + "\" \"r" + n + "\" {\n";
    out += "  " + word + " = \"" + text + " ${var." + word + "[" + n + "]}\"\n";
    out += "  count   = " + n + " * 2 + 1.5\n";
    out += "  enabled = var.flag && length(local.items) > " + n + " ? true : false\n";
    out += "  tags    = { name = \"" + text + "\", index = " + n + ", list = [1, 2, 3] }\n";
    out += "  ids     = [for x in var.items : x.id if x.ok]\n";
    out += "  doc     = <<-EOT\n    " + text + "\n      " + word + " ${n}\n    EOT\n";
    out += "  nested {\n    path = module." + word + ".outputs[*].id\n  }\n";
    out += "}\n\n";
  }
  return out;
}

// The same blocks as a JSON document: objects, strings, numbers and arrays in the same places.
std::string GenerateJSON(size_t target) {
  const std::string word = "value_name";
  const std::string text = "hello, world and more";
  std::string out = "[\n";
  for (int i = 0; out.size() < target; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) out += ",\n";
    out += "{\"comment\": \"" + text + " " + n + "\",\n";
    out += " \"resource\": [\"" + word + "\", \"r" + n + "\"],\n";
    out += "  \"" + word + "\": \"" + text + " ${var." + word + "[" + n + "]}\",\n";
    out += "  \"count\": [" + n + ", 2, 1.5],\n";
    out += "  \"enabled\": {\"and\": [\"var.flag\", {\"gt\": [\"length(local.items)\", " + n +
           "]}], \"then\": true, \"else\": false},\n";
    out += "  \"tags\": {\"name\": \"" + text + "\", \"index\": " + n + ", \"list\": [1, 2, 3]},\n";
    out +=
        "  \"ids\": {\"for\": \"x\", \"in\": \"var.items\", \"value\": \"x.id\", \"if\": "
        "\"x.ok\"},\n";
    out += "  \"doc\": \"" + text + "\\n  " + word + " ${n}\\n\",\n";
    out += "  \"nested\": {\"path\": \"module." + word + ".outputs[*].id\"}}";
  }
  out += "\n]\n";
  return out;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or 0.
int64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The peak resident memory that fn adds, in bytes. fn runs in a child process that first gives
// back the free memory it inherited and resets its peak, so that earlier parses do not count.
int64_t PeakGrowth(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // What earlier parses left for reuse goes back too, as the core gives it back after a job.
    zvk::GiveBackSpareMemory();
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t base = StatusBytes("VmRSS");
    fn();
    const int64_t growth = StatusBytes("VmHWM") - base;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  int64_t growth = -1;
  if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return growth;
}

// Bytes the heap has handed out and not taken back (large blocks it maps included).
int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

void ParseOnce(const std::string& src) {
  auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
  benchmark::DoNotOptimize(file);
  benchmark::DoNotOptimize(diags);
}

// kind: 0 the simple ASCII file, 1 the simple non-ASCII one, 2 the realistic configuration.
void BM_ParseConfig(benchmark::State& state, int kind) {
  const std::string src = kind == 2 ? GenerateRealistic(kSize).native : Generate(kSize, kind == 1);
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["peak_x"] =
      static_cast<double>(PeakGrowth([&] { ParseOnce(src); })) / static_cast<double>(src.size());
  // Of a parse's result, what lives on the heap (its copy of the source included), as a multiple
  // of the input; the rest of the peak is mostly node arenas.
  const int64_t heap_base = HeapInUse();
  auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
  state.counters["heap_x"] =
      static_cast<double>(HeapInUse() - heap_base) / static_cast<double>(src.size());
}

// Lexing alone into one token list (tokens, plus the check for rejected tokens).
void BM_LexConfig(benchmark::State& state, bool non_ascii) {
  const std::string src = Generate(kSize, non_ascii);
  size_t count = 0;
  for (auto _ : state) {
    auto [tokens, diags] = zvk::vsk::vsksyntax::LexConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    count = tokens.size();
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// The tokenizer as the parser drives it: tokens in batches, without holding them all. kind as in
// BM_ParseConfig.
void BM_TokenStream(benchmark::State& state, int kind) {
  namespace vs = zvk::vsk::vsksyntax;
  const std::string src = kind == 2 ? GenerateRealistic(kSize).native : Generate(kSize, kind == 1);
  for (auto _ : state) {
    vs::tokenStream stream(src, "bench.vsk", zvk::vsk::InitialPos, vs::scanNormal);
    vs::Tokens batch;
    while (stream.Fill(&batch, 256)) {
      benchmark::DoNotOptimize(batch.back());
      batch.clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// The yardstick: nlohmann-json on a document of the same size and shape.
void BM_JSONParse(benchmark::State& state) {
  const std::string src = GenerateJSON(kSize);
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(src);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["peak_x"] = static_cast<double>(PeakGrowth(
                                 [&] { benchmark::DoNotOptimize(nlohmann::json::parse(src)); })) /
                             static_cast<double>(src.size());
}

// The gate (see the top of the file): the realistic configuration in both syntaxes against
// nlohmann-json on the matching JSON, interleaved, best of kRounds.
constexpr int kRounds = 7;
void BM_RealisticConfig(benchmark::State& state) {
  const Config config = GenerateRealistic(kSize);
  // The native parse is handed the bytes as a loader hands over what it read (the tree points into
  // them, no copy); the JSON parses read the same kind of buffer.
  const auto native_src = std::make_shared<const std::string>(config.native);
  auto parse_native = [&] {
    auto [file, diags] =
        zvk::vsk::vsksyntax::ParseConfig(native_src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  };
  auto parse_json = [&] {
    auto [file, diags] = zvk::vsk::json::Parse(config.json, "bench.vsk.json");
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  };
  auto parse_nlohmann = [&] { benchmark::DoNotOptimize(nlohmann::json::parse(config.json)); };
  // Seconds one call of fn takes.
  auto seconds = [](const auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double native = 1e9, json = 1e9, yardstick = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      native = std::min(native, seconds(parse_native));
      json = std::min(json, seconds(parse_json));
      yardstick = std::min(yardstick, seconds(parse_nlohmann));
    }
  }
  const auto native_bytes = static_cast<double>(config.native.size());
  const auto json_bytes = static_cast<double>(config.json.size());
  const double native_rate = native_bytes / native, json_rate = json_bytes / json,
               yardstick_rate = json_bytes / yardstick;
  state.counters["native_MBps"] = native_rate / 1e6;
  state.counters["json_MBps"] = json_rate / 1e6;
  state.counters["nlohmann_MBps"] = yardstick_rate / 1e6;
  state.counters["ratio_native"] = native_rate / yardstick_rate;
  state.counters["ratio_json"] = json_rate / yardstick_rate;
  const double peak_native = static_cast<double>(PeakGrowth(parse_native)) / native_bytes;
  const double peak_json = static_cast<double>(PeakGrowth(parse_json)) / json_bytes;
  state.counters["peak_x_native"] = peak_native;
  state.counters["peak_x_json"] = peak_json;
  state.counters["peak_x_nlohmann"] = static_cast<double>(PeakGrowth(parse_nlohmann)) / json_bytes;
  // The figures, also when the gate fails (Google Benchmark hides the counters of a failed run).
  std::fprintf(stderr,
               "realistic configuration: native %.1f MB/s, JSON syntax %.1f MB/s, nlohmann-json "
               "%.1f MB/s (ratios %.2f, %.2f); peak per input byte: native %.2f, JSON syntax "
               "%.2f, nlohmann-json %.2f\n",
               native_rate / 1e6, json_rate / 1e6, yardstick_rate / 1e6,
               native_rate / yardstick_rate, json_rate / yardstick_rate, peak_native, peak_json,
               state.counters["peak_x_nlohmann"].value);
  if (native_rate < yardstick_rate || json_rate < yardstick_rate) {
    state.SkipWithError("a syntax read the configuration slower than nlohmann-json");
  } else if (peak_native < 0 || peak_native > kPeakBoundX || peak_json < 0 ||
             peak_json > kPeakBoundX) {
    state.SkipWithError("a parse took more memory than allowed");
  }
}

// Many short texts parsed one after another (as the JSON syntax parses each of its strings as a
// template): the fixed cost of one parse.
void BM_ParseShortTemplates(benchmark::State& state) {
  for (auto _ : state) {
    auto [expr, diags] =
        zvk::vsk::vsksyntax::ParseTemplate("hello ${var.x}", "bench.vsk", zvk::vsk::InitialPos);
    benchmark::DoNotOptimize(expr);
  }
}

// 1 MB of "$" in one attribute: every one is an invalid character. The parse must stay within
// kHostileBound bytes of memory.
constexpr int64_t kHostileBound = 64 << 20;
void BM_HostileDollars(benchmark::State& state) {
  const std::string src = "a = " + std::string(1 << 20, '$') + "\n";
  size_t diags_count = 0;
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    diags_count = diags.size();
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  const int64_t peak = PeakGrowth([&] { ParseOnce(src); });
  state.counters["diags"] = static_cast<double>(diags_count);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  if (peak > kHostileBound) state.SkipWithError("a hostile file took more memory than allowed");
}

// 1 MB of "$" or "%" as the text of a template, in every place a template stands: a quoted
// string, a heredoc, an indented heredoc (one line, and many short lines), and a bare template.
// Each "$" is a piece of its own to the scanner; the parse must stay within kHostileBound bytes of
// memory.
void BM_HostileTemplate(benchmark::State& state, char c, int place) {
  const std::string text(1 << 20, c);
  std::string lines;
  for (size_t i = 0; lines.size() < text.size(); ++i) lines += "  " + std::string(i % 4, c) + "\n";
  std::string src;
  bool bare = false;
  switch (place) {
    case 0:
      src = "a = \"" + text + "\"\n";
      break;
    case 1:
      src = "a = <<EOT\n" + text + "\nEOT\n";
      break;
    case 2:
      src = "a = <<-EOT\n  " + text + "\n  EOT\n";
      break;
    case 3:
      src = "a = <<-EOT\n" + lines + "EOT\n";
      break;
    default:
      src = text;
      bare = true;
      break;
  }
  auto parse = [&] {
    if (bare) {
      auto [expr, diags] =
          zvk::vsk::vsksyntax::ParseTemplate(src, "bench.vsk", zvk::vsk::InitialPos);
      if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
      benchmark::DoNotOptimize(expr);
    } else {
      auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
      if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
      benchmark::DoNotOptimize(file);
    }
  };
  for (auto _ : state) parse();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  const int64_t peak = PeakGrowth(parse);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  if (peak > kHostileBound) {
    const std::string error =
        "a hostile template took " + std::to_string(peak >> 20) + " MB, more memory than allowed";
    state.SkipWithError(error.c_str());
  }
}

// One traversal of 2^18 constant index steps (x[0][0]...): its steps must cost memory in
// proportion to their number, within kHostileBound.
void BM_HostileIndexChain(benchmark::State& state) {
  std::string src = "a = x";
  for (int i = 0; i < (1 << 18); ++i) src += "[0]";
  src += "\n";
  for (auto _ : state) {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  const int64_t peak = PeakGrowth([&] { ParseOnce(src); });
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  if (peak > kHostileBound) state.SkipWithError("a hostile file took more memory than allowed");
}

// One traversal of `MB` megabytes of attribute steps (a = x.b.b...) or constant index steps
// (a = x[0][0]...), after a variable, after an attribute splat (a = x.*.b.b...) or after another
// expression (a = f().b.b...). The parse must
// take time in proportion to the length (compare the MB/s of the sizes) and at most kPeakBoundX
// bytes of memory per byte of input ("peak_x").
void BM_TraversalChain(benchmark::State& state, std::string_view head, std::string_view step) {
  const size_t target = static_cast<size_t>(state.range(0)) << 20;
  std::string text = "a = " + std::string(head);
  text.reserve(target + step.size() + 8);
  while (text.size() < target) text += step;
  text += "\n";
  // Handed over as a loader hands over what it read, as in BM_RealisticConfig.
  const auto src = std::make_shared<const std::string>(std::move(text));
  auto parse = [&] {
    auto [file, diags] = zvk::vsk::vsksyntax::ParseConfig(src, "bench.vsk", zvk::vsk::InitialPos);
    if (!diags.empty()) state.SkipWithError(diags.Error().c_str());
    benchmark::DoNotOptimize(file);
  };
  for (auto _ : state) parse();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
  const int64_t peak = PeakGrowth(parse);
  const double peak_x = static_cast<double>(peak) / static_cast<double>(src->size());
  state.counters["peak_x"] = peak_x;
  if (peak < 0 || peak_x > kPeakBoundX) {
    const std::string error = "a traversal chain took " + std::to_string(peak_x) +
                              " bytes per input byte, more memory than allowed";
    state.SkipWithError(error.c_str());
  }
}

BENCHMARK_CAPTURE(BM_LexConfig, ascii, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LexConfig, non_ascii, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenStream, ascii, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenStream, non_ascii, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenStream, realistic, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfig, ascii, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfig, non_ascii, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfig, realistic, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealisticConfig)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseShortTemplates);
BENCHMARK(BM_HostileDollars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileIndexChain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, attributes, "x", ".b")
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, indexes, "x", "[0]")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, splat_attributes, "x.*", ".b")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TraversalChain, call_attributes, "f()", ".b")
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, quoted_dollars, '$', 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, quoted_percents, '%', 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, heredoc_dollars, '$', 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, indented_heredoc_dollars, '$', 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, indented_heredoc_lines, '$', 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, bare_template_dollars, '$', 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileTemplate, bare_template_percents, '%', 4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
