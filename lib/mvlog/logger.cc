/*
 * Formats log entries as plain text or JSON lines and writes them to a shared output. A log call
 * tests the level first; Emit then takes the family lock, gathers the logger's implied pairs and
 * the call's pairs in the line buffer, renders them and flushes one finished entry. Derived
 * loggers are copies that share the lock and the buffer and, depending on the options, the level
 * cell. Level names, the file descriptor writer and the process-wide default logger are here too.
 */
#include "lib/mvlog/logger.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "lib/base/gofmt.h"
#include "lib/mvlog/stdlog.h"
#include "lib/url/url.h"

namespace zvk::mvlog {
namespace {

using Kind = Value::Kind;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kKeyColor = "\x1b[2;1m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kExtraKey = "EXTRA_VALUE_AT_END";
constexpr char kHex[] = "0123456789abcdef";

// Four-letter levels carry a trailing space, so all tags are seven characters wide and the text
// after them lines up.
std::string_view Tag(Level l) {
  switch (l) {
    case Level::kTrace:
      return "[TRACE]";
    case Level::kDebug:
      return "[DEBUG]";
    case Level::kInfo:
      return "[INFO] ";
    case Level::kWarn:
      return "[WARN] ";
    case Level::kError:
      return "[ERROR]";
    default:
      return "[?????]";
  }
}

std::string_view JSONLevel(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    default:
      return "all";
  }
}

// The level's colour sequence, or empty for levels without a colour.
std::string_view LevelColor(Level l) {
  switch (l) {
    case Level::kTrace:
      return "\x1b[92m";
    case Level::kDebug:
      return "\x1b[97m";
    case Level::kInfo:
      return "\x1b[94m";
    case Level::kWarn:
      return "\x1b[93m";
    case Level::kError:
      return "\x1b[91m";
    default:
      return {};
  }
}

// The family lock used when the options bring none. It is not recursive, so code running under it
// must not log through, or copy, a logger of the same family.
class MutexLocker : public Locker {
 public:
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// std::lock_guard needs lock() and unlock(); Locker spells them with capitals, hence this small
// guard.
class LockGuard {
 public:
  explicit LockGuard(Locker& l) : l_(l) { l_.Lock(); }
  ~LockGuard() { l_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Locker& l_;
};

// Decodes one UTF-8 character at s[i]; invalid bytes decode as U+FFFD of length 1 with
// `*invalid` set.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len, bool* invalid) {
  // Reads bytes as unsigned, since a plain char may be negative from 0x80 on and would fail the
  // range tests below.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  *invalid = false;
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  size_t n;
  // Limits for the second byte only. They are narrowed after some lead bytes: E0 and F0 to refuse
  // overlong forms, ED to refuse surrogates, F4 to refuse values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a character.
    n = 0;
  }
  // The length test comes before the reads, so a sequence cut off at the end of s is judged
  // invalid without reading past it.
  bool ok = n != 0 && i + n <= s.size() && at(i + 1) >= lo && at(i + 1) <= hi;
  for (size_t k = 2; ok && k < n; ++k) ok = at(i + k) >= 0x80 && at(i + k) <= 0xBF;
  if (!ok) {
    *len = 1;
    *invalid = true;
    // Only one byte is consumed, so decoding resumes at the very next byte and a valid character
    // there is not swallowed.
    return 0xFFFD;
  }
  // Each continuation byte adds six bits. For C3 A9, r starts at 3 and becomes (3 << 6) | 0x29 =
  // 0xE9.
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (at(i + k) & 0x3F);
  *len = n;
  return r;
}

bool IsPrintable(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  // What is left below 0x80 is control characters and DEL; only characters beyond ASCII need the
  // IsPrint lookup.
  if (r < 0x80) return false;
  return IsPrint(r);
}

// Writes `s`, escaping characters that are not printable (and double quotes when `quotes`).
void WriteEscaped(std::string& out, std::string_view s, bool quotes) {
  // A first pass looks for anything that might need changing, so ordinary text is appended in one
  // piece. A double quote ends this shortcut even when quotes is false; the second pass then
  // copies it unchanged.
  bool clean = true;
  for (size_t i = 0; i < s.size() && clean;) {
    size_t n;
    bool invalid;
    char32_t r = DecodeRune(s, i, &n, &invalid);
    if (r == '"' || !IsPrintable(r)) clean = false;
    i += n;
  }
  if (clean) {
    out.append(s);
    return;
  }
  for (size_t i = 0; i < s.size();) {
    size_t n;
    bool invalid;
    char32_t r = DecodeRune(s, i, &n, &invalid);
    if (quotes && r == '"') {
      out += "\\\"";
    } else if (IsPrintable(r)) {
      // The raw byte is not valid UTF-8, so the encoded replacement character is written in its
      // place.
      if (invalid) {
        out += "\xef\xbf\xbd";
      } else {
        out.append(s.substr(i, n));
      }
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ') {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
            out += "\\ufffd";
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          }
      }
    }
    i += n;
  }
}

// True when a character lies outside "-" to "~".
bool NeedsQuoting(std::string_view s) {
  // Besides spaces, this catches the double quote, comma and plus sign, which sort below '-',
  // while '=' passes. Bytes from 0x80 on count as outside whether char is signed or not.
  for (char c : s) {
    if (c < '-' || c > '~') return true;
  }
  return false;
}

bool IsTextKind(const Value& v) {
  return v.kind() == Kind::kText || v.kind() == Kind::kQuote || v.kind() == Kind::kStacktrace;
}

void AppendBase(std::string& out, std::string_view prefix, uint64_t v, int base) {
  out.append(prefix);
  // Base 2 is the longest case, with 64 digits for a full 64-bit value, so the buffer always
  // suffices.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// The list form: "[", elements separated by ", ", "]".
void AppendListForm(std::string& out, std::span<const Value> items) {
  // Text elements are always quoted and integers never, so the text "a b" and the integer 3 give
  // ["a b", 3].
  out.push_back('[');
  std::string tmp;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    const Value& e = items[i];
    if (IsTextKind(e)) {
      out += zvk::Quote(e.text());
    } else if (e.kind() == Kind::kInt || e.kind() == Kind::kUint || e.kind() == Kind::kHex ||
               e.kind() == Kind::kOctal || e.kind() == Kind::kBinary) {
      AppendText(out, e);
    } else {
      // Other kinds are rendered aside first, because only the finished text shows whether it has
      // whitespace and needs quotes.
      tmp.clear();
      AppendText(tmp, e);
      if (tmp.find_first_of(" \t\n\r") != std::string::npos) {
        out += zvk::Quote(tmp);
      } else {
        out += tmp;
      }
    }
  }
  out.push_back(']');
}

// The family's line buffer and output, plus scratch space used under the family lock.
struct LineBuffer {
  // level_writer is the same object as w seen through another interface, or null if it lacks that
  // interface. It owns nothing; w keeps the object alive.
  LineBuffer(std::shared_ptr<Writer> out, ColorOption c)
      : w(std::move(out)), level_writer(dynamic_cast<LevelWriter*>(w.get())), color(c) {}

  // Sends the buffered entry to the output and empties the buffer. Every line passes the one
  // redaction of URLs: no user information or query of an address reaches a log.
  Result<size_t> Flush(Level level) {
    // Runs on the finished line, so message, name and pairs are all covered, and before colouring.
    // Lines without "://" skip the work.
    if (b.find("://") != std::string::npos) b = url::RedactText(b);
    if (color != ColorOption::kColorOff) {
      std::string_view seq = LevelColor(level);
      if (!seq.empty()) {
        b.insert(0, seq);
        // The entry already ends in a newline, so the reset sequence comes after it.
        b.append(kReset);
      }
    }
    Result<size_t> r = level_writer ? level_writer->LevelWrite(level, b) : w->Write(b);
    // Emptied even when the write failed, so a lost entry does not turn up at the front of the
    // next one.
    b.clear();
    return r;
  }

  std::string b;
  std::shared_ptr<Writer> w;
  LevelWriter* level_writer;
  ColorOption color;

  std::vector<const Value*> args;
  std::string text;
  std::string key;
  std::string stamp;
  std::string caller;
  struct Member {
    std::string_view key;
    const Value* value;
  };
  std::vector<Member> members;
  std::vector<std::string> key_store;
  std::vector<Value> header;
};

using LevelCell = std::atomic<int32_t>;

// Instances must be owned by a shared_ptr, because SubLogger calls shared_from_this when levels
// follow the parent. Two locks are in play: level_mu_ belongs to one logger and covers its level
// state, while *mutex_ belongs to the family and covers the output.
class IntLogger final : public Logger,
                        public LoggerObject,
                        public std::enable_shared_from_this<IntLogger> {
 public:
  explicit IntLogger(const LoggerOptions& o);
  IntLogger(const IntLogger& o);
  IntLogger& operator=(const IntLogger&) = delete;

  using Logger::Debug;
  using Logger::Error;
  using Logger::Info;
  using Logger::Log;
  using Logger::Trace;
  using Logger::Warn;

  void Debug(Message msg, Args pairs) override {
    if (Enabled(Level::kDebug)) Emit(name_, Level::kDebug, msg, pairs);
  }
  void Error(Message msg, Args pairs) override {
    if (Enabled(Level::kError)) Emit(name_, Level::kError, msg, pairs);
  }
  Level GetLevel() override;
  std::vector<Value> ImpliedArgs() const override { return implied_; }
  void Info(Message msg, Args pairs) override {
    if (Enabled(Level::kInfo)) Emit(name_, Level::kInfo, msg, pairs);
  }
  // Levels ascend in severity, so a threshold at or below debug lets debug entries through.
  bool IsDebug() override { return GetLevel() <= Level::kDebug; }
  bool IsError() override { return GetLevel() <= Level::kError; }
  bool IsInfo() override { return GetLevel() <= Level::kInfo; }
  bool IsTrace() override { return GetLevel() == Level::kTrace; }
  bool IsWarn() override { return GetLevel() <= Level::kWarn; }
  void Log(Level level, Message msg, Args pairs) override {
    if (Enabled(level)) Emit(name_, level, msg, pairs);
  }
  std::string Name() const override { return name_; }
  LoggerPtr Named(std::string_view sub) override;
  LoggerPtr ResetNamed(std::string_view name) override;
  void SetLevel(Level level) override;
  std::shared_ptr<StdLineLogger> StandardLogger(const StandardLoggerOptions* opts) override;
  std::shared_ptr<Writer> StandardWriter(const StandardLoggerOptions* opts) override;
  void Trace(Message msg, Args pairs) override {
    if (Enabled(Level::kTrace)) Emit(name_, Level::kTrace, msg, pairs);
  }
  void Warn(Message msg, Args pairs) override {
    if (Enabled(Level::kWarn)) Emit(name_, Level::kWarn, msg, pairs);
  }
  LoggerPtr With(Args pairs) override;

  // Logs under the name given by the caller instead of name_; all else, implied pairs included, is
  // as for a direct call.
  void Accept(std::string_view name, Level level, Message msg, Args pairs) override {
    if (Enabled(level)) Emit(name, level, msg, pairs);
  }
  Result<void> ResetOutput(const LoggerOptions& opts) override;
  Result<void> ResetOutputWithFlush(const LoggerOptions& opts, Flushable* flushable) override;

 private:
  // The level test, first of all and without the lock or the clock.
  bool Enabled(Level level) {
    // Following the parent means going through GetLevel, which locks level_mu_ and may walk the
    // ancestors. Otherwise one relaxed atomic load decides.
    int32_t current = sync_parent_level_ ? static_cast<int32_t>(GetLevel())
                                         : level_->load(std::memory_order_relaxed);
    return current <= static_cast<int32_t>(level);
  }
  // Formats and writes one entry that passed the level test.
  [[gnu::noinline]] void Emit(std::string_view name, Level level, const Message& msg, Args pairs);
  void WritePlain(LineBuffer& buf, const Time& t, std::string_view name, Level level,
                  const Message& msg, bool had_args, std::string_view stack);
  void WritePair(LineBuffer& buf, const Value& key, const Value& val, std::string_view* stack);
  // Returns false when nothing is to be written.
  bool WriteJSONEntry(LineBuffer& buf, const Time& t, std::string_view name, Level level,
                      const Message& msg, const Value* stack);
  void AppendCaller(std::string& out, const Message& msg, bool full) const;
  std::shared_ptr<IntLogger> SubLogger();
  LoggerPtr Hook(std::shared_ptr<IntLogger> l) const {
    return hook_ ? hook_(std::move(l)) : LoggerPtr(std::move(l));
  }
  void SetColorization(const LoggerOptions& opts);

  bool json_;
  bool json_escape_enabled_;
  // Only tested for being positive, which turns the source location on; the printed place itself
  // comes from msg.location.
  int caller_offset_;
  std::string name_;
  std::string time_format_;
  std::function<Time()> time_fn_;
  bool disable_time_;
  std::shared_ptr<Locker> mutex_;
  std::shared_ptr<LineBuffer> writer_;  // guarded by *mutex_

  // The level cell and epochs; replaced only with SyncParentLevel, under level_mu_.
  mutable std::mutex level_mu_;
  std::shared_ptr<LevelCell> level_;
  // The value of the family counter when this logger's level was last set; a copy inherits it.
  // own_epoch_ is the counter value up to which level_ has been brought up to date, and a
  // difference from *cur_epoch_ means some relative changed its level since.
  uint64_t set_epoch_ = 0;
  uint64_t own_epoch_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> cur_epoch_;
  // Set only when levels follow the parent. It is a strong reference, so the whole chain of
  // ancestors stays alive for GetLevel's walk.
  std::shared_ptr<IntLogger> parent_;

  ColorOption header_color_;  // guarded by *mutex_
  ColorOption field_color_;
  // Always an even number of entries, key then value: it starts empty and With is what fills it,
  // pairing even a leftover value with a key.
  std::vector<Value> implied_;
  std::function<bool(Level, std::string_view, Args)> exclude_;
  bool independent_levels_;
  bool sync_parent_level_;
  std::function<LoggerPtr(LoggerPtr)> hook_;
};

IntLogger::IntLogger(const LoggerOptions& o)
    : json_(o.JSONFormat),
      json_escape_enabled_(!o.JSONEscapeDisabled),
      caller_offset_(o.IncludeLocation ? o.AdditionalLocationOffset + 3 : 0),
      name_(o.Name),
      time_format_(!o.TimeFormat.empty() ? o.TimeFormat
                   : o.JSONFormat        ? std::string(kJSONTimeFormat)
                                         : std::string(kPlainTimeFormat)),
      time_fn_(o.TimeFn ? o.TimeFn : Now),
      disable_time_(o.DisableTime),
      mutex_(o.Mutex ? o.Mutex : std::make_shared<MutexLocker>()),
      level_(std::make_shared<LevelCell>(0)),
      cur_epoch_(std::make_shared<std::atomic<uint64_t>>(0)),
      header_color_(ColorOption::kColorOff),
      field_color_(ColorOption::kColorOff),
      exclude_(o.Exclude),
      independent_levels_(o.IndependentLevels),
      sync_parent_level_(o.SyncParentLevel),
      hook_(o.SubloggerHook) {
  // Colour goes to exactly one place: the header, the header and fields, or the whole line.
  // ColorHeaderOnly wins if both flags are set. Colouring the line as well as its parts would let
  // an inner reset end the outer colour early.
  ColorOption whole = ColorOption::kColorOff;
  if (o.ColorHeaderOnly) {
    header_color_ = o.Color;
  } else if (o.ColorHeaderAndFields) {
    header_color_ = o.Color;
    field_color_ = o.Color;
  } else {
    whole = o.Color;
  }
  writer_ = std::make_shared<LineBuffer>(o.Output ? o.Output : Stderr(), whole);
  // Has to follow the creation of writer_, whose output it examines.
  SetColorization(o);
  // An unset level means info.
  Level level = o.Level == Level::kNoLevel ? Level::kInfo : o.Level;
  level_->store(static_cast<int32_t>(level));
}

IntLogger::IntLogger(const IntLogger& o)
    : Logger(),
      LoggerObject(),
      std::enable_shared_from_this<IntLogger>(),
      json_(o.json_),
      json_escape_enabled_(o.json_escape_enabled_),
      caller_offset_(o.caller_offset_),
      name_(o.name_),
      time_format_(o.time_format_),
      time_fn_(o.time_fn_),
      disable_time_(o.disable_time_),
      mutex_(o.mutex_),
      cur_epoch_(o.cur_epoch_),
      parent_(o.parent_),
      field_color_(o.field_color_),
      implied_(o.implied_),
      exclude_(o.exclude_),
      independent_levels_(o.independent_levels_),
      sync_parent_level_(o.sync_parent_level_),
      hook_(o.hook_) {
  {
    // The cell and both epochs are copied under one lock, so that they belong together. The block
    // ends before the family lock is taken, and the two are never held at once here.
    std::lock_guard g(o.level_mu_);
    level_ = o.level_;
    set_epoch_ = o.set_epoch_;
    own_epoch_ = o.own_epoch_;
  }
  // Takes the family lock, so making a sublogger while already holding it would deadlock with the
  // default mutex.
  LockGuard g(*mutex_);
  writer_ = o.writer_;
  header_color_ = o.header_color_;
}

// Acts only on automatic colour; an explicit choice stands. Colour goes off when the output says
// it has no support or its descriptor is not a terminal, and stays on for outputs that offer
// neither interface. After construction, callers must hold the family lock.
void IntLogger::SetColorization(const LoggerOptions& opts) {
  if (opts.Color != ColorOption::kAutoColor) return;
  Writer* w = writer_->w.get();
  bool off = false;
  if (auto* cs = dynamic_cast<ColorSupport*>(w); cs && !cs->SupportsColor()) off = true;
  if (auto* fb = dynamic_cast<FdBacked*>(w); fb && isatty(fb->Fd()) == 0) off = true;
  if (off) {
    header_color_ = ColorOption::kColorOff;
    writer_->color = ColorOption::kColorOff;
  }
}

Level IntLogger::GetLevel() {
  if (!sync_parent_level_) return static_cast<Level>(level_->load(std::memory_order_relaxed));
  std::lock_guard g(level_mu_);
  uint64_t epoch = cur_epoch_->load();
  // The walk is needed only after some SetLevel in the family; until the counter moves again,
  // later calls return the cell found here.
  if (epoch != own_epoch_) {
    std::shared_ptr<LevelCell> best = level_;
    uint64_t best_epoch = set_epoch_;
    // Lock order: a logger before its ancestors.
    for (IntLogger* p = parent_.get(); p != nullptr; p = p->parent_.get()) {
      std::lock_guard pg(p->level_mu_);
      // The most recent setting wins, whoever made it. If this logger was set at epoch 3, its
      // parent at 5 and its grandparent at 4, the parent's cell is taken.
      if (p->set_epoch_ > best_epoch) {
        best_epoch = p->set_epoch_;
        best = p->level_;
      }
    }
    // set_epoch_ stays as it is, because the adopted level was set elsewhere. A later walk then
    // still compares ancestors with this logger's own last setting.
    level_ = std::move(best);
    own_epoch_ = epoch;
  }
  return static_cast<Level>(level_->load());
}

void IntLogger::SetLevel(Level level) {
  if (!sync_parent_level_) {
    // Writes into the cell itself, so each logger sharing it sees the new level at once.
    level_->store(static_cast<int32_t>(level));
    return;
  }
  std::lock_guard g(level_mu_);
  // A new cell replaces the old one, which relatives may still be using; they switch over through
  // the epochs instead.
  level_ = std::make_shared<LevelCell>(static_cast<int32_t>(level));
  // fetch_add returns the old count, so with the counter at 4 this setting gets epoch 5. Raising
  // the counter is also what makes relatives look again.
  uint64_t e = cur_epoch_->fetch_add(1) + 1;
  set_epoch_ = e;
  own_epoch_ = e;
}

std::shared_ptr<IntLogger> IntLogger::SubLogger() {
  auto sl = std::make_shared<IntLogger>(*this);
  // Three ways to treat the level. Independent loggers start from the current value in a cell of
  // their own, synchronised ones remember their parent, and otherwise the copied pointer leaves
  // both sharing one cell. Independence is tested first and wins if both options are set.
  if (independent_levels_) {
    std::lock_guard g(level_mu_);
    sl->level_ = std::make_shared<LevelCell>(level_->load());
  } else if (sync_parent_level_) {
    sl->parent_ = shared_from_this();
  }
  return sl;
}

LoggerPtr IntLogger::Named(std::string_view sub) {
  auto sl = SubLogger();
  if (name_.empty()) {
    sl->name_ = std::string(sub);
  } else {
    // Names build up along the chain: "b" under "a" becomes "a.b".
    sl->name_ = name_ + "." + std::string(sub);
  }
  // The hook sees the finished sublogger and may return a different logger in its place.
  return Hook(std::move(sl));
}

LoggerPtr IntLogger::ResetNamed(std::string_view name) {
  auto sl = SubLogger();
  sl->name_ = std::string(name);
  return Hook(std::move(sl));
}

LoggerPtr IntLogger::With(Args pairs) {
  std::span<const Value> list = pairs.span();
  std::optional<Value> extra;
  if (list.size() % 2 != 0) {
    // An odd last value has no key. It is set aside here and added at the end under kExtraKey.
    // Values that the sublogger keeps are stored as Own() returns them, since they must outlast
    // this call.
    extra = list.back().Own();
    list = list.first(list.size() - 1);
  }
  auto sl = SubLogger();
  // Merged by key; std::map keeps the keys in ascending byte order.
  std::map<std::string, Value> merged;
  auto key_text = [](const Value& k) { return k.IsText() ? std::string(k.text()) : Text(k); };
  for (size_t i = 0; i + 1 < implied_.size(); i += 2) {
    merged.insert_or_assign(key_text(implied_[i]), implied_[i + 1]);
  }
  // Applied after the implied pairs, so the new value wins for a repeated key: with b=1 and a=2
  // implied, With("b", 3) leaves a=2, b=3.
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    merged.insert_or_assign(key_text(list[i]), list[i + 1].Own());
  }
  sl->implied_.clear();
  // The two extra places are for the leftover value and its key.
  sl->implied_.reserve(merged.size() * 2 + 2);
  for (auto& [k, v] : merged) {
    sl->implied_.emplace_back(std::string(k));
    sl->implied_.push_back(std::move(v));
  }
  if (extra) {
    sl->implied_.emplace_back(kExtraKey);
    sl->implied_.back() = sl->implied_.back().Own();
    sl->implied_.push_back(std::move(*extra));
  }
  return Hook(std::move(sl));
}

std::shared_ptr<StdLineLogger> IntLogger::StandardLogger(const StandardLoggerOptions* opts) {
  return std::make_shared<StdLineLogger>(StandardWriter(opts));
}

std::shared_ptr<Writer> IntLogger::StandardWriter(const StandardLoggerOptions* opts) {
  // Copied directly instead of through SubLogger, so the hook does not run and the level cell
  // stays shared even with independent levels.
  auto copy = std::make_shared<IntLogger>(*this);
  if (copy->caller_offset_ > 0) copy->caller_offset_ += 4;
  return NewStandardAdapter(std::move(copy), opts);
}

Result<void> IntLogger::ResetOutput(const LoggerOptions& opts) {
  // Unlike the constructor, a reset does not fall back to standard error.
  if (!opts.Output) return Fail("given output is nil");
  LockGuard g(*mutex_);
  // Only this logger's pointer changes. Loggers copied from it earlier keep the buffer they took,
  // while later copies get the new one.
  writer_ = std::make_shared<LineBuffer>(opts.Output, opts.Color);
  SetColorization(opts);
  return {};
}

Result<void> IntLogger::ResetOutputWithFlush(const LoggerOptions& opts, Flushable* flushable) {
  if (!opts.Output) return Fail("given output is nil");
  if (flushable == nullptr) return Fail("flushable is nil");
  LockGuard g(*mutex_);
  // Flushing and switching happen under one hold of the lock, so no entry of the family can slip
  // in between. If the flush fails, the old output stays in use.
  if (auto r = flushable->Flush(); !r) return r;
  writer_ = std::make_shared<LineBuffer>(opts.Output, opts.Color);
  SetColorization(opts);
  return {};
}

void IntLogger::AppendCaller(std::string& out, const Message& msg, bool full) const {
  std::string_view file = msg.location.file_name();
  // The short form keeps the last directory and the file name: "/src/lib/mvlog/a.cc" becomes
  // "mvlog/a.cc". A path with a single slash, such as "lib/a.cc", is left whole.
  if (!full) {
    size_t last = file.rfind('/');
    if (last != std::string_view::npos && last > 0) {
      size_t prev = file.rfind('/', last - 1);
      if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
  }
  out.append(file);
  out.push_back(':');
  AppendBase(out, {}, msg.location.line(), 10);
}

void IntLogger::Emit(std::string_view name, Level level, const Message& msg, Args pairs) {
  // Read before the lock, so waiting for other entries does not shift the time. Entries can
  // therefore be written in a slightly different order than their times.
  Time t = disable_time_ ? Time{} : time_fn_();
  LockGuard g(*mutex_);
  // The predicate runs with the family lock held, so it must not log through this family.
  if (exclude_ && exclude_(level, msg.text, pairs)) return;
  LineBuffer& buf = *writer_;

  // The combined list: implied pairs, then the call's pairs.
  static const Value kExtra(kExtraKey);
  buf.args.clear();
  // Only addresses are collected; implied_ and the caller's pairs both outlast this call.
  for (const Value& v : implied_) buf.args.push_back(&v);
  for (const Value& v : pairs) buf.args.push_back(&v);
  // Taken before a trailing stack trace is removed, so a plain entry with nothing but a stack
  // trace still gets the colon after its message.
  bool had_args = !buf.args.empty();
  const Value* stack = nullptr;
  // The implied pairs are even in number, so the odd one comes from the call. A stack trace is
  // pulled out to be shown separately; any other value gets a key put before it, turning k, v, x
  // into k, v, EXTRA_VALUE_AT_END, x.
  if (buf.args.size() % 2 != 0) {
    if (buf.args.back()->kind() == Kind::kStacktrace) {
      stack = buf.args.back();
      buf.args.pop_back();
    } else {
      buf.args.insert(buf.args.end() - 1, &kExtra);
    }
  }

  if (json_) {
    if (!WriteJSONEntry(buf, t, name, level, msg, stack)) {
      buf.b.clear();
      return;
    }
  } else {
    WritePlain(buf, t, name, level, msg, had_args, stack ? stack->text() : std::string_view());
  }
  (void)buf.Flush(level);  // a failing output loses the entry; nothing to report it to
}

// Builds the line from left to right: time, level tag, location, name and message, pairs. A stack
// trace follows on lines of its own, after the newline that ends the entry's first part.
void IntLogger::WritePlain(LineBuffer& buf, const Time& t, std::string_view name, Level level,
                           const Message& msg, bool had_args, std::string_view stack) {
  std::string& b = buf.b;
  if (!disable_time_) {
    AppendTime(b, t, time_format_);
    b.push_back(' ');
  }
  std::string_view seq = LevelColor(level);
  if (header_color_ != ColorOption::kColorOff && !seq.empty()) {
    b.append(seq);
    b.append(Tag(level));
    b.append(kReset);
  } else {
    b.append(Tag(level));
  }
  if (caller_offset_ > 0 && msg.location.line() != 0) {
    b.push_back(' ');
    AppendCaller(b, msg, false);
    b.push_back(':');
  }
  b.push_back(' ');
  if (!name.empty() && !msg.text.empty()) {
    b.append(name);
    b.append(": ");
    b.append(msg.text);
  } else if (!name.empty()) {
    b.append(name);
  } else {
    b.append(msg.text);
  }
  if (had_args) {
    b.push_back(':');
    for (size_t i = 0; i + 1 < buf.args.size(); i += 2) {
      // A pair may hand back a stack trace through the last argument. It then replaces the one
      // passed in, and the last such pair wins.
      WritePair(buf, *buf.args[i], *buf.args[i + 1], &stack);
    }
  }
  b.push_back('\n');
  if (!stack.empty()) {
    b.append(stack);
    b.push_back('\n');
  }
}

void IntLogger::WritePair(LineBuffer& buf, const Value& key, const Value& val,
                          std::string_view* stack) {
  // Not printed among the pairs: its key is dropped and its text returned to the caller.
  if (val.kind() == Kind::kStacktrace) {
    *stack = val.text();
    return;
  }
  std::string& b = buf.b;
  std::string_view text;
  // Set when text already has its final form, so that it is not quoted a second time.
  bool raw = false;
  buf.text.clear();
  switch (val.kind()) {
    case Kind::kText:
      text = val.text();
      if (text.empty()) {
        // An empty text is shown as a pair of quotes, so that it does not look like a missing
        // value.
        text = "\"\"";
        raw = true;
      }
      break;
    case Kind::kHex:
      // The cast makes negative numbers print as their 64-bit two's complement, so -1 becomes
      // 0xffffffffffffffff.
      AppendBase(buf.text, "0x", static_cast<uint64_t>(val.int_value()), 16);
      text = buf.text;
      break;
    case Kind::kOctal:
      AppendBase(buf.text, "0", static_cast<uint64_t>(val.int_value()), 8);
      text = buf.text;
      break;
    case Kind::kBinary:
      AppendBase(buf.text, "0b", static_cast<uint64_t>(val.int_value()), 2);
      text = buf.text;
      break;
    case Kind::kQuote:
      buf.text = zvk::Quote(val.text());
      text = buf.text;
      raw = true;
      break;
    case Kind::kFormat: {
      auto items = val.list();
      // The first item is the format and the others are its arguments; an empty list leaves
      // nothing after the equals sign.
      if (!items.empty()) buf.text = Sprintf(Text(items[0]), items.subspan(1));
      text = buf.text;
      break;
    }
    case Kind::kList:
      AppendListForm(buf.text, val.list());
      text = buf.text;
      // The list form contains spaces of its own and has quoted its elements, so the quoting test
      // is skipped.
      raw = true;
      break;
    default:
      AppendText(buf.text, val);
      text = buf.text;
  }

  std::string_view k;
  if (key.IsText()) {
    k = key.text();
  } else {
    buf.key.clear();
    AppendText(buf.key, key);
    k = buf.key;
  }
  bool color_keys = field_color_ != ColorOption::kColorOff;
  auto append_key = [&] {
    if (color_keys) {
      b.append(kKeyColor);
      b.append(k);
      b.append(kReset);
    } else {
      b.append(k);
    }
  };
  auto append_faint = [&](std::string_view s) {
    if (color_keys) {
      b.append(kFaint);
      b.append(s);
      b.append(kReset);
    } else {
      b.append(s);
    }
  };

  // Text with line breaks is laid out as a block under its key, one "  | " line for each line of
  // text, so "a\nb" takes two such lines.
  if (text.find('\n') != std::string_view::npos) {
    b.append("\n  ");
    append_key();
    append_faint("=\n");
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // At the last piece nl is npos, which makes substr take all that remains. A trailing newline
      // adds no empty line, because rest is then empty.
      std::string_view line = rest.substr(0, nl);
      append_faint("  | ");
      WriteEscaped(b, line, false);
      b.push_back('\n');
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // Indents whatever follows the block, be it the next pair or the end of the line.
    b.append("  ");
  } else if (!raw && NeedsQuoting(text)) {
    b.push_back(' ');
    append_key();
    append_faint("=");
    b.push_back('"');
    WriteEscaped(b, text, true);
    b.push_back('"');
  } else {
    b.push_back(' ');
    append_key();
    append_faint("=");
    b.append(text);
  }
}

bool IntLogger::WriteJSONEntry(LineBuffer& buf, const Time& t, std::string_view name, Level level,
                               const Message& msg, const Value* stack) {
  buf.stamp.clear();
  // The time and the caller text are stored in the buffer because header values are built from
  // views of them.
  if (!disable_time_) AppendTime(buf.stamp, t, time_format_);
  bool with_caller = caller_offset_ > 0 && msg.location.line() != 0;
  buf.caller.clear();
  if (with_caller) AppendCaller(buf.caller, msg, true);

  // Header values, kept in a buffer whose size is fixed before pointers are taken.
  buf.header.clear();
  buf.header.reserve(5);
  buf.header.emplace_back(msg.text);
  buf.header.emplace_back(std::string_view(buf.stamp));
  buf.header.emplace_back(JSONLevel(level));
  buf.header.emplace_back(name);
  buf.header.emplace_back(std::string_view(buf.caller));
  const Value& v_msg = buf.header[0];
  const Value& v_stamp = buf.header[1];
  const Value& v_level = buf.header[2];
  const Value& v_module = buf.header[3];
  const Value& v_caller = buf.header[4];

  // The order of insertion matters: fixed members first, then the pairs. As the last of equal keys
  // is written, a pair named "@message" replaces the message itself.
  auto& members = buf.members;
  members.clear();
  members.push_back({"@message", &v_msg});
  if (!disable_time_) members.push_back({"@timestamp", &v_stamp});
  members.push_back({"@level", &v_level});
  if (!name.empty()) members.push_back({"@module", &v_module});
  if (with_caller) members.push_back({"@caller", &v_caller});
  if (stack) members.push_back({"stacktrace", stack});
  size_t npairs = buf.args.size() / 2;
  // Must be resized before the loop. Growing it later could move the strings and leave the views
  // already stored in members dangling.
  if (buf.key_store.size() < npairs) buf.key_store.resize(npairs);
  for (size_t i = 0; i < npairs; ++i) {
    const Value& k = *buf.args[2 * i];
    std::string_view key;
    if (k.IsText()) {
      key = k.text();
    } else {
      buf.key_store[i].clear();
      AppendText(buf.key_store[i], k);
      key = buf.key_store[i];
    }
    members.push_back({key, buf.args[2 * i + 1]});
  }
  // Stable insertion sort by key; the last of equal keys wins below.
  for (size_t i = 1; i < members.size(); ++i) {
    auto m = members[i];
    size_t j = i;
    // Strictly greater, so equal keys keep their order: b=1, a=2, b=3 sorts to a=2, b=1, b=3, of
    // which a=2 and b=3 are written.
    while (j > 0 && members[j - 1].key > m.key) {
      members[j] = members[j - 1];
      --j;
    }
    members[j] = m;
  }

  std::string& b = buf.b;
  json::Writer w(b, json_escape_enabled_);
  w.BeginObject();
  JSONStatus status = JSONStatus::kOk;
  for (size_t i = 0; i < members.size(); ++i) {
    // Equal keys are neighbours after the sort, so one look ahead finds the duplicates.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    w.Key(members[i].key);
    status = WriteJSON(w, *members[i].value);
    if (status != JSONStatus::kOk) break;
  }
  if (status == JSONStatus::kOk) {
    w.EndObject();
    b.push_back('\n');
    return true;
  }
  // Throws away the half-written object. A value of an unsupported type still gets a replacement
  // entry below; with any other failure Emit drops the entry.
  b.clear();
  if (status != JSONStatus::kUnsupportedType) return false;

  // The entry again without its pairs, saying why.
  json::Writer fw(b, json_escape_enabled_);
  fw.BeginObject();
  // The keys are written by hand in ascending order, to match the sorted form of a normal entry.
  if (with_caller) fw.Key("@caller").String(buf.caller);
  fw.Key("@level").String(JSONLevel(level));
  fw.Key("@message").String(msg.text);
  if (!name.empty()) fw.Key("@module").String(name);
  if (!disable_time_) fw.Key("@timestamp").String(buf.stamp);
  fw.Key("@warn").String("logging contained values that don't serialize to json");
  fw.EndObject();
  b.push_back('\n');
  return true;
}

}  // namespace

std::string_view LevelString(Level level) {
  switch (level) {
    case Level::kNoLevel:
      return "none";
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kOff:
      return "off";
  }
  return "unknown";
}

// Ignores surrounding whitespace and ASCII case, so " WARN\n" gives kWarn. Unknown text gives
// kNoLevel, which the logger's constructor turns into info.
Level LevelFromString(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // Keeps the copy below within its five bytes; no accepted name is longer.
  if (s.size() > 5) return Level::kNoLevel;
  char lower[5];
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view l(lower, s.size());
  if (l == "trace") return Level::kTrace;
  if (l == "debug") return Level::kDebug;
  if (l == "info") return Level::kInfo;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  if (l == "off") return Level::kOff;
  return Level::kNoLevel;
}

Result<size_t> FdWriter::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data. If 60 of 100 bytes go out, the next round sends the
    // other 40.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same range is tried again.
      // Other errors end the loop, perhaps with part of the data already written.
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// The process-wide objects are never destroyed, so that tasks still logging while the process
// exits find them intact.
std::shared_ptr<Writer> Stderr() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
  return *w;
}

std::shared_ptr<Writer> Stdout() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(1));
  return *w;
}

void StdLineLogger::Print(std::string_view line) {
  // A line that already ends in a newline is passed on without a copy.
  if (!line.empty() && line.back() == '\n') {
    (void)w_->Write(line);
    return;
  }
  std::string s;
  // Text and newline are joined so that they go out in a single Write; an empty line becomes just
  // a newline.
  s.reserve(line.size() + 1);
  s.append(line);
  s.push_back('\n');
  (void)w_->Write(s);
}

LoggerPtr New(const LoggerOptions* opts) {
  // A null opts means default options; the constructor copies what it needs, so the caller's
  // object may go away afterwards.
  static const LoggerOptions kZero;
  return std::make_shared<IntLogger>(opts ? *opts : kZero);
}

namespace {

// The process-wide logger; never destroyed, so library code may log during exit.
struct DefaultSlot {
  std::mutex mu;
  LoggerPtr log;
};

DefaultSlot& defaultSlot() {
  // Created on first use; initialisation of a function-local static is thread-safe.
  static auto* slot = new DefaultSlot{.mu = {}, .log = New(nullptr)};
  return *slot;
}

}  // namespace

LoggerPtr Default() {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  // The pointer is copied under the lock. A caller that keeps it goes on using that logger even
  // after SetDefault installs another.
  return slot.log;
}

void SetDefault(LoggerPtr log) {
  // Null is ignored, so Default never returns null.
  if (!log) return;
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  slot.log = std::move(log);
}

}  // namespace zvk::mvlog
